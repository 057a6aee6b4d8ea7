#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/system_error.h"

namespace tesvan::platform {

std::expected<std::string, SystemError> read_file(const std::filesystem::path& path);

// Creates or truncates the file, writes all of `data` and flushes it to the disk.
std::expected<void, SystemError> write_file_durably(const std::filesystem::path& path, std::string_view data);

// Moves `from` over `to`, replacing it in one step.
std::expected<void, SystemError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder and every missing folder above it; an existing folder is fine.
std::expected<void, SystemError> create_directories(const std::filesystem::path& path);

}  // namespace tesvan::platform
