/*
 * Tests wait_for_game_window, which polls the window list until the game shows a window worth
 * streaming, stores it in the GameSession and prepares it as a bordered window at a capture size,
 * along with the helpers it relies on. Launched gives each test a running game 100 with a session,
 * and wait() calls the function with a 30 second limit, an optional process name and creation
 * times taken before launch. Results are read from the session's hwnd, window_pid and owner and
 * from the recorded positions, sleeps, warnings and calls a busy window received.
 */
#include "game/game_window.h"

#include <gtest/gtest.h>

#include "game_fakes.h"

namespace tesvan::game {
namespace {

using testing::FakeProcess;
using testing::FakeSystem;
using testing::FakeWindow;

constexpr std::uint32_t kGame = 100;

// A running launched game with id 100 and a session over it.
struct Launched : FakeSystem {
    // Built on FakeSystem's platform, so its calls reach the processes and windows each test
    // arranges.
    GameSession session{platform};
    Launched() {
        processes.add(kGame, FakeProcess{1});
        session.pid = kGame;
        session.process = processes.make_handle(kGame);
    }
    // Without a process name only the game's own windows count; with one, windows of processes of
    // that name started since the before times count.
    Result<> wait(std::optional<std::string> window_process = std::nullopt, CreationTimes before = {}) {
        return wait_for_game_window(session, 30, window_process, before);
    }
};

// A window qualifies only at 320x200 or more, visible, not minimised and without an owner; among
// those the largest area wins and a tie keeps the one nearer the top.
TEST(WaitForGameWindow, ChoosesTheLargestQualifyingWindowEarliestFirst) {
    const struct {
        const char* name;
        std::vector<FakeWindow> windows;  // topmost first, handles 1, 2, ...
        platform::WindowHandle expected;
    } cases[] = {
        {"equal areas: the topmost", {{kGame, 640, 480}, {kGame, 640, 480}}, 1},
        {"a larger one later replaces it", {{kGame, 640, 480}, {kGame, 1024, 768}}, 2},
        {"320x200 is just enough", {{kGame, 319, 200}, {kGame, 320, 200}}, 2},
        {"minimised, hidden and owned windows never count",
         {{kGame, 0, 0}, {kGame, 1000, 1000, false}, {kGame, 1000, 1000, true, 9}, {kGame, 400, 300}},
         4},
        {"a window of another process is not the game's", {{555, 1000, 1000}, {kGame, 400, 300}}, 2},
    };
    for (const auto& c : cases) {
        Launched t;
        t.processes.add(555, FakeProcess{1});
        for (std::size_t i = 0; i < c.windows.size(); ++i) t.windows.add(i + 1, c.windows[i]);
        ASSERT_TRUE(t.wait()) << c.name;
        EXPECT_EQ(t.session.hwnd, c.expected) << c.name;
        EXPECT_EQ(t.session.window_pid, kGame) << c.name;
        EXPECT_FALSE(t.session.owner) << c.name;
    }
}

// With no window appearing, each pass sleeps 200 ms, and 150 passes fill the 30 seconds; when the
// game stops during the first sleep the next pass reports it at once.
TEST(WaitForGameWindow, PollsUntilTheDeadlineOrTheGameEnds) {
    Launched never;
    auto waited = never.wait();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().chain(), "No visible game window appeared within 30 seconds");
    EXPECT_EQ(never.clock.sleeps.size(), 150u) << "one 200 ms sleep per pass";

    Launched launcher;
    auto named = launcher.wait("Game.exe");
    EXPECT_EQ(named.error().chain(),
              "No new visible window from Game.exe appeared within 30 seconds. If the launcher opened and is waiting "
              "for a Play click, this host cannot stream that launcher step yet.");

    Launched exits;
    exits.clock.on_sleep = [&](auto) { exits.processes.processes[kGame].running = false; };
    auto ended = exits.wait();
    EXPECT_EQ(ended.error().chain(), "Game exited before opening a window");
    EXPECT_EQ(exits.clock.sleeps.size(), 1u) << "at once, not at the deadline";
}

// 200 is the game's child, so its window is accepted, window_pid becomes 200, the owner keeps its
// handle and creation time 4242, and watched_process returns that handle.
TEST(WaitForGameWindow, WindowOfAChildIsTrackedThroughItsOwnerProcess) {
    Launched t;
    t.processes.add(200, FakeProcess{kGame, "child.exe", 4242});
    t.windows.add(1, {200, 800, 600});
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.session.window_pid, 200u);
    ASSERT_TRUE(t.session.owner);
    EXPECT_TRUE(t.session.owner->ctime_known);
    EXPECT_EQ(t.session.owner->ctime, 4242u);
    EXPECT_EQ(watched_process(t.session), t.session.owner->handle);

