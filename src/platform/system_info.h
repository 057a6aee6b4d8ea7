#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tesvan::platform {

// Installed physical memory in bytes; none when the query fails.
std::optional<std::uint64_t> total_physical_memory();

// The variable's value when it is set and is valid Unicode text (possibly empty).
std::optional<std::string> environment_text(const char* name);

// The variable's value as a path in the system's own form, whatever it holds; none when unset.
std::optional<std::filesystem::path> environment_path(const char* name);

// True when the variable is set at all, whatever its value.
bool environment_has(const char* name);

}  // namespace tesvan::platform
