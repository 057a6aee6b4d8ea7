#pragma once

// The tests of runtime::Handover, run on every system: a test file of each includes this.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/handover.h"

namespace tesvan::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Waited {
    bool finished = false;
    std::string value;
    Waker::Clock::duration took{};
};

// Runs one wait per deadline on one executor, side by side, and `then` once all of them wait; tells
// how each ended.
std::vector<Waited> wait_for(
    Handover<std::string>& handover, std::vector<Waker::Clock::duration> limits, std::function<void()> then = [] {}) {
    asio::io_context io;
    std::vector<Waited> results(limits.size());
    for (std::size_t i = 0; i < limits.size(); ++i) {
        auto wait = [&handover, &result = results[i], limit = limits[i]]() -> asio::awaitable<void> {
            auto begun = Waker::Clock::now();
            result.finished = co_await handover.wait_until(begun + limit);
            result.took = Waker::Clock::now() - begun;
            if (result.finished) result.value = handover.value();
        };
        asio::co_spawn(io, wait, asio::detached);
    }
    asio::post(io, then);
    io.run();
    return results;
}

TEST(Handover, AValueGivenBeforeTheWaitIsThereAtOnceAndOnlyTheFirstCounts) {
    Handover<std::string> handover;
    handover.finish("ready");
    handover.finish("later");
    auto waited = wait_for(handover, {0s});
    EXPECT_TRUE(waited[0].finished);
    EXPECT_EQ(waited[0].value, "ready");
}

TEST(Handover, AValueFromAnotherThreadWakesEveryWaiter) {
    Handover<std::string> handover;
    std::thread giver;
    // Waits that ran to their deadline would have taken two minutes.
    auto waited = wait_for(handover, {120s, 121s}, [&] {
        giver = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            handover.finish("ready");
        });
    });
    giver.join();
    for (const Waited& w : waited) {
        EXPECT_TRUE(w.finished);
        EXPECT_EQ(w.value, "ready");
        EXPECT_LT(w.took, 60s);
    }
}

TEST(Handover, TheDeadlineEndsAWaitAndALaterWaitStillGetsTheValue) {
    Handover<std::string> handover;
    auto waited = wait_for(handover, {100ms});
    EXPECT_FALSE(waited[0].finished);
    EXPECT_GE(waited[0].took, 100ms);
    EXPECT_FALSE(handover.finished());
    handover.finish("ready");
    waited = wait_for(handover, {120s});
    EXPECT_TRUE(waited[0].finished);
    EXPECT_EQ(handover.take(), "ready");
}

}  // namespace
}  // namespace tesvan::runtime
