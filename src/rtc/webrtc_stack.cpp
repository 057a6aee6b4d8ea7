/*
 * Runs the stack's one-time load on a detached thread and hands its outcome, through a Handover
 * that is never freed, to every coroutine that waits for it. The start is claimed once; waiting
 * starts it if needed and stops at a deadline.
 */
#include "rtc/webrtc_stack.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/system_error.h"
#include "rtc/peer.h"
#include "runtime/handover.h"

namespace tesvan::rtc {
namespace {

struct StackStart {
    std::atomic<bool> begun{false};
    runtime::Handover<Result<>> outcome;
};

// Never destroyed: its thread may still use it while the process exits.
StackStart& stack_start() {
    static StackStart* start = new StackStart();
    return *start;
}

}  // namespace

void start_webrtc_stack() {
    StackStart& start = stack_start();
    // The atomic exchange lets exactly one caller through, even when several race.
    if (start.begun.exchange(true)) return;
    try {
        std::thread([&start] { start.outcome.finish(load_webrtc_stack()); }).detach();
    } catch (const std::system_error& e) {
        // Without a thread, the outcome is still finished, so waiters get this error at once
        // rather than the timeout.
        start.outcome.finish(
            fail("Could not start the WebRTC stack", Error(platform::system_error_from_library(e.code()).text())));
    }
}

boost::asio::awaitable<Result<>> webrtc_stack_ready(std::chrono::seconds limit) {
    start_webrtc_stack();
    StackStart& start = stack_start();
    if (!co_await start.outcome.wait_until(runtime::Waker::Clock::now() + limit)) {
        co_return fail(fmt::format("The WebRTC stack was not ready within {} s", limit.count()));
    }
    co_return start.outcome.value();
}

bool webrtc_stack_starting() {
    StackStart& start = stack_start();
    return start.begun && !start.outcome.finished();
}

}  // namespace tesvan::rtc
