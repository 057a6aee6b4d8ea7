/*
 * Tests session id checking, environment isolation and launch_game against FakeSystem, with a real
 * exe file and temp folder under a TestHome root. The launch cases check the command line,
 * application and folder handed to process creation. They also check session folder creation and
 * removal, refusals that come before any side effect, and how failed system calls are wrapped. The
 * path with `trusted` set is covered too, where a launcher hands off to a separate window process.
 * Most launch tests end by checking that open_handles is empty, so a launch must close every
 * handle it opened, whatever the outcome.
 */
#include "game/game_launch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/utf16.h"
#include "game_fakes.h"
#include "test_home.h"

namespace tesvan::game {
namespace {

using testing::FakeProcess;
using testing::FakeSystem;

TEST(CheckSessionId, OnlyPlainFolderNamesPass) {
    // Accepted ids include names that only resemble device names, such as COM10, LPT and nul-1,
    // and names with a leading dot or space.
    for (std::string_view good :
         {"local-test", "sess_01HZX4", "a.b", "ünï", ".x", " x", "CONSOLE", "NULL.txt", "COM10", "LPT", "nul-1"}) {
        EXPECT_TRUE(check_session_id(good)) << good;
    }
    // The length-3 string keeps its embedded null, which a plain literal would cut off; every
    // rejected id must give the same error text.
    const std::vector<std::string> bad_ids{
        "", ".", "..", "a/b", "a\\b", "C:", "a\nb", std::string("a\0b", 3), "\x7f", "../escape", "\xff",
        // Names that Windows maps onto another folder or onto a device.
        "...", "x.", "x ", "x. .", "NUL", "nul", "Con.txt", "aux.tar.gz", "PRN", "CON .log", "COM1", "com9.x", "LPT1",
        "lpt9", "COM0", "COM\xC2\xB9", "CONIN$", "conout$.x"};
    for (const std::string& bad : bad_ids) {
        auto checked = check_session_id(bad);
        ASSERT_FALSE(checked) << bad;
        EXPECT_EQ(checked.error().chain(), "Session id cannot be used as a folder name");
    }
}

TEST(IsolatedEnvironment, UpperCasedSortedWithTheProfileInTheSessionFolder) {
    std::vector<std::u16string> agent{u"=C:=C:\\work",
                                      u"Path=C:\\bin",
                                      u"zeta=1",
                                      u"PATH=later",
                                      u"tmp=old",
                                      u"Ünïcode=x",
                                      std::u16string(u"bad=") + char16_t(0xDC00),
                                      u"EMPTY="};
    // Expected result: names are upper-cased and sorted, a later duplicate (PATH=later) wins over
    // Path, the entry starting with '=' is dropped, a lone surrogate is replaced rather than
    // refused, and the profile, temp and app-data names point into the session folder, overriding
    // tmp=old.
    auto env = isolated_environment(agent, "/s/id");
    std::map<std::string, std::string> expected{
        {"APPDATA", "/s/id/Roaming"},
        {"BAD", "\xEF\xBF\xBD"},
        {"EMPTY", ""},
        {"LOCALAPPDATA", "/s/id/Local"},
        {"PATH", "later"},
        {"TEMP", "/s/id/Temp"},
        {"TMP", "/s/id/Temp"},
        {"USERPROFILE", "/s/id"},
        {"ZETA", "1"},
        {"\xC3\x9CN\xC3\xAF"
         "CODE",
         "x"},
    };
    EXPECT_EQ(env, expected);
    // Each entry becomes name=value plus a null, and one more null ends the block; the explicit
    // length 8 keeps the embedded nulls in the expected string.
    EXPECT_EQ(environment_block({{"A", "1"}, {"B", ""}}), std::u16string(u"A=1\0B=\0\0", 8));
}

// A launch against the fakes, with a real executable file and temp folder.
struct Launch : tesvan::testing::TestHome {
    FakeSystem system;
    std::filesystem::path exe;
    void SetUp() override {
        TestHome::SetUp();
        system.temp = root / "temp";
        std::filesystem::create_directories(root / "my games");
        exe = root / "my games" / "game.exe";
        std::ofstream(exe) << "MZ";
        system.processes.environment = {u"HOME=/home/x"};
        // Every started game shows a window.
        system.processes.on_start = [this](std::uint32_t pid) { system.windows.add(pid, {pid, 800, 600}); };
    }
    // Runs launch_game with the fixture's fake platform and exe file.
    Result<GameSession> launch(std::vector<std::string> args, std::optional<std::string> window_process, std::string id,
                               bool trusted) {
        return launch_game(system.platform, exe, args, window_process, id, trusted);
    }
    // Session folders are expected under the fake temp folder.
    std::filesystem::path sessions() { return system.temp / "tesvan-sessions"; }
};

TEST_F(Launch, IsolatedGameGetsItsFolderQuotedCommandLineAndEnvironment) {
    // One argument holds a space and one ends in a backslash; the expected line shows both quoted,
    // with the trailing backslash doubled before the closing quote.
    auto session = launch({"two words", "end\\"}, std::nullopt, "s1", false);
    ASSERT_TRUE(session) << session.error().chain();
    auto folder = sessions() / "s1";
    for (const char* sub : {"Temp", "Roaming", "Local"}) EXPECT_TRUE(std::filesystem::is_directory(folder / sub));
    std::string canonical = std::filesystem::canonical(exe).string();
    // Each string handed to process creation ends in a null character.
    EXPECT_EQ(system.processes.last_command_line,
              utf8_to_utf16("\"" + canonical + "\" \"two words\" \"end\\\\\"") + u'\0');
    EXPECT_EQ(system.processes.last_application, utf8_to_utf16(canonical) + u'\0');
    EXPECT_EQ(system.processes.last_folder,
              utf8_to_utf16(std::filesystem::canonical(root / "my games").string()) + u'\0');
    EXPECT_NE(system.processes.last_environment.find(utf8_to_utf16("USERPROFILE=" + folder.string()) + u'\0'),
              std::u16string::npos);
    EXPECT_TRUE(session->job);
    EXPECT_EQ(session->session_dir, folder);
    EXPECT_NE(session->hwnd, 0u);
    // Replacing the session destroys the held GameSession; the checks after show the folder
    // removed and every handle closed.
    session = fail("gone");  // destroys the game
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(system.processes.open_handles.empty());
}

TEST_F(Launch, OlderProcessNamingTheGameAsParentIsNoWindowCandidate) {
    // Running before the launch, with a stale parent id that the new game's id now matches.
    system.processes.add(150, FakeProcess{100, "older.exe", 10});
    system.windows.add(150, {150, 1920, 1080});
    auto session = launch({}, std::nullopt, "s1", false);
    ASSERT_TRUE(session) << session.error().chain();
    // The game got pid 100 from next_pid; the older process's window is passed over although its
    // parent id matches.
    EXPECT_EQ(session->pid, 100u);
    EXPECT_EQ(session->window_pid, 100u);
}

TEST_F(Launch, LeftSessionFoldersAreRemovedWhileNoIsolatedGameRuns) {
    remove_left_session_folders(system.platform);  // no folder yet: nothing to do
    std::filesystem::create_directories(sessions() / "earlier" / "Temp");
    std::ofstream(sessions() / "earlier" / "Temp" / "save.dat") << "x";
    auto running = launch({}, std::nullopt, "s1", false);
    ASSERT_TRUE(running) << running.error().chain();
    remove_left_session_folders(system.platform);
    EXPECT_TRUE(std::filesystem::exists(sessions() / "earlier")) << "another agent may own it";
    EXPECT_TRUE(std::filesystem::exists(sessions() / "s1"));
    // Once the only isolated game has stopped, leftover folders are removed and the sessions
    // folder is left empty.
    running = fail("stopped");
    remove_left_session_folders(system.platform);
    EXPECT_FALSE(std::filesystem::exists(sessions() / "earlier"));
    EXPECT_TRUE(std::filesystem::is_empty(sessions()));
}

TEST_F(Launch, SessionFoldersGoWithReadOnlyAndDeepEntriesButALinkedFolderKeepsItsFiles) {
    std::filesystem::create_directories(root / "documents");
    std::ofstream(root / "documents" / "keep.sav") << "the owner's";
    // What a game may leave in its folder.
    auto plant = [&](const std::filesystem::path& folder) {
        std::ofstream(folder / "token.dat") << "secret";
        // A read-only file, a path over 300 characters and a directory link test that removal
        // copes with each.
        std::filesystem::permissions(folder / "token.dat", std::filesystem::perms::owner_read);
        std::filesystem::path deep = folder / "Local";
        while (deep.string().size() <= 300) deep /= "a folder the game made";
        std::filesystem::create_directories(deep);
        std::ofstream(deep / "save.dat") << "x";
        // This link must be removed as a link, not followed; keep.sav is checked at the end.
        std::filesystem::create_directory_symlink(root / "documents", folder / "Local" / "documents");
    };
    auto running = launch({}, std::nullopt, "s1", false);
    ASSERT_TRUE(running) << running.error().chain();
    plant(sessions() / "s1");
    running = fail("stopped");
    // symlink_status is used so even a leftover link at the folder's path would count as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sessions() / "s1")));

    std::filesystem::create_directories(sessions() / "earlier");
    plant(sessions() / "earlier");
    remove_left_session_folders(system.platform);
    EXPECT_TRUE(std::filesystem::is_empty(sessions()));
    EXPECT_TRUE(std::filesystem::exists(root / "documents" / "keep.sav"));
}

TEST_F(Launch, RefusalsComeBeforeAnyFolderOrProcess) {
    const struct {
        std::optional<std::string> window_process;
        std::string id;
        std::string error;
    } cases[] = {
        {"real.exe", "s1", "Separate-process window matching is available only for owner-approved personal games"},
        {std::nullopt, "..", "Session id cannot be used as a folder name"},
        {std::nullopt, "a/../../x", "Session id cannot be used as a folder name"},
    };
    for (const auto& c : cases) {
        auto session = launch({}, c.window_process, c.id, false);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().chain(), c.error);
    }
    // None of the refusals made the temp folder or started a process.
    EXPECT_FALSE(std::filesystem::exists(system.temp));
    EXPECT_TRUE(system.processes.processes.empty());
}

TEST_F(Launch, FailuresOfTheSystemCallsAreWrapped) {
    platform::SystemError denied{5, "Access is denied."};
    // Each fault is injected alone and reset before the next, so only one failure applies at a
    // time.
    system.processes.fail_job = denied;
    EXPECT_EQ(launch({}, std::nullopt, "s1", false).error().chain(),
              "Could not create session job object: Access is denied. (os error 5)");
    system.processes.fail_job.reset();
    system.processes.fail_create = denied;
    EXPECT_EQ(launch({}, std::nullopt, "s1", false).error().chain(),
              "Game launch failed: Access is denied. (os error 5)");
    EXPECT_TRUE(std::filesystem::exists(sessions() / "s1")) << "a folder made before the failure stays";
    // The same creation failure with `trusted` set gives a different message, naming the canonical
    // exe.
    EXPECT_EQ(launch({}, std::nullopt, "s1", true).error().chain(), "Could not launch trusted personal game " +
                                                                        std::filesystem::canonical(exe).string() +
                                                                        ": Access is denied. (os error 5)");
    system.processes.fail_create.reset();
    system.processes.fail_assign = denied;
    EXPECT_EQ(launch({}, std::nullopt, "s2", false).error().chain(),
              "Could not contain game process in job object: Access is denied. (os error 5)");
    // After the job assignment fails, the started game is terminated with exit code 1.
    EXPECT_EQ(system.processes.terminated.back().second, 1u);
    // A missing exe only needs to fail here.
    EXPECT_FALSE(launch_game(system.platform, root / "missing.exe", {}, std::nullopt, "s3", false));
    EXPECT_TRUE(system.processes.open_handles.empty());
}

TEST_F(Launch, PersonalGameThatCannotBeTrackedIsEndedWithABoundedWait) {
    // The created process cannot be reopened by pid; the expected result is that pid 100 is ended
    // with code 1 and waited for once, for 3000 ms.
    system.processes.game.openable = false;
    auto session = launch({}, std::nullopt, "s1", true);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().chain(),
              "Could not track trusted game process: The parameter is incorrect. (os error 87)");
    EXPECT_EQ(system.processes.terminated, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100, 1}}));
    EXPECT_EQ(system.processes.wait_timeouts, std::vector<std::uint32_t>{3000});
    EXPECT_TRUE(system.processes.open_handles.empty());
}

