#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/system_error.h"

namespace tesvan::platform {

// Protects bytes so that only the current user account can recover them.
std::expected<std::vector<std::uint8_t>, SystemError> protect_for_current_user(std::span<const std::uint8_t> plain);

// Reverses protect_for_current_user; fails for data protected by another account.
std::expected<std::vector<std::uint8_t>, SystemError> unprotect_for_current_user(std::span<const std::uint8_t> blob);

}  // namespace tesvan::platform
