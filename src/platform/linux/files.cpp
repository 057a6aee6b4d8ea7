#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/linux/unique_fd.h"

namespace tesvan::platform {

std::expected<std::filesystem::path, SystemError> final_path_of(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(last_system_error());
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
}

std::expected<ResolvedFile, SystemError> resolve_file(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(last_system_error());
    struct stat info {};
    bool regular = ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
    auto final_path = final_path_of(path);
    if (!final_path) return std::unexpected(final_path.error());
    return ResolvedFile{std::move(*final_path), regular};
}

bool exists_and_is_not_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace tesvan::platform
