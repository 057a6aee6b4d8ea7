#pragma once

#include <chrono>
#include <optional>

#include "rtc/peer_callbacks.h"

namespace tesvan::rtc {

// Turns the silence of a connected player into peer states, as browsers' stacks report them: after
// 5 s without a packet the connection is Disconnected, packets that come back make it Connected
// again, and 25 s of silence make it Failed, for good. A live player sends something every few
// seconds (consent checks, RTCP, SCTP heartbeats); webrtcbin 1.22 checks no consent itself.
class SilenceWatch {
public:
    static constexpr std::chrono::seconds kDisconnectedAfter{5};
    static constexpr std::chrono::seconds kFailedAfter{25};

    // The state that `silence` (the time since the last packet from the player) leads to, when
    // it differs from the one reported last.
    std::optional<PeerState> check(std::chrono::nanoseconds silence) {
        if (state_ == PeerState::Failed) return std::nullopt;
        PeerState next = silence >= kFailedAfter         ? PeerState::Failed
                         : silence >= kDisconnectedAfter ? PeerState::Disconnected
                                                         : PeerState::Connected;
        if (next == state_) return std::nullopt;
        state_ = next;
        return next;
    }

private:
    PeerState state_ = PeerState::Connected;
};

}  // namespace tesvan::rtc
