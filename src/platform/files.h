#pragma once

#include <expected>
#include <filesystem>

#include "platform/system_error.h"

namespace tesvan::platform {

// Opens the file (links followed, relative paths from the current folder) and returns the
// operating system's final path for it: on Windows the extended-length form ("\\?\C:\...").
std::expected<std::filesystem::path, SystemError> final_path_of(const std::filesystem::path& path);

}  // namespace tesvan::platform
