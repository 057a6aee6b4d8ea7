/*
 * Reads the machine's memory size and environment variables, each read answering with nothing when
 * the system call fails or the variable is unset; only environment_text also refuses a value that
 * is not valid UTF-8.
 */
#include "platform/system_info.h"

#include <sys/sysinfo.h>

#include <cstdlib>

#include "core/text.h"

namespace tesvan::platform {

std::optional<std::uint64_t> total_physical_memory() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::nullopt;
    // totalram counts units of mem_unit bytes, so the product is in bytes.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value);
}

bool environment_has(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace tesvan::platform
