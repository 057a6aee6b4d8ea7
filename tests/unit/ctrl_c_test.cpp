#include "runtime/ctrl_c.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace tesvan::runtime {
namespace {

// Waits (bounded) until a Ctrl+C has gone through the watcher's thread.
bool wait_pressed(const CtrlCListener& listener) {
    for (int i = 0; i < 500 && !listener.pressed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return listener.pressed();
}

TEST(CtrlC, PressCaughtByOneWaitIsKeptForTheNext) {
    std::atomic<int> wakes = 0;
    {
        CtrlCListener first([&] { ++wakes; });
        EXPECT_FALSE(first.pressed());
        std::raise(SIGINT);
        ASSERT_TRUE(wait_pressed(first));
        EXPECT_EQ(wakes, 1);
        // The wait ends here without acting on the Ctrl+C, as a loop iteration that chose
        // another source would.
    }
    {
        CtrlCListener second([] {});
        EXPECT_TRUE(second.pressed()) << "the press was lost between two waits";
        take_ctrl_c();
        EXPECT_FALSE(second.pressed());
        // Two Ctrl+C before anyone looks count as one.
        deliver_ctrl_c();
        deliver_ctrl_c();
        take_ctrl_c();
        EXPECT_FALSE(second.pressed());
    }
}

TEST(CtrlCDeathTest, PressOutsideAnyWaitEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A shell starts its background jobs with Ctrl+C ignored; what is tested is our own handling.
    std::signal(SIGINT, SIG_DFL);
    // Before any wait, and after one: the default handling ends the process at once.
    EXPECT_EXIT(std::raise(SIGINT), ::testing::KilledBySignal(SIGINT), "");
    EXPECT_EXIT(
        {
            {
                CtrlCListener wait([] {});
            }
            std::raise(SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace tesvan::runtime
