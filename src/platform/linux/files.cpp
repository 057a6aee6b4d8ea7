#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tesvan::platform {

std::expected<std::filesystem::path, SystemError> final_path_of(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(last_system_error());
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
}

}  // namespace tesvan::platform
