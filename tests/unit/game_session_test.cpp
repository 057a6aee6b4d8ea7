/*
 * Tests that destroying a GameSession ends what it started, using FakeSystem's processes, windows,
 * jobs and clock. PersonalGame builds a session over a running game with a child and a grandchild,
 * and isolated_session builds one whose game sits in a job with a session folder. Each test
 * arranges these, ends the session by reset() or by scope, then reads back what FakeSystem
 * recorded: closed windows, terminations, job terminations, sleeps and open handles. The last test
 * checks window_belongs_to_process, the tree walk that decides which windows count as the game's.
 */
#include "game/game_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "game/process_tree.h"
#include "game_fakes.h"

namespace tesvan::game {
namespace {

using testing::FakeProcess;
using testing::FakeSystem;
using Terminations = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

constexpr std::uint32_t kGame = 100;

// A personal game (id 100, window 1) with a child 200 and a grandchild 300.
struct PersonalGame : FakeSystem {
    // Held in an optional so a test can end the session with reset() and then inspect what it did.
    std::optional<GameSession> session;
    PersonalGame() {
        processes.add(kGame, FakeProcess{1});
        // The third value is a creation time: 200 starts at 2000 and 300 at 3000, both later than
        // the game.
        processes.add(200, FakeProcess{kGame, "helper.exe", 2000});
        processes.add(300, FakeProcess{200, "crash.exe", 3000});
        windows.add(1, {kGame, 1280, 720});
        session.emplace(platform);
        session->pid = kGame;
        session->process = processes.make_handle(kGame);
        session->hwnd = 1;
        session->window_pid = kGame;
    }
};

// An isolated game (id 100) in its job, with its session folder at `dir`.
GameSession isolated_session(FakeSystem& t, const std::filesystem::path& dir) {
    auto job = t.processes.create_job();
    t.processes.add(kGame, FakeProcess{1});
    GameSession session(t.platform);
    session.job = *job;
    session.session_dir = dir;
    session.pid = kGame;
    session.process = t.processes.make_handle(kGame);
    // The game joins the job only after the session holds its handle; a refusal records a failure
    // in whichever test called this.
    EXPECT_TRUE(t.processes.assign_to_job(*job, session.process));
    return session;
}

// The close message alone ends the game, so 100 gets no termination while 200 and 300 get one
// each; sorting keeps the check independent of termination order.
TEST(StopGameSession, PersonalGameThatClosesIsNotTerminatedButItsTreeIs) {
    PersonalGame t;
    t.processes.processes[kGame].closes_on_wm_close = true;
    t.session.reset();
    EXPECT_EQ(t.windows.closed, std::vector<platform::WindowHandle>{1});
    auto terminated = t.processes.terminated;
    std::sort(terminated.begin(), terminated.end());
    EXPECT_EQ(terminated, (Terminations{{200, 0}, {300, 0}}));
    EXPECT_TRUE(t.processes.open_handles.empty());
}

TEST(StopGameSession, ProcessOlderThanTheGameIsNotItsChild) {
    PersonalGame t;
    // With the game's start at 1000, process 400 (created at 999) is older, so neither it nor its
    // child 500 is ended, although 400 names 100 as its parent.
    t.session->ctime = 1000;
    t.processes.processes[kGame].closes_on_wm_close = true;
    // Its parent id is the game's, but it was running before the game started.
    t.processes.add(400, FakeProcess{kGame, "unrelated.exe", 999});
    t.processes.add(500, FakeProcess{400, "its child.exe", 5000});
    t.session.reset();
    auto terminated = t.processes.terminated;
    std::sort(terminated.begin(), terminated.end());
    EXPECT_EQ(terminated, (Terminations{{200, 0}, {300, 0}}));
}

TEST(StopGameSession, TreeMemberWhoseIdWasReusedIsLeftAlone) {
    PersonalGame t;
    t.processes.processes[kGame].closes_on_wm_close = true;
    // Between the stop's snapshot and its terminations the helper ends and its id is given again.
    t.windows.on_close = [&] { t.processes.processes[200] = FakeProcess{1, "unrelated.exe", 9999}; };
    t.session.reset();
    EXPECT_EQ(t.processes.terminated, (Terminations{{300, 0}}));
    EXPECT_TRUE(t.processes.processes[200].running);
}

// Without closes_on_wm_close the game survives the close message, so it is terminated too, and
// after 200 and 300.
TEST(StopGameSession, GameThatIgnoresCloseIsTerminatedLast) {
    PersonalGame t;
    t.session.reset();
    auto terminated = t.processes.terminated;
    ASSERT_EQ(terminated.size(), 3u);
    EXPECT_EQ(terminated.back(), (std::pair<std::uint32_t, std::uint32_t>{kGame, 0}));
    EXPECT_TRUE(t.processes.open_handles.empty());
}

// Nothing is running, so no termination is recorded, yet every handle the session held still gets
// closed.
TEST(StopGameSession, GameThatHasAlreadyExitedIsNotTerminated) {
    PersonalGame t;
    t.processes.processes[kGame].running = false;
    t.processes.processes[200].running = false;
    t.processes.processes[300].running = false;
    t.session.reset();
    EXPECT_TRUE(t.processes.terminated.empty());
    EXPECT_TRUE(t.processes.open_handles.empty());
}

// Runs twice: when the recorded 4000 matches the owner's real creation time, 400 is terminated;
// with 4001 no termination of 400 is recorded.
TEST(StopGameSession, OwnerIsTerminatedOnlyWithItsRecordedCreationTime) {
    for (bool same : {true, false}) {
        PersonalGame t;
        t.processes.add(400, FakeProcess{1, "real.exe", 4000});
        t.session->window_pid = 400;
        t.session->owner = WindowOwnerProcess{t.processes.make_handle(400), true, same ? 4000u : 4001u};
        t.processes.processes[kGame].closes_on_wm_close = true;
        t.session.reset();
        bool owner_terminated =
            std::ranges::count(t.processes.terminated, std::pair<std::uint32_t, std::uint32_t>{400, 0});
        EXPECT_EQ(owner_terminated, same);
        EXPECT_TRUE(t.processes.open_handles.empty());
    }
}

// The folder holds a file, so the last check shows it is removed together with its contents.
TEST(StopGameSession, IsolatedGameEndsWithItsJobAndFolder) {
    FakeSystem t;
    auto dir = std::filesystem::temp_directory_path() / ("tesvan-stop-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "Temp");
    std::ofstream(dir / "Temp" / "save.dat") << "x";
    {
        GameSession session = isolated_session(t, dir);
        session.hwnd = 1;
        GameSession moved = std::move(session);  // the moved-from value stops nothing
    }
    // Only the moved-to session stops the game, so the job is terminated exactly once; hwnd is
    // set, but an isolated game gets neither a close message nor per-process terminations.
    EXPECT_EQ(t.processes.job_terminations, std::vector<std::uint32_t>{kGame});
    EXPECT_TRUE(t.windows.closed.empty()) << "no window message for an isolated game";
    EXPECT_TRUE(t.processes.terminated.empty());
    EXPECT_TRUE(t.processes.open_handles.empty());
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(StopGameSession, IsolatedFolderIsRemovedOnceTheJobIsEmptyOrAfterTheBound) {
    // lingers is how many job queries pass before the job reports empty: with 3 the folder goes
    // right after the third query, with 1000 the wait gives up once the summed sleeps reach 3000
    // to 3100 ms.
    for (int lingers : {3, 1000}) {
        FakeSystem t;
        auto dir = std::filesystem::temp_directory_path() / ("tesvan-job-wait-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "Temp");
        std::vector<bool> folder_there;
        t.processes.on_job_query = [&] { folder_there.push_back(std::filesystem::exists(dir)); };
        t.processes.job_end_after_queries = lingers;
        // The returned session is a temporary, so it is destroyed at the end of this statement and
        // the stop runs here.
        isolated_session(t, dir);
        EXPECT_FALSE(std::filesystem::exists(dir));
        EXPECT_TRUE(std::ranges::all_of(folder_there, [](bool b) { return b; })) << "removed only after the wait";
        std::chrono::milliseconds slept{};
        for (auto d : t.clock.sleeps) slept += d;
        if (lingers == 3) {
            EXPECT_EQ(folder_there.size(), 3u) << "asked until the job is empty";
        } else {
            EXPECT_GE(slept, std::chrono::milliseconds(3000));
            EXPECT_LT(slept, std::chrono::milliseconds(3100)) << "a bounded wait";
        }
        EXPECT_TRUE(t.processes.open_handles.empty());
    }
}

TEST(WindowBelongsToProcess, FollowsTheTreeOfOneFreshSnapshot) {
    FakeSystem t;
    t.processes.add(kGame, FakeProcess{1});
    t.processes.add(200, FakeProcess{kGame});
    t.processes.add(300, FakeProcess{200});
    // Handles follow z_order, giving 1 to the game, 2 to 200, 3 to 300 and 4 to the game again,
    // which is then marked destroyed.
    for (std::uint32_t pid : {kGame, 200u, 300u, kGame}) t.windows.add(t.windows.z_order.size() + 1, {pid});
    t.windows.windows[4].destroyed = true;
    // A process that was running before the game and names the game's id as its parent (the id was reused).
    t.processes.add(400, FakeProcess{kGame, "older.exe", 500});
    t.windows.add(5, {400});
    auto belongs = [&](platform::WindowHandle w) {
        // 1000 is the time the game's tree is judged against; process 400, created at 500, is
        // older and so outside it.
        return window_belongs_to_process(t.processes, t.windows, kGame, w, 1000);
    };
    EXPECT_FALSE(belongs(5)) << "created before the game";
    EXPECT_TRUE(belongs(1));
    EXPECT_TRUE(belongs(3));
    EXPECT_FALSE(belongs(4)) << "destroyed";
    // Each call takes a new snapshot, so running flags changed between calls are seen: an exited
    // root still anchors its direct child, but an exited 200 cuts off 300.
    t.processes.processes[kGame].running = false;
    EXPECT_TRUE(belongs(2)) << "the child still names the exited root as its parent";
    t.processes.processes[200].running = false;
    EXPECT_FALSE(belongs(3)) << "the grandchild's parent has exited";
}

}  // namespace
}  // namespace tesvan::game
