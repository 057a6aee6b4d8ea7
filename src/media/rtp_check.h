#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"

namespace tesvan::media {

// Whether `packet` is one RTP packet (fixed header, CSRC list, header extension, padding and
// payload all within its length), as the WebRTC stack's parser reads it. The error says why not.
Result<> check_rtp_packet(std::span<const std::uint8_t> packet);

// RTCP multiplexed onto an RTP port (RFC 5761): packet types 200-204 read as payload types
// 72-76. FFmpeg sends its sender reports to the RTP port + 1, which may be the other forwarder's.
constexpr bool is_rtcp_datagram(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 2 || (datagram[0] >> 6) != 2) return false;
    unsigned payload_type = datagram[1] & 0x7f;
    return payload_type >= 72 && payload_type <= 76;
}

// Readies the parser (the stack's one-time set-up), so that the first packet does not pay for it.
void prepare_rtp_check();

}  // namespace tesvan::media
