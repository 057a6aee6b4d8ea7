#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"

namespace tesvan::media {

// Whether `packet` is one RTP packet (fixed header, CSRC list, header extension, padding and
// payload all within its length), as the WebRTC stack's parser reads it. The error says why not.
Result<> check_rtp_packet(std::span<const std::uint8_t> packet);

// Readies the parser (the stack's one-time set-up), so that the first packet does not pay for it.
void prepare_rtp_check();

}  // namespace tesvan::media
