/*
 * Checks validate_game_exe and validate_window_process against tables of inputs and expected
 * outcomes, comparing either the normalised value or the error text. The game EXE cases use real
 * files, folders and symlinks under a TestHome root. That way canonicalisation, symlink resolution
 * and the .exe check run against the actual file system. The window process cases use plain
 * strings, plus a missing value.
 */
#include "config/game_checks.h"

#include <unistd.h>

#include <fstream>

#include "test_home.h"

namespace tesvan::config {
namespace {

using GameExeCheck = testing::TestHome;

// Folds a Result into one string so a table column can hold both outcomes: the path text on
// success, the full error chain on failure.
std::string outcome(const Result<std::filesystem::path>& r) { return r ? r->string() : r.error().chain(); }

TEST_F(GameExeCheck, CanonicalPathOfAnExistingExe) {
    std::filesystem::create_directories(root / "games" / "tools.exe");
    std::ofstream(root / "games" / "game.exe") << "MZ";
    std::ofstream(root / "games" / "GAME2.EXE") << "MZ";
    std::ofstream(root / "games" / "game.bin") << "MZ";
    // link.exe has an .exe name but points at game.bin, and link.bin points the other way; the
    // expected rows show the check judges the resolved target, not the link's own name.
    std::filesystem::create_symlink(root / "games" / "game.bin", root / "games" / "link.exe");
    std::filesystem::create_symlink(root / "games" / "game.exe", root / "games" / "link.bin");
    // Expected paths are built from the canonical folder, so they still match if root itself is
    // not a canonical path.
    std::filesystem::path games = std::filesystem::canonical(root / "games");

    struct Case {
        std::filesystem::path input;
        std::string expected;
    } cases[] = {
        {root / "games" / "sub" / ".." / "game.exe", (games / "game.exe").string()},
        {root / "games" / "GAME2.EXE", (games / "GAME2.EXE").string()},
        {root / "games" / "link.bin", (games / "game.exe").string()},
        {root / "games" / "link.exe", "Select a Windows .exe file"},
        {root / "games" / "game.bin", "Select a Windows .exe file"},
        {root / "games" / "tools.exe", "Game path is not a file"},
        {root / "games" / "missing.exe", "Game EXE not found: " + (root / "games" / "missing.exe").string() +
                                             ": No such file or directory (os error 2)"},
    };
    // The "sub" folder is made after the table but before any check, so the "sub/.." row can be
    // resolved, which needs the folder to exist.
    std::filesystem::create_directories(root / "games" / "sub");
    // On a mismatch the input path is streamed, which tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(outcome(validate_game_exe(c.input)), c.expected) << c.input;
}

TEST_F(GameExeCheck, RelativePathIsTakenFromTheCurrentFolder) {
    std::ofstream(root / "a.exe") << "MZ";
    auto previous = std::filesystem::current_path();
    // The current folder is switched only around the call and restored before any assertion, so a
    // failing ASSERT cannot leave the process in root.
    std::filesystem::current_path(root);
    auto result = validate_game_exe("a.exe");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(*result, std::filesystem::canonical(root / "a.exe"));
}

TEST(WindowProcessCheck, NormalisesOrRefuses) {
    const std::string name_error = "Window process must be an executable name, such as VALORANT-Win64-Shipping.exe";
    const std::string exe_error = "Window process must be a Windows .exe name, such as VALORANT-Win64-Shipping.exe";
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"  Game-Win64.EXE \t", "Game-Win64.EXE"},
        {"\xe2\x80\x83game.exe\xc2\xa0", "game.exe"},
        {"C:\\Program Files\\Game\\game.exe", "game.exe"},
        {"/opt/game/bin/game.exe/", "game.exe"},
        {"dir/./game.exe/.", "game.exe"},
        {"C:game.exe", "game.exe"},
        {".exe", ".exe"},
        {"", name_error},
        {"   ", name_error},
        {"C:\\", name_error},
        {"/", name_error},
        {"games\\..", name_error},
        {".", name_error},
        {"game", exe_error},
        {"game.ex", exe_error},
        {"exe", exe_error},
        {"ga\x7fme.exe", exe_error},
        {"ga\xc2\x85me.exe", exe_error},
    };
    for (const auto& c : cases) {
        auto r = validate_window_process(c.input);
        EXPECT_EQ(r ? r->value_or("<none>") : r.error().message(), c.expected) << c.input;
    }
    // An absent setting is not an error: it yields a success holding an empty optional.
    auto none = validate_window_process(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace tesvan::config
