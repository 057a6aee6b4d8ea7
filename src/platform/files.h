#pragma once

#include <expected>
#include <filesystem>

#include "platform/system_error.h"

namespace tesvan::platform {

// Opens the file (links followed, relative paths from the current folder) and returns the
// operating system's final path for it: on Windows the extended-length form ("\\?\C:\...").
std::expected<std::filesystem::path, SystemError> final_path_of(const std::filesystem::path& path);

struct ResolvedFile {
    std::filesystem::path final_path;  // as final_path_of gives it
    bool regular_file = false;         // false for a folder or anything else that is not a plain file
};

// final_path_of, together with what kind of file it names, both asked of the one opened file: the
// C run time cannot be asked about an extended-length path.
std::expected<ResolvedFile, SystemError> resolve_file(const std::filesystem::path& path);

// True when something other than a folder exists at the path (asked of the system, not the C run
// time, so that any path form works); links are followed.
bool exists_and_is_not_folder(const std::filesystem::path& path);

}  // namespace tesvan::platform
