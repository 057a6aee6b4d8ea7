#include "app/session_services.h"

#include "game/game_launch.h"
#include "relay/relay.h"

namespace tesvan::app {
namespace {

namespace asio = boost::asio;
using signalling::IceServer;
using signalling::MediaStart;
using signalling::RtcStarted;

// The launched game as the session control holds it.
class LaunchedGameSession final : public signalling::LaunchedGame {
public:
    explicit LaunchedGameSession(game::GameSession session) : session_(std::move(session)) {}

    bool still_running() override { return game::game_still_running(session_); }
    std::uint32_t window_owner_pid() const override { return game::window_owner_pid(session_); }
    std::uintptr_t window_handle() const override { return session_.hwnd; }

private:
    game::GameSession session_;
};

class ProductServices final : public signalling::SessionServices {
public:
    explicit ProductServices(asio::any_io_executor worker) : worker_(std::move(worker)) {}

    // The game side.
    Result<std::unique_ptr<signalling::LaunchedGame>> launch(const config::Installation& installation,
                                                             const std::string& session_id, bool personal) override {
        auto session = game::run_session_launch(game::LaunchRequest{installation.executable, installation.launch_args,
                                                                    installation.window_process, session_id, personal});
        if (!session) return fail(std::move(session.error()));
        return std::make_unique<LaunchedGameSession>(std::move(*session));
    }

    // The WebRTC side.
    asio::awaitable<Result<RtcStarted>> start_rtc(std::string, std::vector<IceServer>, MediaStart) override {
        co_return fail("WebRTC is not built yet");
    }

    // The relay side.
    std::unique_ptr<signalling::RelayTask> start_relay(const config::HostConfig& config, MediaStart media) override {
        relay::RelayInputs inputs{config,
                                  std::move(media.session_id),
                                  std::move(media.outgoing),
                                  std::move(media.events),
                                  media.window,
                                  media.game_pid};
        return relay::spawn_relay(worker_, relay::product_relay_environment(worker_), std::move(inputs));
    }

private:
    asio::any_io_executor worker_;
};

}  // namespace

std::unique_ptr<signalling::SessionServices> product_session_services(asio::any_io_executor worker) {
    return std::make_unique<ProductServices>(std::move(worker));
}

}  // namespace tesvan::app
