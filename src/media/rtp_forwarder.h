#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>

#include "media/rtp_track.h"
#include "runtime/stop_signal.h"

namespace tesvan::media {

using PacketCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// 127.0.0.0/8 and ::1 exactly; mapped IPv4 forms are not loopback.
bool is_loopback_source(const boost::asio::ip::address& address);

// The handle of one running forwarder task.
class ForwarderTask {
public:
    struct Control;
    ForwarderTask() = default;
    explicit ForwarderTask(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    // Ends the task at its present wait; harmless after it has ended.
    void abort();
    // True once the task has ended and released its socket.
    bool finished() const;

private:
    std::shared_ptr<Control> control_;
};

// Receives RTP on `socket` (bound to a loopback port) and writes every datagram from a loopback
// source that parses as RTP into `track`, counting it first, until `stop` changes, a receive fails
// or the task is aborted. The socket's executor runs the task.
ForwarderTask spawn_local_rtp_forwarder(boost::asio::ip::udp::socket socket, std::shared_ptr<RtpTrack> track,
                                        runtime::StopSignal::Receiver stop, PacketCounter counter);

}  // namespace tesvan::media