    Launched hidden;
    // The last field makes 200 impossible to open, so hwnd is already set to window 1 when the
    // wait fails with the open error.
    hidden.processes.add(200, FakeProcess{kGame, "child.exe", 1, true, 0, false});
    hidden.windows.add(1, {200, 800, 600});
    // Not openable: seen in the snapshot, but the owner cannot be tracked.
    auto waited = hidden.wait();
    EXPECT_EQ(waited.error().chain(),
              "Could not track game window process 200: The parameter is incorrect. (os error 87)");
    EXPECT_EQ(hidden.session.hwnd, 1u);
}

TEST(WaitForGameWindow, WindowProcessCountsOnlyProcessesNewSinceTheLaunch) {
    Launched t;
    t.processes.add(300, FakeProcess{1, "REAL.exe", 10});  // ran before, unchanged
    t.processes.add(301, FakeProcess{1, "real.exe", 20});  // its id was reused since
    t.processes.add(302, FakeProcess{1, "real.exe.old", 30});
    t.windows.add(1, {300, 1920, 1080});
    t.windows.add(2, {302, 1920, 1080});
    t.windows.add(3, {301, 640, 480});
    // 300 keeps time 10, so it ran before launch; 301 had 15 and now 20, so its id was given to a
    // new process; 302's name only starts with real.exe. Only 301 counts, so its smaller window 3
    // beats two larger ones.
    CreationTimes before{{300, 10}, {301, 15}};
    ASSERT_TRUE(t.wait("real.exe", before));
    EXPECT_EQ(t.session.hwnd, 3u);

    // Names match regardless of case and map to current creation times; 303, absent from before,
    // is new as well.
    EXPECT_EQ(matching_processes(t.processes, t.processes.snapshot(), "Real.EXE"),
              (CreationTimes{{300, 10}, {301, 20}}));
    EXPECT_EQ(new_process_candidates({{300, 10}, {301, 20}, {303, 5}}, before), (ProcessIdSet{301, 303}));
}

