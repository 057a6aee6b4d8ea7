/*
 * Tests start_scoped_input, which owns a thread started through a ThreadStarter and an InputSender
 * queue of at most 256 events. The thread applies keys, mouse moves and buttons, and gamepad
 * reports to a FakeDesktop and a FakePadBus, which record each call as text. Events are applied
 * only while the game window is in front and still belongs to the game's PID. The thread tries to
 * bring the window back to the front otherwise. When the thread ends it releases held keys and
 * buttons and brings the pad to neutral before unplugging it. Tests check the recorded calls,
 * focus calls, pad codes and the pause and resume lines on stderr.
 */
#include "input/scoped_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_desktop.h"
#include "input/focus.h"

namespace tesvan::input {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::FakePadBus;
using Focus = FakeDesktop::Focus;
using Records = std::vector<std::string>;

constexpr platform::WindowHandle kGame = 1;
constexpr platform::WindowHandle kOther = 2;
constexpr std::uint32_t kGamePid = 500;

// PIDs 600 and 500 are the ones the fixture gives kOther and kGame.
const std::string kPaused = "Remote input paused: foreground PID 600, game PID 500\n";
const std::string kResumed = "Remote input resumed: game window is foreground\n";

// Polls `condition` every 2 ms and gives up once `limit` has passed, by default three seconds.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 3s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

Key key(const char* code, bool down) { return Key{code, down}; }
// Builds a Mouse with the two trailing members left value-initialised.
Mouse mouse(double dx, double dy, std::uint8_t buttons = 0) { return Mouse{dx, dy, buttons, {}, {}}; }

class ScopedInputTest : public ::testing::Test {
protected:
    // The game window belongs to PID 500 and is in front at the start. The other window belongs to
    // PID 600.
    ScopedInputTest() {
        fake.window_pids = {{kGame, kGamePid}, {kOther, 600}};
        fake.client_sizes[kGame] = {800, 600};
        fake.client_origins[kGame] = {0, 0};
        fake.foreground = kGame;
        ::testing::internal::CaptureStderr();
        // Records that a capture is open, so the destructor ends only a capture that stderr_text
        // has not already ended.
        capturing = true;
    }
    ~ScopedInputTest() override {
        if (capturing) ::testing::internal::GetCapturedStderr();
    }

    std::string stderr_text() {
        capturing = false;
        return ::testing::internal::GetCapturedStderr();
    }

    // An empty starter is passed on as it is; tests pass their own to hold back or refuse the
    // thread.
    ScopedInput start(const ThreadStarter& starter = {}) {
        return start_scoped_input(kGamePid, kGame, fake.desktop(bus), starter);
    }

