/*
 * Tests validate_game_exe and resolve_file, which decide file-or-folder from the opened handle
 * rather than from the name. A file passes and comes back as the system's extended-length name, in
 * plain or extended spelling. A folder fails with "Game path is not a file", even with a trailing
 * separator. outcome folds either result into one wide string so each case compares against a
 * single expected value.
 */
#include "config/game_checks.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "core/text.h"
#include "platform/files.h"
#include "scratch_folder.h"

namespace tesvan::config {
namespace {

namespace fs = std::filesystem;

// A success gives the returned path; a failure gives the error chain converted to wide text.
std::wstring outcome(const Result<fs::path>& r) { return r ? r->native() : wtf8_to_wide(r.error().chain()); }

// The extended-length path the system gives for what `plain` names.
std::wstring extended(const fs::path& plain) {
    auto final_path = platform::final_path_of(plain);
    // On failure a bracketed placeholder is returned, which never matches a real result, so the
    // affected case fails visibly.
    return final_path ? final_path->native() : L"<" + plain.native() + L" not found>";
}

// The file-or-folder answer comes from the opened file, so it holds for every spelling of the path,
// the extended-length form that approved games are stored in included (the C run time refuses that
// form on Windows).
TEST(GameExeCheck, FilesPassAndFoldersFailInEveryPathForm) {
    test::ScratchFolder scratch;
    const fs::path game = scratch.make_file(L"Game \u00e9.exe", "MZ");
    const fs::path upper = scratch.make_file(L"GAME2.EXE", "MZ");
    // A folder named like an executable: the .exe ending alone must not make it pass.
    const fs::path folder = scratch.make_folder(L"tools.exe");
    const std::wstring prefix = L"\\\\?\\";
    struct Case {
        fs::path input;
        std::wstring expected;
    } cases[] = {
        {game, extended(game)},
        {extended(game), extended(game)},
        {upper, extended(upper)},
        {folder, L"Game path is not a file"},
        {extended(folder), L"Game path is not a file"},
        {extended(folder) + L"\\", L"Game path is not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.native());
        EXPECT_EQ(outcome(validate_game_exe(c.input)), c.expected);
    }
    // Guards the table itself: had extended failed, its placeholder would not start with the
    // prefix.
    EXPECT_TRUE(extended(game).starts_with(prefix)) << extended(game);
}

TEST(ResolveFile, AnswersFromTheOpenedFile) {
    test::ScratchFolder scratch;
    const fs::path file = scratch.make_file(L"ffmpeg.exe", "MZ");
    const fs::path folder = scratch.make_folder(L"sub");
    // Both the plain and extended spellings must report a regular file with the same final path.
    for (const fs::path& path : {file, fs::path(extended(file))}) {
        auto resolved = platform::resolve_file(path);
        ASSERT_TRUE(resolved) << resolved.error().text();
        EXPECT_TRUE(resolved->regular_file);
        EXPECT_EQ(resolved->final_path.native(), extended(file));
        EXPECT_TRUE(platform::exists_and_is_not_folder(path));
    }
    auto of_folder = platform::resolve_file(extended(folder));
    ASSERT_TRUE(of_folder) << of_folder.error().text();
    EXPECT_FALSE(of_folder->regular_file);
    EXPECT_FALSE(platform::exists_and_is_not_folder(extended(folder)));
    // A missing path is also not a file.
    EXPECT_FALSE(platform::exists_and_is_not_folder(scratch.path() / L"absent.exe"));
    auto missing = platform::resolve_file(scratch.path() / L"absent.exe");
    ASSERT_FALSE(missing);
    // resolve_file passes through the system's own code for a missing file.
    EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace tesvan::config
