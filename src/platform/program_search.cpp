#include "platform/program_search.h"

#include <vector>

namespace tesvan::platform {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// "C:\..." or a network or device path ("\\server\share", "\\?\C:\..."). A path rooted on the
// current drive ("\Tools") or relative to a drive's current folder ("C:Tools") is not absolute.
bool is_absolute(std::string_view folder) {
    if (folder.size() >= 3 && folder[1] == ':' && is_separator(folder[2])) {
        char drive = folder[0];
        return (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
    }
    return folder.size() >= 2 && is_separator(folder[0]) && is_separator(folder[1]);
}

// The folders of a PATH value, their quotes taken away.
std::vector<std::string> path_folders(std::string_view path) {
    std::vector<std::string> folders(1);
    bool quoted = false;
    for (char c : path) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            folders.emplace_back();
        } else {
            folders.back() += c;
        }
    }
    return folders;
}

// As Windows reads a name: the part after its last dot, unless that dot begins the name.
bool has_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0;
}

}  // namespace

std::optional<std::string> find_program(std::string_view name, const ProgramFolders& folders,
                                        const std::function<bool(const std::string&)>& is_file) {
    std::string file(name);
    if (!has_extension(name)) file += ".exe";
    std::vector<std::string> candidates{folders.system, folders.own};
    for (std::string& folder : path_folders(folders.path)) candidates.push_back(std::move(folder));
    for (const std::string& folder : candidates) {
        if (!is_absolute(folder)) continue;
        std::string full = folder;
        if (!is_separator(full.back())) full += '\\';
        full += file;
        if (is_file(full)) return full;
    }
    return std::nullopt;
}

}  // namespace tesvan::platform
