#include "platform/folder_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tesvan::platform {
namespace {

std::expected<void, SystemError> done_unless_failed(int result) {
    if (result != 0 && errno != ENOENT) return std::unexpected(last_system_error());
    return {};
}

// A link is removed with unlink like a file, and a file without write permission can still be
// removed, so nothing on Linux is ever read-only.
class SystemRemovalCalls final : public RemovalCalls {
public:
    std::expected<std::optional<RemovalEntry>, SystemError> inspect(const std::filesystem::path& path) override {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) return std::optional<RemovalEntry>();
            return std::unexpected(last_system_error());
        }
        return RemovalEntry{path, S_ISDIR(info.st_mode), S_ISLNK(info.st_mode), false};
    }

    std::expected<std::vector<RemovalEntry>, SystemError> list(const std::filesystem::path& folder) override {
        std::vector<RemovalEntry> entries;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::filesystem::file_type type = it->symlink_status(ec).type();
            // Gone since the listing: nothing left to remove.
            if (ec == std::errc::no_such_file_or_directory) {
                ec.clear();
                continue;
            }
            if (ec) break;
            entries.push_back({it->path(), type == std::filesystem::file_type::directory,
                               type == std::filesystem::file_type::symlink, false});
        }
        if (ec) return std::unexpected(system_error_from_code(ec.value()));
        return entries;
    }

    std::expected<void, SystemError> clear_read_only(const std::filesystem::path&) override { return {}; }

    std::expected<void, SystemError> remove_file(const std::filesystem::path& path) override {
        return done_unless_failed(::unlink(path.c_str()));
    }

    std::expected<void, SystemError> remove_folder(const std::filesystem::path& path) override {
        return done_unless_failed(::rmdir(path.c_str()));
    }
};

}  // namespace

std::expected<void, SystemError> remove_folder_tree(const std::filesystem::path& root) {
    SystemRemovalCalls calls;
    return remove_tree(calls, root);
}

}  // namespace tesvan::platform
