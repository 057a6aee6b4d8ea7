#include "media/rtp_forwarder.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "media/rtp_check.h"
#include "platform/console.h"
#include "runtime/select.h"

namespace tesvan::media {

namespace asio = boost::asio;
using asio::ip::udp;

struct ForwarderTask::Control {
    explicit Control(udp::socket s) : socket(std::move(s)) {}
    udp::socket socket;  // used on its own executor (a strand) only
    std::atomic<bool> aborted = false;
    std::atomic<bool> finished = false;

    // Ends a pending readiness wait, from any thread.
    static void wake(const std::weak_ptr<Control>& weak, const asio::any_io_executor& executor) {
        asio::post(executor, [weak] {
            if (auto self = weak.lock()) {
                boost::system::error_code ignored;
                self->socket.cancel(ignored);
            }
        });
    }
};

namespace {

// Datagrams taken in one go before the task lets others run on its executor.
constexpr int kBudget = 64;

constexpr int kReceiveBufferBytes = 2 * 1024 * 1024;

asio::awaitable<void> forward_local_rtp(std::shared_ptr<ForwarderTask::Control> control,
                                        std::shared_ptr<RtpTrack> send_track, runtime::StopSignal::Receiver stop_rx,
                                        PacketCounter packet_counter) {
    udp::socket& socket = control->socket;
    auto executor = socket.get_executor();
    // What is read in one go goes to the track as one batch, each datagram in a slot of its own.
    constexpr std::size_t kSlotBytes = 2048;
    std::vector<std::uint8_t> slots(kBudget * kSlotBytes);
    std::vector<std::span<const std::uint8_t>> batch;
    batch.reserve(kBudget);
    auto flush = [&] {
        if (batch.empty()) return;
        send_track->write_rtp_batch(batch);
        // The packets are counted only after the write, so whoever reads the count finds them in
        // the track.
        packet_counter->fetch_add(batch.size(), std::memory_order_release);
        batch.clear();
    };
    udp::endpoint source;
    int budget = kBudget;
    boost::system::error_code ec;
    socket.non_blocking(true, ec);

    while (!control->aborted.load()) {
        // Either source may come first in each loop iteration: whether a datagram is waiting is
        // known only by reading, so both count as ready.
        bool stop_first = runtime::pick_ready(std::array{true, true}) == 0;
        if (stop_first && stop_rx.changed()) break;
        std::uint8_t* slot = slots.data() + batch.size() * kSlotBytes;
        std::size_t n = socket.receive_from(asio::buffer(slot, kSlotBytes), source, 0, ec);
        if (!ec) {
            std::span<const std::uint8_t> packet(slot, n);
            if (is_loopback_source(source.address()) && !is_rtcp_datagram(packet)) {
                if (auto rtp = check_rtp_packet(packet); !rtp) {
                    platform::print_err(fmt::format("Bad local RTP packet: {}", rtp.error().message()));
                } else {
                    batch.push_back(packet);
                }
            }
            if (--budget == 0) {
                flush();
                budget = kBudget;
                co_await asio::post(executor, asio::use_awaitable);
            }
            continue;
        }
        // Windows reports a datagram longer than the buffer as an error of its own: any local
        // process could end the stream with one, so it is dropped like other junk.
        if (ec == asio::error::message_size) continue;
        flush();
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            platform::print_err(fmt::format("Local RTP receiver stopped: {}", ec.message()));
            break;
        }
        if (!stop_first && stop_rx.changed()) break;
        budget = kBudget;
        co_await socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ec != asio::error::operation_aborted) {
            platform::print_err(fmt::format("Local RTP receiver stopped: {}", ec.message()));
            break;
        }
    }
    // The port closes with the task.
    socket.close(ec);
    control->finished.store(true);
}

}  // namespace

bool is_loopback_source(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == asio::ip::address_v6::loopback();
}

void ForwarderTask::abort() {
    if (!control_) return;
    control_->aborted.store(true);
    Control::wake(control_, control_->socket.get_executor());
}

bool ForwarderTask::finished() const { return !control_ || control_->finished.load(); }

ForwarderTask spawn_local_rtp_forwarder(udp::socket socket, std::shared_ptr<RtpTrack> track,
                                        runtime::StopSignal::Receiver stop, PacketCounter counter) {
    prepare_rtp_check();
    // A 60 fps frame at 50 Mbit/s is about 90 datagrams arriving at once; the default buffer (64 KiB
    // on Windows, 208 KiB here) holds barely that, so a late wake-up would drop packets.
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
    auto executor = socket.get_executor();
    auto control = std::make_shared<ForwarderTask::Control>(std::move(socket));
    std::weak_ptr<ForwarderTask::Control> weak = control;
    stop.on_change([weak, executor] { ForwarderTask::Control::wake(weak, executor); });
    asio::co_spawn(executor, forward_local_rtp(control, std::move(track), std::move(stop), std::move(counter)),
                   asio::detached);
    return ForwarderTask(std::move(control));
}

}  // namespace tesvan::media