// Expectations: for 639x2000 the width is 638 and 638*9/16 = 358.875 gives height 358; for
// 1000x300 the height limits, 300*16/9 = 533.3 gives width 532 and 532*9/16 = 299.25 gives even
// height 298. A 1x1 monitor still expects 2x2.
TEST(CaptureSize, FirstListedSizeThatFitsElseTheLargestEven16By9) {
    const struct {
        Size monitor, expected;
    } cases[] = {
        {{1366, 768}, {1280, 720}}, {{2560, 1080}, {1920, 1080}}, {{1600, 1200}, {1600, 900}}, {{800, 600}, {640, 360}},
        {{600, 400}, {600, 336}},   {{639, 2000}, {638, 358}},    {{1000, 300}, {532, 298}},   {{1, 1}, {2, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture_size_for_monitor(c.monitor), c.expected) << c.monitor.width << "x" << c.monitor.height;
    }
}

TEST(PrepareWindow, BorderedCaptureSizeCentredOnTheMonitor) {
    Launched t;
    t.windows.monitor = platform::Rect{100, 50, 1466, 818};  // 1366x768 at (100, 50)
    t.windows.add(1, {kGame, 800, 600});
    ASSERT_TRUE(t.wait());
    const FakeWindow& w = t.windows.windows[1];
    EXPECT_EQ(Size(w.width, w.height), Size(1280, 720));
    // Outer 1296x759: centred, truncated toward zero.
    EXPECT_EQ(t.windows.positions.front(), (platform::Rect{100 + 35, 50 + 4, 1296, 759}));
    EXPECT_EQ(static_cast<std::uint32_t>(w.style), 0x90000000u - 0x80000000u + 0xCF0000u) << "popup cleared";
    EXPECT_EQ(t.warnings, std::vector<std::string>{"Game window prepared as a bordered 1280x720 client"});
    EXPECT_EQ(t.clock.sleeps, std::vector<std::chrono::milliseconds>{kResizeSettleMs});

    Launched unknown;
    // With no monitor rectangle the client becomes 1920x1080, and 1936x1119 is that plus the same
    // 16 and 39 of frame.
    unknown.windows.monitor.reset();
    unknown.windows.add(1, {kGame, 800, 600});
    ASSERT_TRUE(unknown.wait());
    EXPECT_EQ(unknown.windows.positions.front(), (platform::Rect{50, 60, 1936, 1119})) << "kept where it was";
}

TEST(PrepareWindow, ResistingAndChangingWindows) {
    Launched resists;
    // The last field keeps the window reporting 800x600 whatever size is set, so every attempt
    // fails and only the last failure becomes the warning.
    resists.windows.add(1, {kGame, 800, 600, true, 0, true});
    ASSERT_TRUE(resists.wait()) << "a window that cannot be prepared is streamed as it is";
    EXPECT_EQ(resists.warnings, std::vector<std::string>{"Could not set game to a bordered capture resolution: Game "
                                                         "window accepted 1920x1080 but reports 800x600"});
    EXPECT_EQ(resists.windows.positions.size(), 9u) << "three attempts with two corrections each";
    EXPECT_EQ(resists.clock.sleeps, (std::vector<std::chrono::milliseconds>{kResizeRetryMs, kResizeRetryMs}));

    Launched changes;
    changes.windows.add(1, {kGame, 800, 600});
    // The window reverts once after preparation, costing a settle pause, a retry pause and a
    // second positioning, yet only one success message is given.
    changes.windows.windows[1].changes_back_once = true;
    ASSERT_TRUE(changes.wait());
    EXPECT_EQ(changes.clock.sleeps, (std::vector<std::chrono::milliseconds>{kResizeSettleMs, kResizeRetryMs}));
    EXPECT_EQ(changes.windows.positions.size(), 2u) << "prepared again after the change";
    EXPECT_EQ(changes.warnings, std::vector<std::string>{"Game window prepared as a bordered 1920x1080 client"});

    Launched refused;
    refused.windows.fail_set_style_with = 5;
    refused.windows.add(1, {kGame, 800, 600});
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(refused.warnings,
              std::vector<std::string>{"Could not set game to a bordered capture resolution: Could "
                                       "not apply the standard window border: fake error (os error 5)"});
}

// answers gives the window's replies in turn, false meaning no answer; waiting_calls names each
// call it received. In both cases exactly two retry pauses and no settle pause are recorded.
TEST(PrepareWindow, AWindowThatDoesNotAnswerIsNotWaitedFor) {
    using Calls = std::vector<std::string>;
    using Sleeps = std::vector<std::chrono::milliseconds>;
    const struct {
        std::deque<bool> answers;
        Calls calls;
        std::vector<std::string> warnings;
        bool resized;
    } cases[] = {
        // Busy through two attempts, then prepared at once on the third (no settle pause after it).
        {{false, false},
         {"no answer", "no answer", "ask", "style", "ask", "pos"},
         {"Game window prepared as a bordered 1920x1080 client"},
         true},
        // Stops answering after its style was set: no size was verified, so nothing is said.
        {{true, false, false, false}, {"ask", "style", "no answer", "no answer", "no answer"}, {}, false},
    };
    for (const auto& c : cases) {
        Launched t;
        t.windows.add(1, {kGame, 800, 600});
        t.windows.windows[1].answers = c.answers;
        ASSERT_TRUE(t.wait()) << "a window that does not answer is streamed as it is";
        EXPECT_EQ(t.windows.waiting_calls, c.calls);
        EXPECT_EQ(t.warnings, c.warnings);
        EXPECT_EQ(t.clock.sleeps, (Sleeps{kResizeRetryMs, kResizeRetryMs}));
        const FakeWindow& w = t.windows.windows[1];
        EXPECT_EQ(Size(w.width, w.height), c.resized ? Size(1920, 1080) : Size(800, 600));
    }
}

// Window 1 has no title and reads as empty; window 2's lone 0xD800 becomes the UTF-8 replacement
// bytes EF BF BD. Handle 3 does not exist, so its client size is nullopt.
TEST(WindowTitle, DecodesWithReplacement) {
    Launched t;
    t.windows.add(1, {kGame, 800, 600});
    t.windows.add(2, {kGame, 800, 600});
    t.windows.windows[2].title = std::u16string(u"Spiel ") + char16_t(0xD800) + u"x";
    t.session.hwnd = 1;
    EXPECT_EQ(window_title(t.session), "");
    t.session.hwnd = 2;
    EXPECT_EQ(window_title(t.session), "Spiel \xEF\xBF\xBDx");
    EXPECT_EQ(window_client_size(t.session), std::pair(800, 600));
    t.session.hwnd = 3;
    EXPECT_EQ(window_client_size(t.session), std::nullopt);
}

}  // namespace
}  // namespace tesvan::game
