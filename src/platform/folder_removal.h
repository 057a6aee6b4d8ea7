#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/system_error.h"

namespace tesvan::platform {

// One entry of a folder as the system reports it for itself: a link is never followed.
struct RemovalEntry {
    std::filesystem::path path;
    bool folder = false;     // removed as a folder (on Windows also a link to a folder)
    bool link = false;       // a link of any kind (junction, symbolic link, mount point): never entered
    bool read_only = false;  // must be cleared before the system lets it be removed
};

// The file-system calls that a removal makes, one per step, so that their order can be checked
// against a fake. Something that is already gone counts as removed.
class RemovalCalls {
public:
    virtual ~RemovalCalls() = default;
    // The entry at the path itself; none when nothing is there.
    virtual std::expected<std::optional<RemovalEntry>, SystemError> inspect(const std::filesystem::path& path) = 0;
    // The folder's entries, without "." and "..", each with its path inside the folder.
    virtual std::expected<std::vector<RemovalEntry>, SystemError> list(const std::filesystem::path& folder) = 0;
    virtual std::expected<void, SystemError> clear_read_only(const std::filesystem::path& path) = 0;
    virtual std::expected<void, SystemError> remove_file(const std::filesystem::path& path) = 0;
    virtual std::expected<void, SystemError> remove_folder(const std::filesystem::path& path) = 0;
};

// Removes the entry at `root` and, when it is a folder, everything in it: each link as itself,
// without entering it; a read-only entry after its flag is cleared; a folder after its contents. It
// carries on past an entry that cannot be removed, which stays, and returns the first failure.
std::expected<void, SystemError> remove_tree(RemovalCalls& calls, const std::filesystem::path& root);

// Runs remove_tree with the system's real calls. On Windows every path is passed in its
// extended-length form, so that entries deeper than the classic path limit are removed too.
std::expected<void, SystemError> remove_folder_tree(const std::filesystem::path& root);

}  // namespace tesvan::platform
