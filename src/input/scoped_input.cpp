#include "input/scoped_input.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "input/focus.h"
#include "input/input_injector.h"
#include "platform/console.h"
#include "platform/thread_name.h"

namespace tesvan::input {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One entry of the queue: an event, or none for the shutdown marker.
using InputCommand = std::optional<InputEvent>;

struct InputQueueState {
    static constexpr std::size_t kCapacity = 256;

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<InputCommand> items;
    bool receiver_gone = false;

    bool try_send(InputCommand command) {
        {
            std::lock_guard lock(mutex);
            if (receiver_gone || items.size() >= kCapacity) return false;
            items.push_back(std::move(command));
        }
        ready.notify_one();
        return true;
    }

    // Called by the receiver when it ends: later sends are dropped at once.
    void close_receiver() {
        std::deque<InputCommand> dropped;
        std::lock_guard lock(mutex);
        receiver_gone = true;
        dropped.swap(items);
    }
};

struct ScopedInputWorker {
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::thread thread;
};

namespace {

// The receiving end, held by the input thread alone.
class InputReceiver {
public:
    explicit InputReceiver(std::shared_ptr<InputQueueState> queue) : queue_(std::move(queue)) {}
    ~InputReceiver() { queue_->close_receiver(); }

    enum class Outcome { Command, Timeout, Disconnected };

    Outcome receive_for(Clock::duration timeout, InputCommand& command) {
        std::unique_lock lock(queue_->mutex);
        auto deadline = Clock::now() + timeout;
        while (queue_->items.empty()) {
            // Every sending end is gone when the receiver holds the only share of the queue.
            if (queue_.use_count() == 1) return Outcome::Disconnected;
            if (queue_->ready.wait_until(lock, deadline) == std::cv_status::timeout && queue_->items.empty()) {
                return Outcome::Timeout;
            }
        }
        command = std::move(queue_->items.front());
        queue_->items.pop_front();
        return Outcome::Command;
    }

    bool waiting() {
        std::lock_guard lock(queue_->mutex);
        return !queue_->items.empty();
    }

