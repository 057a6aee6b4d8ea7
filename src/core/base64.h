#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tesvan {

// Standard alphabet, always padded.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Standard alphabet; only canonical input is accepted: exact padding, no whitespace,
// no other characters and no non-zero trailing bits.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tesvan
