/*
 * Checks the two user-given fields of an installation. validate_game_exe resolves the path through
 * the platform layer and accepts only a regular file whose resolved path ends in ".exe", in any
 * ASCII case. validate_window_process cuts a name down to its last path component and accepts only
 * a ".exe" name with no control characters.
 */
#include "config/game_checks.h"

#include <vector>

#include "core/ascii.h"
#include "core/text.h"
#include "core/unicode.h"
#include "platform/files.h"

namespace tesvan::config {
namespace {

// The last normal component with '/' and '\' both separating; none for a root, a drive,
// "." or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view s) {
    // A drive prefix such as "C:" is removed first, so "C:" on its own leaves nothing and gives
    // none.
    if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
        s.remove_prefix(2);
    }
    std::optional<std::string_view> last;
    std::size_t start = 0;
    // The "<=" lets the loop visit the empty part after a trailing separator; that part is then
    // skipped. For "a\\b.exe/" the parts are "a", "b.exe" and "", so the result is "b.exe".
    while (start <= s.size()) {
        std::size_t end = s.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view part = s.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    // ".." counts as a normal part inside the loop, so "x/.." ends with ".." and is refused here,
    // while "../x" gives "x".
    if (!last || *last == "..") return std::nullopt;
    return last;
}

bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // next_code_point moves i past the code point it reads, so the loop always makes progress.
        std::uint32_t cp = next_code_point(s, i);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    }
    return false;
}

}  // namespace

Result<std::filesystem::path> validate_game_exe(const std::filesystem::path& path) {
    auto resolved = platform::resolve_file(path);
    if (!resolved) {
        return fail(fmt::format("Game EXE not found: {}", path_display(path)), Error(resolved.error().text()));
    }
    // The extension is taken from resolved->final_path, not from the path as the user gave it.
    auto extension = path_to_utf8(resolved->final_path.extension());
    if (!extension || !ascii_equal_ignoring_case(*extension, ".exe")) return fail("Select a Windows .exe file");
    if (!resolved->regular_file) return fail("Game path is not a file");
    return std::move(resolved->final_path);
}

Result<std::optional<std::string>> validate_window_process(const std::optional<std::string>& value) {
    if (!value) return std::optional<std::string>();
    // Whitespace is trimmed before the name is taken, so " C:\\Games\\Game.exe " gives "Game.exe".
    auto name = last_component(trim_unicode_whitespace(*value));
    if (!name) return fail("Window process must be an executable name, such as VALORANT-Win64-Shipping.exe");
    // The size check comes first so that substr never starts before the beginning; "exe" is
    // refused here.
    if (name->size() < 4 || !ascii_equal_ignoring_case(name->substr(name->size() - 4), ".exe") ||
        has_control_character(*name)) {
        return fail("Window process must be a Windows .exe name, such as VALORANT-Win64-Shipping.exe");
    }
    return std::optional<std::string>(std::string(*name));
}

}  // namespace tesvan::config
