#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "input/desktop.h"
#include "input/input_event.h"
#include "platform/window_handle.h"

namespace tesvan::input {

struct InputQueueState;
struct ScopedInputWorker;

// A sending end of a session's input queue. Copies may be handed to other threads (the data
// channel's callbacks, the relay task); a send never waits.
class InputSender {
public:
    InputSender() = default;
    // False when the event was dropped: the queue is full (256 waiting) or its thread is gone.
    bool try_send(InputEvent event) const;

private:
    friend class ScopedInput;
    explicit InputSender(std::shared_ptr<InputQueueState> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<InputQueueState> queue_;
};

// Starts a thread running `body`; none when the system refuses a thread.
using ThreadStarter = std::function<std::optional<std::thread>(std::function<void()> body)>;

// The input thread of one session, bound to the game's window-owner process and its window.
// Destroying it stops and joins the thread; everything held is released first.
class ScopedInput {
public:
    ScopedInput(ScopedInput&&) noexcept;
    ScopedInput& operator=(ScopedInput&&) noexcept;
    ~ScopedInput();

    InputSender sender() const;

private:
    friend ScopedInput start_scoped_input(std::uint32_t game_pid, platform::WindowHandle game_window,
                                          const Desktop& desktop, const ThreadStarter& start);
    ScopedInput() = default;
    void stop() noexcept;
    std::shared_ptr<InputQueueState> queue_;
    std::unique_ptr<ScopedInputWorker> worker_;
};

// Returns at once and never fails; when the thread cannot start, every send is dropped.
ScopedInput start_scoped_input(std::uint32_t game_pid, platform::WindowHandle game_window);

// The same over the given services; `start` (by default a named system thread) runs the thread.
ScopedInput start_scoped_input(std::uint32_t game_pid, platform::WindowHandle game_window, const Desktop& desktop,
                               const ThreadStarter& start = {});

}  // namespace tesvan::input