    FakeDesktop fake;
    FakePadBus bus;
    bool capturing = false;
};

TEST_F(ScopedInputTest, AppliesEventsInOrderAndReleasesAtTheEnd) {
    {
        ScopedInput input = start();
        InputSender sender = input.sender();
        // KeyW shows in the records as "key 0x57" and KeyA as "key 0x41".
        EXPECT_TRUE(sender.try_send(key("KeyW", true)));
        EXPECT_TRUE(sender.try_send(mouse(3, 4, 1)));
        EXPECT_TRUE(sender.try_send(key("KeyA", true)));
        EXPECT_TRUE(sender.try_send(Gamepad{{0.5}, {}}));
        // Four records cover the three key and mouse events, because the mouse event yields both a
        // move and a button press; the gamepad event records only on the bus.
        ASSERT_TRUE(eventually([&] { return fake.record_count() == 4; }));
    }
    // After the scope ends, the release records follow: KeyA up, then KeyW up, then the left
    // button up.
    EXPECT_EQ(fake.take(), (Records{"key 0x57 down", "move 3 4", "left down", "key 0x41 down", "key 0x41 up",
                                    "key 0x57 up", "left up"}));
    EXPECT_EQ(stderr_text(), "");
    // Plugged, made ready, one report, the neutral report at the end, then unplugged.
    EXPECT_EQ(bus.codes, (std::vector<std::uint32_t>{0x2AA004, 0x2AA010, 0x2AA808, 0x2AA808, 0x2AA008}));
    // The last report is the neutral one, and every bus handle was closed.
    EXPECT_EQ(bus.reports.back(), gamepad::XusbReport{});
    EXPECT_EQ(bus.open_handles, 0);
}

TEST_F(ScopedInputTest, AFailureThatEndsTheThreadStillReleasesWhatItHolds) {
    // The fake throws when it is asked to record this move.
    fake.throws_on = "move 9 0";
    ScopedInput input = start();
    InputSender sender = input.sender();
    ASSERT_TRUE(sender.try_send(key("KeyW", true)));
    ASSERT_TRUE(sender.try_send(mouse(3, 4, 1)));
    ASSERT_TRUE(sender.try_send(mouse(9, 0, 1)));
    // The failure ends the thread, and with it the receiving end of the queue.
    ASSERT_TRUE(eventually([&] { return !sender.try_send(mouse(1, 0)); }));
    // The keys held when the failure came are still released, and the move that threw is not
    // recorded.
    EXPECT_EQ(fake.take(), (Records{"key 0x57 down", "move 3 4", "left down", "key 0x57 up", "left up"}));
    // The pad is brought to neutral and unplugged too.
    EXPECT_EQ(bus.codes, (std::vector<std::uint32_t>{0x2AA004, 0x2AA010, 0x2AA808, 0x2AA008}));
    EXPECT_EQ(bus.reports.back(), gamepad::XusbReport{});
}

TEST_F(ScopedInputTest, TheQueueHoldsAtMost256) {
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    // Starts the real thread but keeps its body waiting on the gate, so nothing leaves the queue
    // until the test opens it.
    ThreadStarter held = [gate](std::function<void()> body) -> std::optional<std::thread> {
        return std::thread([gate, body = std::move(body)] {
            gate.wait();
            body();
        });
    };
    ScopedInput input = start(held);
    InputSender sender = input.sender();
    // 256 events fill the queue while the thread is held, and the 257th is refused.
    for (int i = 1; i <= 256; ++i) ASSERT_TRUE(sender.try_send(mouse(double(i), 0))) << i;
    EXPECT_FALSE(sender.try_send(mouse(999, 0)));
    go.set_value();
    ASSERT_TRUE(eventually([&] { return fake.record_count() == 256; }));
    Records records = fake.take();
    // All 256 come out in the order they were sent.
    for (int i = 1; i <= 256; ++i) EXPECT_EQ(records[i - 1], fmt::format("move {} 0", i));
    // Once drained, the queue takes events again.
    EXPECT_TRUE(sender.try_send(mouse(1, 0)));
}

TEST_F(ScopedInputTest, ATreadThatCannotStartDropsEverything) {
    auto started = std::chrono::steady_clock::now();
    {
        // A starter that returns no thread: the sender then refuses everything, just as a
        // default-constructed one does.
        ScopedInput input = start([](std::function<void()>) { return std::optional<std::thread>(); });
        EXPECT_FALSE(input.sender().try_send(key("KeyW", true)));
        EXPECT_FALSE(InputSender().try_send(key("KeyW", true)));
    }
    // Ending a ScopedInput whose thread never started must not wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(fake.take(), Records{});
    // With no thread the pad is never plugged, so no code reaches the bus.
    EXPECT_TRUE(bus.codes.empty());
}

TEST_F(ScopedInputTest, QueuedEventsAreNotAppliedAfterTheStop) {
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    ThreadStarter held = [gate](std::function<void()> body) -> std::optional<std::thread> {
        return std::thread([gate, body = std::move(body)] {
            gate.wait();
            body();
        });
    };
    std::thread opener;
    InputSender sender;
    {
        ScopedInput input = start(held);
        sender = input.sender();
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(sender.try_send(key("KeyW", true)));
        // Opens the gate 300 ms later from another thread. The scope is already ending by then, so
        // the body starts only after the stop was asked for.
        opener = std::thread([&] {
            std::this_thread::sleep_for(300ms);
            go.set_value();
        });
    }
    opener.join();
    // None of the ten queued presses is applied.
    EXPECT_EQ(fake.take(), Records{});
    EXPECT_FALSE(sender.try_send(key("KeyW", true)));  // the thread has ended
}

TEST_F(ScopedInputTest, AnotherWindowInFrontPausesOnceAndReleasesStill) {
    ScopedInput input = start();
    InputSender sender = input.sender();
    ASSERT_TRUE(sender.try_send(key("KeyW", true)));
    ASSERT_TRUE(eventually([&] { return fake.record_count() == 1; }));
    // Clears the focus calls made so far.
    fake.take_focus();

    // The other window keeps the foreground: the held key goes up in the next loop iteration without
    // any event.
    fake.set_foreground(kOther, Focus::Never);
    // The second record is the release of KeyW, made by the thread itself.
    ASSERT_TRUE(eventually([&] { return fake.record_count() == 2; }));
    sender.try_send(key("KeyD", true));
    sender.try_send(key("KeyD", true));
    sender.try_send(mouse(0, 0, 1));
    sender.try_send(key("KeyW", false));
    // Each of them brings a forced refocus with its Alt tap, and is dropped.
    ASSERT_TRUE(eventually([&] { return fake.record_count() == 6; }));
    // Input comes back: the resumed line once; the key release of the player still goes out.
    fake.set_foreground(kGame, Focus::Always);
    // The player's release is applied although the key is already up, so KeyW up appears twice.
    ASSERT_TRUE(sender.try_send(key("KeyW", false)));
    ASSERT_TRUE(eventually([&] { return fake.record_count() == 7; }));
    Records records = fake.take();
    // Drops the tap records made by the forced refocus, leaving only the key records.
    std::erase(records, "vk 0x12 down + vk 0x12 up");
    EXPECT_EQ(records, (Records{"key 0x57 down", "key 0x57 up", "key 0x57 up"}));
    // One pause line for the whole time in the background and one resume line.
    EXPECT_EQ(stderr_text(), kPaused + kResumed);
}

TEST_F(ScopedInputTest, ForcedRefocusTapsAltAndThenApplies) {
    // The fake gives the game the foreground only after the tap.
    fake.set_foreground(kOther, Focus::AfterAltTap);
    ScopedInput input = start();
    // Without events: unforced attempts at once (at the start and in the first loop iteration),
    // without the Alt tap, and no other within a second.
    const Records attempt = {"set 1", "attach 7 1002", "set 1", "detach 7 1002", "switch 1"};
    Records focus;
    ASSERT_TRUE(eventually([&] {
        for (auto& call : fake.take_focus()) focus.push_back(call);
        return focus.size() >= 2 * attempt.size();
    }));
    std::this_thread::sleep_for(300ms);
    for (auto& call : fake.take_focus()) focus.push_back(call);
    Records twice = attempt;
    twice.insert(twice.end(), attempt.begin(), attempt.end());
    // Exactly the two attempts, in order.
    EXPECT_EQ(focus, twice);
    EXPECT_EQ(fake.take(), Records{});

    ASSERT_TRUE(input.sender().try_send(key("KeyQ", true)));
    ASSERT_TRUE(eventually([&] { return fake.record_count() == 2; }));
    // With an event waiting the refocus is forced: the tap comes first, then the key is applied.
    EXPECT_EQ(fake.take(), (Records{"vk 0x12 down + vk 0x12 up", "key 0x51 down"}));
    // One more unforced attempt, then a final "set 1", which brings the window to the front.
    EXPECT_EQ(fake.take_focus(), (Records{"set 1", "attach 7 1002", "set 1", "detach 7 1002", "switch 1", "set 1"}));
    // No pause line, since the game got the foreground back when the event was applied.
    EXPECT_EQ(stderr_text(), "");
}

TEST_F(ScopedInputTest, RefocusRestoresAMinimisedGameAndStopsWithoutAForegroundWindow) {
    fake.iconic = {kGame};
    // Window 0 stands for no foreground window, and Never keeps it so.
    fake.set_foreground(0, Focus::Never);
    Records focus;
    {
        // The attempts find a minimised game: it is restored once ("show 1 9"), then set twice.
        ScopedInput input = start();
        ASSERT_TRUE(eventually([&] {
            for (auto& call : fake.take_focus()) focus.push_back(call);
            return focus.size() >= 3;
        }));
    }
    for (auto& call : fake.take_focus()) focus.push_back(call);
    // The attempt at the start and the one of the first loop iteration, which finds `last_focus`
    // long past.
    EXPECT_EQ(focus, (Records{"show 1 9", "set 1", "set 1"}));

    // With another window in front that gives way, one restore and one set are enough.
    fake.iconic = {kGame};
    fake.set_foreground(kOther, Focus::Always);
    {
        ScopedInput input = start();
        ASSERT_TRUE(eventually([&] { return fake.foreground_window() == kGame; }));
    }
    EXPECT_EQ(fake.take_focus(), (Records{"show 1 9", "set 1"}));
}

TEST_F(ScopedInputTest, OwnershipIsAskedAtMostEvery50MsAndATakeOverIsStillSeen) {
    auto started = std::chrono::steady_clock::now();
    ScopedInput input = start();
    InputSender sender = input.sender();
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 256; ++i) ASSERT_TRUE(sender.try_send(mouse(1, 0)));
        ASSERT_TRUE(eventually([&] { return fake.record_count() == 256; }));
        fake.take();
    }
    // Each check is followed by 50 ms without one, however the 1,024 events fell into loop
    // iterations.
    auto elapsed = std::chrono::steady_clock::now() - started;
    // A whole number of 50 ms periods: 230 ms elapsed allows at most 1 + 4 = 5 checks.
    EXPECT_LE(fake.ownership_check_count(), 1 + elapsed / 50ms);

    // The window now belongs to another process: the next check finds it, and the thread idles from
    // then on.
    int before = fake.set_window_is_games(false);
    ASSERT_TRUE(eventually([&] { return fake.ownership_check_count() > before; }));
    // These may be refused while the queue is full; the thread keeps draining without applying.
    for (int i = 0; i < 256; ++i) sender.try_send(mouse(1, 0));
    EXPECT_TRUE(eventually([&] { return sender.try_send(mouse(1, 0)); }));
    // Checks go on while idling.
    EXPECT_TRUE(eventually([&] { return fake.ownership_check_count() > before + 2; }));
    EXPECT_EQ(fake.take(), Records{});
    EXPECT_EQ(stderr_text(), "");
}

TEST_F(ScopedInputTest, AWindowThatIsNoLongerTheGamesIdles) {
    // The window belongs to another process from the start.
    fake.set_window_is_games(false);
    {
        ScopedInput input = start();
        InputSender sender = input.sender();
        int accepted = 0;
        while (accepted < 10000 && sender.try_send(key("KeyW", true))) ++accepted;
        // At least the queue's 256 are accepted, and more if the thread drains meanwhile.
        EXPECT_GE(accepted, 256);
        // The queue is drained in every loop iteration, so it takes events again.
        EXPECT_TRUE(eventually([&] { return sender.try_send(key("KeyW", true)); }));
    }
    EXPECT_EQ(fake.take(), Records{});
    EXPECT_EQ(stderr_text(), "");
}

}  // namespace
}  // namespace tesvan::input
