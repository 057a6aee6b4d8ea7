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
};

}  // namespace tesvan::media
