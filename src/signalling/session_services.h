#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/host_config.h"
#include "core/error.h"
#include "runtime/queues.h"
#include "signalling/envelope.h"
#include "signalling/session_event.h"

namespace tesvan::signalling {

using runtime::Queue;

// A launched game as the session sees it; destroying it stops the game.
class LaunchedGame {
public:
    virtual ~LaunchedGame() = default;
    // False once the watched process has exited (or its state cannot be read).
    virtual bool still_running() = 0;
    // The process that owns the game window (the launched one unless a launcher handed off).
    virtual std::uint32_t window_owner_pid() const = 0;
    virtual std::uintptr_t window_handle() const = 0;
};

// The WebRTC side of a session.
class RtcSession {
public:
    virtual ~RtcSession() = default;
    virtual boost::asio::awaitable<Result<>> add_remote_candidate(nlohmann::json candidate) = 0;
    // Stops the media, closes the peer connection and stops the input thread; never fails.
    virtual boost::asio::awaitable<void> close() = 0;
};

// A running relay task; destroying the handle does not stop it, abort() does.
class RelayTask {
public:
    virtual ~RelayTask() = default;
    virtual void abort() = 0;
};

// What a WebRTC session or a relay is built with.
struct MediaStart {
    std::string session_id;
    std::uint32_t game_pid = 0;
    std::uintptr_t window = 0;
    Queue<Envelope>::Sender outgoing;
    SessionEventSender events;  // tagged with `session_id`
};

struct RtcStarted {
    std::unique_ptr<RtcSession> session;
    std::string answer_sdp;
};

// What the session control asks of the game and media sides. The launch blocks (it waits
// for the game's window), so the connection runs it on the pool for blocking work.
class SessionServices {
public:
    virtual ~SessionServices() = default;
    virtual Result<std::unique_ptr<LaunchedGame>> launch(const config::Installation& installation,
                                                         const std::string& session_id, bool personal) = 0;
    virtual boost::asio::awaitable<Result<RtcStarted>> start_rtc(std::string offer_sdp,
                                                                 std::vector<IceServer> ice_servers,
                                                                 MediaStart media) = 0;
    virtual std::unique_ptr<RelayTask> start_relay(const config::HostConfig& config, MediaStart media) = 0;
};

}  // namespace tesvan::signalling
