#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tesvan::platform {

// The folders in which the Windows code looks for a program named without a folder, in this order.
// The current folder is never one of them: the agent is often started from a download or shared
// folder, and a program of the wanted name lying there would run in place of the real one. Texts
// are UTF-8 or WTF-8; an empty folder is skipped.
struct ProgramFolders {
    // First, so that no file beside the agent or on PATH takes the place of a program that the
    // system or the graphics driver installs there (nvidia-smi).
    std::string system;
    // The folder of the agent's own program.
    std::string own;
    // The PATH variable's value: folders separated by ';', any part of one in double quotes (where
    // a ';' separates nothing). A folder that is not absolute ("." or "bin") would be looked up
    // from the current folder, so it is skipped.
    std::string path;
};

// The full path of `name`, ".exe" added when the name has no extension, in the first of the
// folders where `is_file` (true for something that exists and is not a folder) finds it; none
// when no folder holds it.
std::optional<std::string> find_program(std::string_view name, const ProgramFolders& folders,
                                        const std::function<bool(const std::string&)>& is_file);

}  // namespace tesvan::platform
