#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"

namespace tesvan::media {

// Where a local RTP forwarder writes each packet that parsed as RTP: a WebRTC send track, or
// a track of the local capture test that only counts. Called from the forwarder's task; the
// packet is valid only during the call. The forwarder ignores the result.
class RtpTrack {
public:
    virtual ~RtpTrack() = default;
    virtual Result<> write_rtp(std::span<const std::uint8_t> packet) = 0;
    // Packets that arrived together, in order. A track that hands them on in one go saves the
    // per-packet work of what lies behind it.
    virtual void write_rtp_batch(std::span<const std::span<const std::uint8_t>> packets) {
        for (auto packet : packets) (void)write_rtp(packet);
    }
};

}  // namespace tesvan::media
