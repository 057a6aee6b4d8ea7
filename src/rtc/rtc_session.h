#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "media/rtp_track.h"
#include "platform/window_handle.h"
#include "rtc/peer_callbacks.h"
#include "signalling/session_services.h"

namespace tesvan::rtc {

constexpr std::size_t kMaxOfferBytes = 256000;

// The running media of a session; destroying it stops it as well.
class SessionMedia {
public:
    virtual ~SessionMedia() = default;
    virtual boost::asio::awaitable<void> stop() = 0;
};

// The input thread of a session; destroying it stops and joins the thread.
class SessionInput {
public:
    virtual ~SessionInput() = default;
    virtual InputHandoff handoff() const = 0;
};

// Where a session's input thread and media come from: the game's in the product, stand-ins in tests.
class SessionParts {
public:
    virtual ~SessionParts() = default;
    virtual std::unique_ptr<SessionInput> start_input(std::uint32_t game_pid, platform::WindowHandle window) = 0;
    virtual boost::asio::awaitable<Result<std::unique_ptr<SessionMedia>>> start_media(
        platform::WindowHandle window, const std::shared_ptr<media::RtpTrack>& video,
        const std::shared_ptr<media::RtpTrack>& audio, std::uint32_t game_pid) = 0;
};

// Builds the peer connection from the player's offer and starts the session's input thread and
// media; the answer comes back at once with the candidates gathered so far. The arguments are
// read during the whole call and must outlive it.
boost::asio::awaitable<Result<signalling::RtcStarted>> start_rtc_session(
    const std::string& offer_sdp, const std::vector<signalling::IceServer>& ice_servers,
    const signalling::MediaStart& start, SessionParts& parts);

}  // namespace tesvan::rtc
