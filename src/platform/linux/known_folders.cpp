// Stand-ins for the Windows known folders: the XDG base directories.
#include "platform/known_folders.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tesvan::platform {
namespace {

std::expected<std::filesystem::path, SystemError> xdg_dir(const char* variable, const char* fallback_under_home) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::unexpected(system_error_from_code(ENOENT));
    return std::filesystem::path(home) / fallback_under_home;
}

}  // namespace

std::expected<std::filesystem::path, SystemError> roaming_app_data_dir() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, SystemError> local_app_data_dir() {
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, SystemError> temp_dir() {
    const char* value = std::getenv("TMPDIR");
    if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
    return std::filesystem::path("/tmp");
}

}  // namespace tesvan::platform
