// The game control over the real Win32 services, with the small test game and the null graphics driver.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "child_modes.h"
#include "core/text.h"
#include "core/utf16.h"
#include "environment_override.h"
#include "game/game_launch.h"
#include "game/game_window.h"
#include "game/process_tree.h"
#include "planted_entries.h"
#include "platform/command_line.h"
#include "scratch_folder.h"
#include "wine.h"

namespace tesvan::game {
namespace {

namespace fs = std::filesystem;
using Record = std::multimap<std::string, std::string>;

// Real process and window services and the system clock, but the temp folder is read from temp
// each time it is asked for. Each test sets that folder after construction. Warnings are collected
// here instead of being printed. The lambdas capture this, so a Platform must stay where it was
// built.
struct Platform {
    std::vector<std::string> warnings;
    fs::path temp;
    GamePlatform platform{platform::system_processes(), platform::system_windows(), system_game_platform().clock,
                          [this] { return std::expected<fs::path, platform::SystemError>(temp); },
                          [this](std::string_view line) { warnings.emplace_back(line); }};
};

// The small test game is expected beside the test program.
fs::path test_game() { return test::test_program_path().parent_path() / "win32_test_game.exe"; }

// A copy of the test game in a folder with a space in its name.
fs::path install_game(const test::ScratchFolder& scratch) {
    // The space in the folder name makes launching depend on correct quoting of the path.
    fs::path folder = scratch.make_folder("My Games");
    fs::copy_file(test_game(), folder / "test game.exe");
    return folder / "test game.exe";
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits up to 200 × 25 ms = 5 s for the file to appear. It then reads each "key<TAB>value" line
// into the multimap and drops lines without a tab. Repeated keys such as arg and env keep their
// order of insertion.
Record read_record(const fs::path& path) {
    for (int i = 0; i < 200 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    Record record;
    for (const std::string& line : lines_of(path)) {
        auto tab = line.find('\t');
        if (tab != std::string::npos) record.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    return record;
}

// All values for one key, in the order their lines were read.
std::vector<std::string> values(const Record& record, const std::string& key) {
    std::vector<std::string> out;
    for (auto [it, end] = record.equal_range(key); it != end; ++it) out.push_back(it->second);
    return out;
}

// A handle of our own on a process, to see it end after the code under test has closed its handles.
struct Watch {
    // May be null if OpenProcess fails; the destructor closes it only when set.
    HANDLE handle;
    explicit Watch(std::uint32_t pid)
        : handle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
    ~Watch() {
        if (handle != nullptr) ::CloseHandle(handle);
    }
    bool ended_within(DWORD ms) const { return ::WaitForSingleObject(handle, ms) == WAIT_OBJECT_0; }
    // If GetExitCodeProcess fails, the result stays 0.
    DWORD exit_code() const {
        DWORD code = 0;
        ::GetExitCodeProcess(handle, &code);
        return code;
    }
};

std::string lower(std::string text) {
    // Casting to unsigned char keeps negative char values out of tolower.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Whether some visible top-level window belongs to the process.
bool window_belongs_to_any(std::uint32_t pid) {
    // Checks the candidates from collect_top_level_windows by their owning process.
    for (const WindowCandidate& c : collect_top_level_windows(platform::system_windows())) {
        if (platform::system_windows().window_process_id(c.window) == pid) return true;
    }
    return false;
}

// Isolated launch (last argument false): the game's command line, current folder and environment
// are checked, the profile folders must point into the session folder, and the window must be
// resized. Stopping must end the game through the job and remove the folder.
TEST(Win32GameLaunch, IsolatedGameGetsItsArgumentsEnvironmentFolderAndAPreparedWindow) {
    test::ScratchFolder scratch;
    test::EnvironmentOverride mixed(L"Mixed_Case_Name", L"kept");
    Platform t;
    t.temp = scratch.make_folder("temp");
    fs::path exe = install_game(scratch);
    fs::path record_file = scratch.path() / "record.txt";
    // Embedded quotes, a trailing backslash, an empty argument, doubled backslashes and a
    // backslash before a quote are the cases where Windows argument quoting is easy to get wrong.
    const std::vector<std::string> tricky{"two words", "a \"q\" b", "trail\\", "", "back\\\\slash\\\\", "\\\"x"};
    std::vector<std::string> args{"--popup", "--record", wide_to_wtf8(record_file.native())};
    args.insert(args.end(), tricky.begin(), tricky.end());

    auto session = launch_game(t.platform, exe, args, std::nullopt, "wine-s1", false);
    ASSERT_TRUE(session) << session.error().chain();
    Watch game(session->pid);
    fs::path folder = t.temp / "tesvan-sessions" / "wine-s1";

    Record record = read_record(record_file);
    std::vector<std::string> argv = values(record, "arg");
    // The game records its program name as the first arg, hence one more than was passed.
    ASSERT_EQ(argv.size(), args.size() + 1);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), args) << "as CommandLineToArgvW splits it";
    EXPECT_TRUE(lower(values(record, "cwd").at(0)).ends_with("my games")) << values(record, "cwd").at(0);

    std::map<std::string, std::string> env;
    for (const std::string& entry : values(record, "env")) {
        // Searching from index 1 splits a name that itself begins with '=' at its real separator.
        auto eq = entry.find('=', 1);
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    std::string profile = wide_to_wtf8(folder.native());
    EXPECT_EQ(env["USERPROFILE"], profile);
    EXPECT_EQ(env["APPDATA"], profile + "\\Roaming");
    EXPECT_EQ(env["LOCALAPPDATA"], profile + "\\Local");
    EXPECT_EQ(env["TEMP"], profile + "\\Temp");
    EXPECT_EQ(env["TMP"], profile + "\\Temp");
    // The variable set with mixed case reaches the game under an upper-cased name.
    EXPECT_EQ(env["MIXED_CASE_NAME"], "kept");
    EXPECT_FALSE(env.contains("Mixed_Case_Name"));
    EXPECT_TRUE(env.contains("PATH")) << "Path arrives upper-cased";
    for (const auto& [name, value] : env) EXPECT_FALSE(name.starts_with("=")) << name;
    EXPECT_FALSE(env.contains("Path"));

    // The null driver's monitor is 1024x768.
    EXPECT_EQ(window_client_size(*session), std::pair(1024, 576));
    EXPECT_EQ(window_title(*session), "Test Game");
    LONG style = ::GetWindowLongW(reinterpret_cast<HWND>(session->hwnd), GWL_STYLE);
    EXPECT_EQ(style & WS_POPUP, 0);
    EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    RECT outer{};
    ::GetWindowRect(reinterpret_cast<HWND>(session->hwnd), &outer);
    // Equal margins on a 1024-wide monitor make left + right equal 1024; for example, left 100 and
    // right 924.
    EXPECT_EQ(outer.left + outer.right, 1024) << "centred";
    EXPECT_EQ(t.warnings, std::vector<std::string>{"Game window prepared as a bordered 1024x576 client"});
    EXPECT_TRUE(window_belongs_to_process(session->pid, session->hwnd));
    EXPECT_TRUE(game_still_running(*session));

    // Replacing the session with a failed result stops the game; exit code 0 shows that the job
    // ended it.
    session = fail("stopped");
    EXPECT_TRUE(game.ended_within(5000));
    EXPECT_EQ(game.exit_code(), 0u) << "ended by the job, not by WM_CLOSE";
    EXPECT_FALSE(fs::exists(folder));
}

// A personal launch (true) whose game stops pumping messages must return within 30 s and leave the
// window unprepared, with no warning.
TEST(Win32GameLaunch, AGameWindowThatDoesNotPumpDoesNotHoldTheLaunch) {
    test::ScratchFolder scratch;
    Platform t;
    t.temp = scratch.make_folder("temp");
    fs::path go = scratch.path() / "go.txt";
    std::vector<std::string> args{"--popup", "--stall-until", wide_to_wtf8(go.native())};
    auto started = std::chrono::steady_clock::now();
    auto session = launch_game(t.platform, install_game(scratch), args, std::nullopt, "unused", true);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(session) << session.error().chain();
    auto hwnd = reinterpret_cast<HWND>(session->hwnd);
    // The game stalls until the file appears (at most 60 s): the launch came back without it and left
    // the window as it was.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_NE(::GetWindowLongW(hwnd, GWL_STYLE) & WS_POPUP, 0);
    EXPECT_EQ(window_client_size(*session), std::pair(800, 600));
    EXPECT_EQ(t.warnings, std::vector<std::string>{});
    // Asked again while it still stalls, now for about as long as the system takes to call a window
    // hung: the same.
    ASSERT_TRUE(wait_for_game_window(*session, 30, std::nullopt, {}));
    EXPECT_EQ(window_client_size(*session), std::pair(800, 600));
    EXPECT_EQ(t.warnings, std::vector<std::string>{});

    // Creating the file releases the stall. SendMessageTimeoutW, waiting up to 20 s, then confirms
    // the window is processing messages again before the second wait prepares it.
    std::ofstream(go) << "go\n";
    DWORD_PTR answer = 0;
    ASSERT_NE(::SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 20000, &answer), 0) << "pumps again";
    ASSERT_TRUE(wait_for_game_window(*session, 30, std::nullopt, {}));
    EXPECT_EQ(window_client_size(*session), std::pair(1024, 576));
    EXPECT_EQ(::GetWindowLongW(hwnd, GWL_STYLE) & WS_POPUP, 0);
    EXPECT_EQ(t.warnings, std::vector<std::string>{"Game window prepared as a bordered 1024x576 client"});
    Watch game(session->pid);
    session = fail("stopped");
    EXPECT_TRUE(game.ended_within(5000));
}

// window_answers must report false within 15 s for a window whose thread blocks without pumping.
// It must report true once that thread pumps.
TEST(Win32Windows, AskingAWindowDoesNotWaitForAThreadThatDoesNotPump) {
    HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(go, nullptr);
    std::atomic<HWND> shown{nullptr};
    std::thread owner([&] {
        HWND window = ::CreateWindowExW(0, L"STATIC", L"stalled", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr,
                                        nullptr, ::GetModuleHandleW(nullptr), nullptr);
        shown = window;
        ::WaitForSingleObject(go, 30000);
        MSG msg;
        // After the event, pumps for about 100 × 10 ms so the last call can be answered, then
        // destroys the window.
        for (int i = 0; i < 100; ++i) {
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
            ::Sleep(10);
        }
        ::DestroyWindow(window);
    });
    while (shown.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    platform::WindowServices& w = platform::system_windows();
    auto window = reinterpret_cast<platform::WindowHandle>(shown.load());
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(w.window_answers(window, kWindowAnswerMs));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_TRUE(w.window_answers(0x7FFF0, kWindowAnswerMs)) << "a window that is gone blocks nothing";
    ::SetEvent(go);
    EXPECT_TRUE(w.window_answers(window, std::chrono::milliseconds(10000))) << "answers once it pumps";
    owner.join();
    ::CloseHandle(go);
}

// The child is created suspended and put in the job before it runs, so the children it starts are
// in the job too. Closing the job's last handle must then end all three processes.
TEST(Win32GameLaunch, JobKillOnCloseTakesChildrenAndGrandchildren) {
    test::ScratchFolder scratch;
    platform::ProcessServices& p = platform::system_processes();
    fs::path pids = scratch.path() / "pids.txt";
    auto job = p.create_job();
    ASSERT_TRUE(job) << job.error().text();
    ASSERT_TRUE(p.set_job_kill_on_close(*job));
    std::string program = wide_to_wtf8(test_game().native());
    // Each string handed to create_suspended_process carries its own terminating null.
    std::u16string application = utf8_to_utf16(program) + u'\0';
    std::u16string line = utf8_to_utf16(platform::quote_windows_arg(program) + " --no-window --descendants 2 --pids " +
                                        platform::quote_windows_arg(wide_to_wtf8(pids.native()))) +
                          u'\0';
    std::u16string folder = utf8_to_utf16(wide_to_wtf8(scratch.path().native())) + u'\0';
    auto created =
        p.create_suspended_process(application, line, environment_block({{"SYSTEMROOT", "C:\\windows"}}), folder);
    ASSERT_TRUE(created) << created.error().text();
    ASSERT_TRUE(p.assign_to_job(*job, created->process));
    // No pids file yet shows that the process has not run while suspended.
    EXPECT_FALSE(fs::exists(pids)) << "ran before it was resumed";
    p.resume_thread(created->thread);
    p.close(created->thread);

    std::vector<std::string> members;
    // Waits up to 400 × 25 ms = 10 s for the three process ids to be written.
    for (int i = 0; i < 400 && members.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        members = lines_of(pids);
    }
    ASSERT_EQ(members.size(), 3u);
    ProcessTree tree = collect_process_tree(created->pid);
    std::vector<std::unique_ptr<Watch>> watches;
    for (const std::string& member : members) {
        auto pid = static_cast<std::uint32_t>(std::stoul(member));
        EXPECT_TRUE(tree.contains(pid)) << pid;
        watches.push_back(std::make_unique<Watch>(pid));
    }
    // All members are still running up to the moment the job is closed.
    EXPECT_EQ(p.exit_code(created->process).value_or(0), platform::kStillActive);
    p.close(*job);  // kill on close: nothing else ends them
    for (const auto& watch : watches) EXPECT_TRUE(watch->ended_within(5000));
    EXPECT_EQ(p.wait(created->process, 0), platform::WaitResult::signaled);
    p.close(created->process);
}

// A personal launch has no job, session folder or owner. With WM_CLOSE handled, the game exits
// with 7 from --exit-code. With --ignore-close, stopping falls back to termination and the code is
// 0.
TEST(Win32GameLaunch, PersonalGameClosesOnWmCloseOrIsTerminated) {
    for (bool ignores_close : {false, true}) {
        test::ScratchFolder scratch;
        Platform t;
        t.temp = scratch.make_folder("temp");
        std::vector<std::string> args{"--exit-code", "7"};
        if (ignores_close) args.push_back("--ignore-close");
        auto session = launch_game(t.platform, install_game(scratch), args, std::nullopt, "unused", true);
        ASSERT_TRUE(session) << session.error().chain();
        EXPECT_FALSE(session->job);
        EXPECT_FALSE(session->session_dir);
        EXPECT_FALSE(session->owner);
        Watch game(session->pid);
        session = fail("stopped");
        ASSERT_TRUE(game.ended_within(5000));
        EXPECT_EQ(game.exit_code(), ignores_close ? 0u : 7u);
        EXPECT_FALSE(fs::exists(t.temp / "tesvan-sessions"));
    }
}

// The game's window comes from a child process, so window_pid differs from pid. The owned dialog
// must not be chosen, and watched_process returns the owner's handle.
TEST(Win32GameLaunch, WindowOfAChildProcessIsTrackedAndOwnedWindowsAreSkipped) {
    test::ScratchFolder scratch;
    Platform t;
    t.temp = scratch.make_folder("temp");
    auto session = launch_game(t.platform, install_game(scratch), {"--in-child", "--owned"}, std::nullopt, "x", true);
    ASSERT_TRUE(session) << session.error().chain();
    EXPECT_NE(session->window_pid, session->pid);
    ASSERT_TRUE(session->owner);
    EXPECT_TRUE(session->owner->ctime_known);
    EXPECT_EQ(watched_process(*session), session->owner->handle);
    // The owned dialog is larger, but never the game window.
    EXPECT_EQ(window_title(*session), "Test Game");
    EXPECT_TRUE(window_belongs_to_process(session->pid, session->hwnd));
    EXPECT_FALSE(window_belongs_to_process(::GetCurrentProcessId() + 1000000, session->hwnd));
    Watch launched(session->pid), owner(session->window_pid);
    session = fail("stopped");
    EXPECT_TRUE(owner.ended_within(5000));
    EXPECT_TRUE(launched.ended_within(5000));
    EXPECT_EQ(owner.exit_code(), 7u) << "closed by WM_CLOSE";
}

// The launcher hands off to a new process. The name given differs in letter case from "Real
// Game.exe". A process of the same name that was already running must be neither chosen nor
// stopped.
TEST(Win32GameLaunch, PersonalLauncherHandsOffToANewWindowProcess) {
    test::ScratchFolder scratch;
    Platform t;
    t.temp = scratch.make_folder("temp");
    fs::path launcher = install_game(scratch);
    fs::path real = scratch.path() / "My Games" / "Real Game.exe";
    fs::copy_file(test_game(), real);
    platform::ProcessServices& p = platform::system_processes();
    // Already running before the launch, with a larger window: never the game.
    auto old = p.start_child(real, {"--size", "1000x700"}, scratch.path());
    ASSERT_TRUE(old) << old.error().text();
    p.close(old->thread);
    // Waits up to 100 × 50 ms = 5 s for the older process to show a window, so it is a real rival
    // candidate.
    for (int i = 0; i < 100 && !window_belongs_to_any(old->pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto session =
        launch_game(t.platform, launcher, {"--handoff", wide_to_wtf8(real.native())}, "real game.EXE", "x", true);
    ASSERT_TRUE(session) << session.error().chain();
    EXPECT_NE(session->window_pid, old->pid);
    EXPECT_NE(session->window_pid, session->pid);
    ASSERT_TRUE(session->owner);
    Watch game(session->window_pid);
    session = fail("stopped");
    EXPECT_TRUE(game.ended_within(5000));
    EXPECT_EQ(p.exit_code(old->process).value_or(0), platform::kStillActive) << "the older process is left alone";
    // The older process is ended here, since the code under test must leave it running.
    p.terminate(old->process, 0);
    p.wait(old->process, 3000);
    p.close(old->process);
}

// Failure removes only this session's folder; the tesvan-sessions parent stays.
TEST(Win32GameLaunch, GameThatExitsWithoutAWindowFailsAndLeavesNoFolder) {
    test::ScratchFolder scratch;
    Platform t;
    t.temp = scratch.make_folder("temp");
    auto session = launch_game(t.platform, install_game(scratch), {"--no-window", "--exit-after-ms", "0"}, std::nullopt,
                               "s2", false);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().chain(), "Game exited before opening a window");
    EXPECT_FALSE(fs::exists(t.temp / "tesvan-sessions" / "s2"));
    EXPECT_TRUE(fs::exists(t.temp / "tesvan-sessions"));
}

// While the game holds a file open in its Temp folder, the job shows one active process. Stopping
// must still leave no session folder.
TEST(Win32GameLaunch, IsolatedStopRemovesTheFolderOfAGameThatHeldItsFiles) {
    test::ScratchFolder scratch;
    Platform t;
    t.temp = scratch.make_folder("temp");
    auto session = launch_game(t.platform, install_game(scratch), {"--hold-temp-file"}, std::nullopt, "held", false);
    ASSERT_TRUE(session) << session.error().chain();
    fs::path folder = t.temp / "tesvan-sessions" / "held";
    ASSERT_TRUE(fs::exists(folder / "Temp" / "held.dat"));
    EXPECT_EQ(t.platform.processes.job_active_processes(*session->job).value_or(0), 1u);
    session = fail("stopped");
    EXPECT_FALSE(fs::exists(folder)) << "removed once the game had let go of its files";
}

// Files a running game may plant: a read-only file, a deep path and, under Wine, a link to a
// folder outside the session. Stopping must remove them without touching the link target's files.
TEST(Win32GameLaunch, IsolatedStopRemovesReadOnlyAndDeepFilesAndNeverALinkedFoldersFiles) {
    test::ScratchFolder scratch;
    Platform t;
    t.temp = scratch.make_folder("temp");
    fs::path documents = scratch.make_folder("documents");
    scratch.make_file(fs::path("documents") / "keep.sav", "the owner's");
    auto session = launch_game(t.platform, install_game(scratch), {}, std::nullopt, "planted", false);
    ASSERT_TRUE(session) << session.error().chain();
    // What a game may leave in its folder while it runs.
    fs::path folder = t.temp / "tesvan-sessions" / "planted";
    ASSERT_TRUE(test::make_file(folder / "Roaming" / "token.dat", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(test::make_deep_file(folder / "Local", 300)) << "error " << ::GetLastError();
    // Only Wine lets a test make a link to a folder without special rights.
    bool linked = test::running_under_wine();
    if (linked) {
        ASSERT_TRUE(test::make_unix_folder_link(documents, folder / "Local" / "documents"));
    }
    session = fail("stopped");
    EXPECT_TRUE(test::present(test::extended(documents / "keep.sav")));
    if (linked) {
        // Wine cannot remove the link itself: it is all that stays.
        EXPECT_FALSE(test::present(test::extended(folder / "Roaming")));
        EXPECT_FALSE(test::present(test::extended(folder / "Local" / "a folder the game made")));
        EXPECT_TRUE(test::remove_unix_link(folder / "Local" / "documents"));
    } else {
        EXPECT_FALSE(test::present(test::extended(folder)));
    }
}

// A session folder left from an earlier run goes at the next start; the tesvan-sessions parent
// stays.
TEST(Win32GameLaunch, LeftSessionFolderWithReadOnlyAndDeepFilesGoesAtTheNextStart) {
    test::ScratchFolder scratch;
    Platform t;
    t.temp = scratch.make_folder("temp");
    fs::path earlier = scratch.make_folder(t.temp / "tesvan-sessions" / "earlier");
    ASSERT_TRUE(test::make_file(earlier / "token.dat", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(test::make_deep_file(earlier, 300)) << "error " << ::GetLastError();
    remove_left_session_folders(t.platform);
    EXPECT_FALSE(test::present(test::extended(earlier)));
    EXPECT_TRUE(test::present(test::extended(earlier.parent_path())));
}

TEST(Win32GameLaunch, SessionFolderFailureIsTheSystemsError) {
    test::ScratchFolder scratch;
    Platform t;
    t.temp = scratch.make_folder("temp");
    // A plain file named tesvan-sessions makes creating the session folder fail.
    std::ofstream(t.temp / "tesvan-sessions") << "a file in the way";
    auto session = launch_game(t.platform, install_game(scratch), {}, std::nullopt, "s3", false);
    ASSERT_FALSE(session);
    // CreateDirectoryW's own code, not the C run time's errno.
    EXPECT_TRUE(session.error().chain().ends_with(" (os error 183)")) << session.error().chain();
}

// The snapshot must list this program by name. Creation times are gathered only for processes that
// can be opened. terminate_if_same_process acts only when the creation time matches, so a reused
// process id is left alone.
TEST(Win32Processes, SnapshotCreationTimeAndGuardedTermination) {
    test::ScratchFolder scratch;
    platform::ProcessServices& p = platform::system_processes();
    auto snapshot = process_snapshot(p);
    auto self = std::find_if(snapshot.begin(), snapshot.end(),
                             [](const ProcessEntry& e) { return e.pid == ::GetCurrentProcessId(); });
    ASSERT_NE(self, snapshot.end());
    EXPECT_EQ(lower(self->exe_name), "win32_tests.exe");

    auto child = p.start_child(test_game(), {"--no-window"}, scratch.path());
    ASSERT_TRUE(child) << child.error().text();
    p.close(child->thread);
    EXPECT_TRUE(collect_process_tree(::GetCurrentProcessId()).contains(child->pid));
    auto times = process_creation_times(p, {child->pid, 0});
    ASSERT_TRUE(times.contains(child->pid));
    EXPECT_EQ(times.size(), 1u) << "process 0 cannot be opened";
    EXPECT_EQ(p.creation_time(child->process).value_or(0), times[child->pid]);

    // One unit off the creation time must leave the child running, so the 300 ms wait times out.
    terminate_if_same_process(p, child->pid, times[child->pid] + 1);
    EXPECT_EQ(p.wait(child->process, 300), platform::WaitResult::timed_out) << "another creation time is left alone";
    terminate_if_same_process(p, child->pid, times[child->pid]);
    EXPECT_EQ(p.wait(child->process, 0), platform::WaitResult::signaled);
    EXPECT_EQ(p.exit_code(child->process).value_or(99), 0u);
    p.close(child->process);
}

// Each call on a window that is gone must fail quietly: no owner, no rect, not visible, and no
// move. Calls that need no window must still work, and the null driver's monitor reports 1024x768.
TEST(Win32Windows, CallsOnAWindowThatIsGone) {
    platform::WindowServices& w = platform::system_windows();
    platform::WindowHandle gone = 0x7FFF0;
    EXPECT_EQ(w.window_process_id(gone), 0u);
    EXPECT_FALSE(w.client_rect(gone));
    EXPECT_FALSE(w.is_window_visible(gone));
    // Cleared first so that the nonzero last error below can only come from set_window_long.
    w.set_last_error(0);
    EXPECT_EQ(w.set_window_long(gone, platform::kGwlStyle, 0), 0);
    EXPECT_NE(w.last_error().code, 0);
    EXPECT_FALSE(w.set_window_pos(gone, 0, 0, 100, 100, kResizeSwpFlags));
    EXPECT_FALSE(window_belongs_to_process(::GetCurrentProcessId(), gone));
    auto adjusted = w.adjust_window_rect({0, 0, 640, 360}, WS_OVERLAPPEDWINDOW, 0);
    ASSERT_TRUE(adjusted);
    EXPECT_GT(adjusted->width(), 640);
    auto monitor = w.monitor_from_window(gone, platform::kMonitorDefaultToNearest);
    ASSERT_NE(monitor, 0u);
    auto info = w.monitor_info(monitor);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->monitor, (platform::Rect{0, 0, 1024, 768}));
}

}  // namespace
}  // namespace tesvan::game
