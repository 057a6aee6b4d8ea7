#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace tesvan::config {

// The canonical path of an existing regular file with the extension "exe" (any case).
Result<std::filesystem::path> validate_game_exe(const std::filesystem::path& path);

// No value gives none; otherwise the result is the bare executable name taken from the value.
Result<std::optional<std::string>> validate_window_process(const std::optional<std::string>& value);

}  // namespace tesvan::config
