#include "app/session_services.h"

namespace tesvan::app {
namespace {

namespace asio = boost::asio;
using signalling::IceServer;
using signalling::MediaStart;
using signalling::RtcStarted;

class ProductServices final : public signalling::SessionServices {
public:
    // The game side.
    Result<std::unique_ptr<signalling::LaunchedGame>> launch(const config::Installation&, const std::string&,
                                                             bool) override {
        return fail("Game launch is not built yet");
    }

    // The WebRTC side.
    asio::awaitable<Result<RtcStarted>> start_rtc(std::string, std::vector<IceServer>, MediaStart) override {
        co_return fail("WebRTC is not built yet");
    }

    // The relay side.
    std::unique_ptr<signalling::RelayTask> start_relay(const config::HostConfig&, MediaStart) override {
        return nullptr;
    }
};

}  // namespace

signalling::SessionServices& product_session_services() {
    static ProductServices services;
    return services;
}

}  // namespace tesvan::app