    void drain() {
        std::deque<InputCommand> dropped;
        std::lock_guard lock(queue_->mutex);
        dropped.swap(queue_->items);
    }

private:
    std::shared_ptr<InputQueueState> queue_;
};

constexpr auto kReceiveTimeout = 50ms;
constexpr auto kIdleSleep = 50ms;
constexpr auto kRefocusInterval = 1s;
// The window's ownership is checked again after this long while it stays the game's: for a window of a
// descendant process the answer takes a process snapshot (milliseconds), which in every loop iteration
// would cap the thread at a few hundred events a second.
constexpr auto kOwnershipRecheck = 50ms;

void print_resumed() { platform::print_err("Remote input resumed: game window is foreground"); }

void run_input_loop(InputInjector& injector, InputReceiver& receiver, const std::atomic<bool>& stop_flag,
                    std::uint32_t game_pid, platform::WindowHandle game_window, const Desktop& desktop) {
    auto last_focus = Clock::now() - 2s;
    focus_game_window(desktop, game_pid, game_window, false);
    bool paused = false;
    // When the window was last found to be the game's; none while it is not.
    std::optional<Clock::time_point> owner_checked;

    while (!stop_flag.load()) {
        auto pass_start = Clock::now();
        bool check_due = !owner_checked || pass_start - *owner_checked >= kOwnershipRecheck;
        // Events already waiting go first (a burst is not held up by the snapshot), for at most one
        // more interval.
        if (check_due && owner_checked && pass_start - *owner_checked < 2 * kOwnershipRecheck && receiver.waiting())
            check_due = false;
        if (check_due) {
            if (!desktop.windows.belongs_to_process(game_pid, game_window)) {
                owner_checked.reset();
                release_all_input(injector);
                receiver.drain();
                std::this_thread::sleep_for(kIdleSleep);
                continue;
            }
            owner_checked = pass_start;
        }
        if (!game_owns_foreground(desktop, game_pid) && Clock::now() - last_focus >= kRefocusInterval) {
            focus_game_window(desktop, game_pid, game_window, false);
            last_focus = Clock::now();
        }
        InputCommand command;
        if (game_owns_foreground(desktop, game_pid)) {
            if (paused) print_resumed();
            auto outcome = receiver.receive_for(kReceiveTimeout, command);
            if (outcome == InputReceiver::Outcome::Disconnected) break;
            if (outcome == InputReceiver::Outcome::Command && !command) break;
            paused = false;
            if (command) apply_input_event(injector, std::move(*command));
            continue;
        }
        release_all_input(injector);
        auto started = Clock::now();
        auto outcome = receiver.receive_for(kReceiveTimeout, command);
        if (outcome == InputReceiver::Outcome::Disconnected) {
            // Nothing will come any more: sleep out the rest of this loop iteration rather than
            // spin until the stop flag is set.
            std::this_thread::sleep_until(started + kReceiveTimeout);
            continue;
        }
        if (outcome == InputReceiver::Outcome::Timeout) continue;
        if (!command) break;
        focus_game_window(desktop, game_pid, game_window, true);
        if (game_owns_foreground(desktop, game_pid)) {
            if (paused) print_resumed();
            paused = false;
            apply_input_event(injector, std::move(*command));
        } else {
            if (!paused) {
                platform::WindowHandle front = desktop.input.foreground_window();
                std::uint32_t front_pid = front == 0 ? 0 : desktop.windows.window_process_id(front);
                platform::print_err(
                    fmt::format("Remote input paused: foreground PID {}, game PID {}", front_pid, game_pid));
            }
            paused = true;
        }
    }
}

void scoped_input_worker(InputReceiver& receiver, const std::atomic<bool>& stop_flag, std::uint32_t game_pid,
                         platform::WindowHandle game_window, const Desktop& desktop) {
    InputInjector injector = create_input_injector(desktop, game_pid, game_window);
    auto finish = [&] {
        release_all_input(injector);
        if (injector.pad) (void)gamepad::vigem_unplug_target(*injector.pad);
    };
    try {
        run_input_loop(injector, receiver, stop_flag, game_pid, game_window, desktop);
    } catch (...) {
        // A loop that ends by a failure must not leave the player's keys and buttons down in the game.
        finish();
        throw;
    }
    finish();
}

std::optional<std::thread> start_named_thread(std::function<void()> body) {
    try {
        return std::thread([body = std::move(body)] {
            platform::set_current_thread_name("tesvan-scoped-input");
            body();
        });
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace

bool InputSender::try_send(InputEvent event) const {
    return queue_ && queue_->try_send(InputCommand(std::move(event)));
}

ScopedInput::ScopedInput(ScopedInput&& other) noexcept
    : queue_(std::move(other.queue_)), worker_(std::move(other.worker_)) {}

ScopedInput& ScopedInput::operator=(ScopedInput&& other) noexcept {
    if (this != &other) {
        stop();
        queue_ = std::move(other.queue_);
        worker_ = std::move(other.worker_);
    }
    return *this;
}

ScopedInput::~ScopedInput() { stop(); }

void ScopedInput::stop() noexcept {
    if (!queue_) return;
    if (worker_) worker_->stop_flag->store(true);
    queue_->try_send(std::nullopt);
    if (worker_ && worker_->thread.joinable()) worker_->thread.join();
    worker_.reset();
    // Held until the join, so the thread never sees its queue lose every sender while it runs.
    queue_.reset();
}

InputSender ScopedInput::sender() const { return InputSender(queue_); }

ScopedInput start_scoped_input(std::uint32_t game_pid, platform::WindowHandle game_window) {
    return start_scoped_input(game_pid, game_window, system_desktop());
}

ScopedInput start_scoped_input(std::uint32_t game_pid, platform::WindowHandle game_window, const Desktop& desktop,
                               const ThreadStarter& start) {
    ScopedInput scoped;
    scoped.queue_ = std::make_shared<InputQueueState>();
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto receiver = std::make_shared<InputReceiver>(scoped.queue_);
    auto body = [receiver, stop_flag, game_pid, game_window, desktop]() mutable {
        try {
            scoped_input_worker(*receiver, *stop_flag, game_pid, game_window, desktop);
        } catch (...) {
            // An unexpected failure ends the thread like any other end; the owner's join still follows.
        }
        receiver.reset();
    };
    std::optional<std::thread> thread = start ? start(std::move(body)) : start_named_thread(std::move(body));
    // A thread that never ran took its start data with it: the receiving end is gone.
    receiver.reset();
    if (thread) scoped.worker_ = std::make_unique<ScopedInputWorker>(std::move(stop_flag), std::move(*thread));
    return scoped;
}

}  // namespace tesvan::input