TEST_F(Launch, FailedWindowWaitStopsTheGameAndRemovesTheFolder) {
    // This hook replaces the fixture's: the game ends at once and no window is added.
    system.processes.on_start = [this](std::uint32_t pid) { system.processes.processes[pid].running = false; };
    auto session = launch({}, std::nullopt, "s1", false);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().chain(), "Game exited before opening a window");
    EXPECT_FALSE(std::filesystem::exists(sessions() / "s1"));
    EXPECT_TRUE(system.processes.open_handles.empty());
}

TEST_F(Launch, PersonalLauncherHandsOffToTheWindowProcess) {
    system.processes.add(50, FakeProcess{1, "real.exe", 1});  // already running: never the game
    system.windows.add(50, {50, 1920, 1080});
    std::uint32_t launcher = 0;
    // Only the launcher's pid is noted; it gets no window.
    system.processes.on_start = [&](std::uint32_t pid) { launcher = pid; };
    // While the wait polls, the launcher starts the real game and exits.
    system.clock.on_sleep = [&](auto) {
        // The guard makes the hand-off happen on the first sleep only; replacing on_sleep also
        // drops the settle hook.
        if (system.processes.processes.contains(700)) return;
        system.processes.processes[launcher].running = false;
        system.processes.add(700, FakeProcess{1, "real.exe", 7});
        system.windows.add(700, {700, 800, 600});
    };
    // REAL.EXE matches real.exe regardless of case, and the id with a slash is not refused; pid 50
    // was running before the launch, so the window of 700 is chosen, with no job and no session
    // folder.
    auto session = launch({}, "REAL.EXE", "ignored/id", true);
    ASSERT_TRUE(session) << session.error().chain();
    EXPECT_EQ(session->window_pid, 700u);
    EXPECT_TRUE(session->owner);
    EXPECT_FALSE(session->job);
    EXPECT_FALSE(session->session_dir);
    EXPECT_FALSE(std::filesystem::exists(system.temp));
}

}  // namespace
}  // namespace tesvan::game
