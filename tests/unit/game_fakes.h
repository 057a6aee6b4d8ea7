/*
 * Scriptable fakes of the process services, window services and clock, whose state lives in public
 * maps and vectors that tests set up directly and inspect afterwards. FakeProcesses ties each
 * handle to a pid and creation time, so a reused pid does not revive an old handle. It records
 * terminations, waits and job members, and a test fails if a handle is closed twice or never
 * opened. FakeWindows keeps a z-order list and per-window state, and records resizes, style
 * changes, thread questions and posted closes. A close can also end the owning process. FakeClock
 * moves only when slept, and FakeSystem routes each sleep to FakeWindows::settle so a window can
 * undo a resize during a 450 ms pause, then builds a GamePlatform over all three.
 */
#pragma once

// A scriptable stand-in of the process and window services and of the clock, for the game logic.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "game/game_platform.h"

namespace tesvan::game::testing {

// One process's state; constructor arguments follow field order, so tests write {parent, name,
// ctime}, and the defaults give a running, openable process with exit code 0.
struct FakeProcess {
    FakeProcess(std::uint32_t parent_pid = 0, std::string exe = "game.exe", std::uint64_t created = 1000,
                bool is_running = true, std::uint32_t code = 0, bool can_open = true)
        : parent(parent_pid),
          name(std::move(exe)),
          ctime(created),
          running(is_running),
          exit_code(code),
          openable(can_open) {}

    std::uint32_t parent = 0;
    std::string name = "game.exe";
    // Captured into every handle at creation; a later process at the same pid with a different
    // ctime makes that handle stale.
    std::uint64_t ctime = 1000;
    bool running = true;
    std::uint32_t exit_code = 0;
    // When false, open_process fails even while the process runs; start() still gets a handle
    // because it calls make_handle directly.
    bool openable = true;
    // When set, posting a close to any window owned by this pid ends the process.
    bool closes_on_wm_close = false;
};

struct FakeWindow {
    // Arguments follow field order: owner pid, client width and height, visibility, owner window,
    // resize resistance.
    FakeWindow(std::uint32_t owner_pid = 0, std::int32_t w = 800, std::int32_t h = 600, bool is_visible = true,
               platform::WindowHandle owner_window = 0, bool resists = false)
        : pid(owner_pid), width(w), height(h), visible(is_visible), owner(owner_window), resists_resize(resists) {}

    std::uint32_t pid = 0;
    // Client-area size; set_window_pos stores the outer size minus the kFrame edges here.
    std::int32_t width = 800;
    std::int32_t height = 600;
    bool visible = true;
    platform::WindowHandle owner = 0;
    // When set, set_window_pos records the request but leaves the size unchanged.
    bool resists_resize = false;
    // After the first resize, the next 450 ms pause sees the window go back to its own size once.
    bool changes_back_once = false;
    std::int32_t style = static_cast<std::int32_t>(0x90000000u);  // WS_POPUP | WS_VISIBLE
    std::u16string title;
    // A destroyed window keeps its map entry but is skipped by enum_windows and fails exists().
    bool destroyed = false;
    // How the window's thread answers the next questions (false: it does not answer); once the list is
    // used up, it answers.
    std::deque<bool> answers;
};

// The frame the fake system adds around a client area.
inline constexpr platform::Rect kFrame{-8, -31, 8, 8};

class FakeProcesses final : public platform::ProcessServices {
public:
    std::map<std::uint32_t, FakeProcess> processes;
    std::vector<std::uint32_t> order;  // snapshot order; processes missing here are appended by id
    std::vector<std::pair<std::uint32_t, std::uint32_t>> terminated;  // pid, exit code
    // One pid per member each time a job is terminated, even when the member keeps running.
    std::vector<std::uint32_t> job_terminations;
    std::vector<std::u16string> environment;
    std::set<platform::Handle> open_handles;
    // Ids handed to started games count up from 100, so the first launch in a fresh fake gets pid
    // 100.
    std::uint32_t next_pid = 100;
    // Set as the parent of every started game.
    std::uint32_t agent_pid = 1;
    // When set, both create_suspended_process and start_child fail with it before recording
    // anything.
    std::optional<platform::SystemError> fail_create;
    std::optional<platform::SystemError> fail_assign;
    std::optional<platform::SystemError> fail_job;
    // Arguments of the latest successful suspended creation, kept exactly as passed, including any
    // trailing null.
    std::u16string last_command_line, last_environment, last_folder, last_application;

    // Replaces any process already stored at this pid.
    void add(std::uint32_t pid, FakeProcess p) { processes[pid] = std::move(p); }

    int snapshots = 0;
    // Lists running processes in `order` first, then the rest in ascending pid, as std::map
    // iterates sorted; ended or unknown ids are left out. Example: order {7}, running {3, 7, 9}
    // gives 7, 3, 9.
    std::vector<platform::ProcessEntry> snapshot() override {
        ++snapshots;
        std::vector<platform::ProcessEntry> entries;
        std::set<std::uint32_t> listed;
        for (std::uint32_t pid : order) {
            auto it = processes.find(pid);
            if (it == processes.end() || !it->second.running) continue;
            entries.push_back({pid, it->second.parent, it->second.name});
            listed.insert(pid);
        }
        for (const auto& [pid, p] : processes) {
            if (p.running && !listed.contains(pid)) entries.push_back({pid, p.parent, p.name});
        }
        return entries;
    }

    // The access argument is ignored; an ended, missing or unopenable process fails with code 87.
    std::expected<platform::Handle, platform::SystemError> open_process(std::uint32_t, std::uint32_t pid) override {
        auto it = processes.find(pid);
        // Like the system: an ended process cannot be opened once it is gone.
        if (it == processes.end() || !it->second.running || !it->second.openable) {
            return std::unexpected(platform::SystemError{87, "The parameter is incorrect."});
        }
        return make_handle(pid);
    }

    // Binds the handle to the pid and its current ctime; an unknown pid is default-inserted with
    // ctime 1000. Process, thread and job handles all share one counter from 0x1000, so none
    // collide.
    platform::Handle make_handle(std::uint32_t pid) {
        platform::Handle h = next_handle_++;
        handles_[h] = {pid, processes[pid].ctime};
        open_handles.insert(h);
        return h;
    }

    // Gives null for an unknown handle, a removed pid, or a pid now held by a process with another
    // ctime.
    FakeProcess* of(platform::Handle h) {
        auto it = handles_.find(h);
        if (it == handles_.end()) return nullptr;
        auto p = processes.find(it->second.pid);
        // The id may have passed to another process: the handle still names the old one.
        if (p == processes.end() || p->second.ctime != it->second.ctime) return nullptr;
        return &p->second;
    }
    // Throws std::out_of_range for an unknown handle, through at().
    std::uint32_t pid_of(platform::Handle h) { return handles_.at(h).pid; }

    // Answers from the handle's stored ctime, so it still succeeds after the process ended or was
    // replaced; only unknown handles fail.
    std::expected<std::uint64_t, platform::SystemError> creation_time(platform::Handle h) override {
        if (!handles_.contains(h)) return std::unexpected(platform::SystemError{6, "The handle is invalid."});
        return handles_[h].ctime;
    }

    // A stale or unknown handle reports 0 rather than an error; a running process reports
    // kStillActive.
    std::expected<std::uint32_t, platform::SystemError> exit_code(platform::Handle h) override {
        FakeProcess* p = of(h);
        if (p == nullptr) return 0u;
        return p->running ? platform::kStillActive : p->exit_code;
    }

    // Fails for a stale handle or an already ended process, so a second terminate returns false
    // and records nothing.
    bool terminate(platform::Handle h, std::uint32_t code) override {
        FakeProcess* p = of(h);
        if (p == nullptr || !p->running) return false;
        terminated.emplace_back(pid_of(h), code);
        p->running = false;
        p->exit_code = code;
        return true;
    }

    std::vector<std::uint32_t> wait_timeouts;
    // Never blocks: reports signaled for an ended or stale process and timed_out while it runs,
    // whatever the timeout.
    platform::WaitResult wait(platform::Handle h, std::uint32_t timeout_ms) override {
        wait_timeouts.push_back(timeout_ms);
        FakeProcess* p = of(h);
        return p == nullptr || !p->running ? platform::WaitResult::signaled : platform::WaitResult::timed_out;
    }

    void close(platform::Handle h) override {
        // Closing a handle that is not open fails the test; tests check open_handles is empty at
        // the end to catch leaks.
        EXPECT_TRUE(open_handles.erase(h)) << "handle " << h << " closed twice or never opened";
    }

    // Job handles join open_handles too, so they must also be closed exactly once.
    std::expected<platform::Handle, platform::SystemError> create_job() override {
        if (fail_job) return std::unexpected(*fail_job);
        platform::Handle h = next_handle_++;
        open_handles.insert(h);
        jobs_[h] = {};
        return h;
    }
    // Always succeeds and changes nothing in the fake.
    std::expected<void, platform::SystemError> set_job_kill_on_close(platform::Handle) override { return {}; }
    std::expected<void, platform::SystemError> assign_to_job(platform::Handle job, platform::Handle process) override {
        if (fail_assign) return std::unexpected(*fail_assign);
        // pid_of throws if the process handle is unknown.
        jobs_[job].push_back(pid_of(process));
        return {};
    }
    // Records each member and ends it at once, unless job_end_after_queries is positive; then
    // members keep running until the countdown in job_active_processes runs out. Always returns
    // true.
    bool terminate_job(platform::Handle job, std::uint32_t code) override {
        for (std::uint32_t pid : jobs_[job]) {
            job_terminations.push_back(pid);
            // A terminated process may take a few queries before it has ended.
            if (job_end_after_queries > 0) continue;
            processes[pid].running = false;
            processes[pid].exit_code = code;
        }
        return true;
    }
    int job_end_after_queries = 0;
    std::function<void()> on_job_query;
    // Calls on_job_query first, then counts down; the query that reaches zero ends all members.
    // Example: with 2, the first query still counts running members, the second reports 0. The
    // countdown runs even without terminate_job.
    std::expected<std::uint32_t, platform::SystemError> job_active_processes(platform::Handle job) override {
        if (on_job_query) on_job_query();
        if (job_end_after_queries > 0 && --job_end_after_queries == 0) {
            for (std::uint32_t pid : jobs_[job]) processes[pid].running = false;
        }
        std::uint32_t active = 0;
        for (std::uint32_t pid : jobs_[job]) active += processes[pid].running ? 1 : 0;
        return active;
    }

    std::expected<platform::CreatedProcess, platform::SystemError> create_suspended_process(
        const std::u16string& application, std::u16string& command_line, const std::u16string& env,
        const std::u16string& folder) override {
        // Checked first, so on failure the last_* fields keep the previous call's values.
        if (fail_create) return std::unexpected(*fail_create);
        last_application = application;
        last_command_line = command_line;
        last_environment = env;
        last_folder = folder;
        // start takes `game` by value, so changes made later to processes[pid] leave the template
        // untouched.
        return start(game);
    }
    // Does nothing, as a started fake process is running from the start.
    void resume_thread(platform::Handle) override {}

    // Ignores its arguments and records nothing in last_*.
    std::expected<platform::CreatedProcess, platform::SystemError> start_child(const std::filesystem::path&,
                                                                               const std::vector<std::string>&,
                                                                               const std::filesystem::path&) override {
        if (fail_create) return std::unexpected(*fail_create);
        return start(game);
    }

    std::vector<std::u16string> environment_strings() override { return environment; }

    // What a started game becomes; `on_start` may add its windows.
    FakeProcess game{};
    // Runs after the process and both handles exist, so it may add windows, end the process or
    // just note the pid.
    std::function<void(std::uint32_t pid)> on_start;

private:
    // Assigns the next pid, sets agent_pid as parent, stores the process, then makes a process
    // handle and a thread handle, both of which must be closed. Example: the first start in a
    // fresh fake gets pid 100, handles 0x1000 and 0x1001.
    platform::CreatedProcess start(FakeProcess p) {
        std::uint32_t pid = next_pid++;
        p.parent = agent_pid;
        processes[pid] = p;
        platform::CreatedProcess created{make_handle(pid), next_handle_++, pid};
        open_handles.insert(created.thread);
        if (on_start) on_start(pid);
        return created;
    }

    struct HandleTarget {
        std::uint32_t pid;
        std::uint64_t ctime;
    };
    platform::Handle next_handle_ = 0x1000;
    std::map<platform::Handle, HandleTarget> handles_;
    std::map<platform::Handle, std::vector<std::uint32_t>> jobs_;
};

class FakeClock final : public Clock {
public:
    time_point current{};
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(std::chrono::milliseconds)> on_sleep;

    time_point now() override { return current; }
    // Records the duration and advances the clock before calling on_sleep, so the hook already
    // sees the new time.
    void sleep(std::chrono::milliseconds d) override {
        sleeps.push_back(d);
        current += d;
        if (on_sleep) on_sleep(d);
    }
};

class FakeWindows final : public platform::WindowServices {
public:
    // Holds a reference so a posted close can end the owning process; the FakeProcesses must
    // outlive this object.
    explicit FakeWindows(FakeProcesses& processes) : processes_(processes) {}

    std::vector<platform::WindowHandle> z_order;  // topmost first
    std::map<platform::WindowHandle, FakeWindow> windows;
    // When empty, monitor_from_window returns 0 and monitor_info fails.
    std::optional<platform::Rect> monitor = platform::Rect{0, 0, 1920, 1080};
    // One rect returned for every existing window; when empty, window_rect fails.
    std::optional<platform::Rect> position_of_window = platform::Rect{50, 60, 850, 660};
    std::vector<platform::Rect> positions;  // every SetWindowPos as x, y, width, height
    std::vector<platform::WindowHandle> closed;
    // Nonzero makes set_window_long return 0 with this code as last error, leaving the style
    // unchanged.
    std::uint32_t fail_set_style_with = 0;
    // The calls that wait for a window's thread, and the questions before them: "ask", "no answer", "style",
    // "pos".
    std::vector<std::string> waiting_calls;
    std::function<void()> on_close;

    // Appends to z_order, so windows added earlier enumerate first; adding a handle twice lists it
    // twice.
    void add(platform::WindowHandle h, FakeWindow w) {
        windows[h] = std::move(w);
        z_order.push_back(h);
    }

    // Walks z_order topmost first, skips destroyed windows, and stops once the callback returns
    // false.
    void enum_windows(const std::function<bool(platform::WindowHandle)>& callback) override {
        for (auto h : z_order) {
            if (!windows[h].destroyed && !callback(h)) break;
        }
    }
    bool is_window_visible(platform::WindowHandle h) override { return exists(h) && windows[h].visible; }
    platform::WindowHandle owner_window(platform::WindowHandle h) override { return exists(h) ? windows[h].owner : 0; }
    std::expected<platform::Rect, platform::SystemError> client_rect(platform::WindowHandle h) override {
        if (!exists(h)) return std::unexpected(invalid());
        return platform::Rect{0, 0, windows[h].width, windows[h].height};
    }
    std::expected<platform::Rect, platform::SystemError> window_rect(platform::WindowHandle h) override {
        if (!exists(h) || !position_of_window) return std::unexpected(invalid());
        return *position_of_window;
    }
    std::uint32_t window_process_id(platform::WindowHandle h) override { return exists(h) ? windows[h].pid : 0; }
    // Only the style index has a value; any other index reads 0.
    std::int32_t get_window_long(platform::WindowHandle h, int index) override {
        return exists(h) && index == platform::kGwlStyle ? windows[h].style : 0;
    }
    // "style" is recorded before the failure check, so a failed style change still shows in
    // waiting_calls.
    std::int32_t set_window_long(platform::WindowHandle h, int index, std::int32_t value) override {
        if (index == platform::kGwlStyle) waiting_calls.push_back("style");
        if (fail_set_style_with != 0) {
            last_error_ = fail_set_style_with;
            return 0;
        }
        std::int32_t old = get_window_long(h, index);
        if (index == platform::kGwlStyle) windows[h].style = value;
        return old;
    }
    void set_last_error(std::uint32_t code) override { last_error_ = code; }
    platform::SystemError last_error() override { return {static_cast<int>(last_error_), "fake error"}; }
    // Adds kFrame to each edge and ignores the style arguments. Example: {0, 0, 800, 600} becomes
    // {-8, -31, 808, 608}.
    std::expected<platform::Rect, platform::SystemError> adjust_window_rect(platform::Rect r, std::uint32_t,
                                                                            std::uint32_t) override {
        return platform::Rect{r.left + kFrame.left, r.top + kFrame.top, r.right + kFrame.right,
                              r.bottom + kFrame.bottom};
    }
    // Expects these exact flags; "pos" is recorded even for a missing window, the position only
    // for an existing one.
    std::expected<void, platform::SystemError> set_window_pos(platform::WindowHandle h, std::int32_t x, std::int32_t y,
                                                              std::int32_t w, std::int32_t hh,
                                                              std::uint32_t flags) override {
        EXPECT_EQ(flags, 0x34u);
        waiting_calls.push_back("pos");
        if (!exists(h)) return std::unexpected(invalid());
        positions.push_back({x, y, w, hh});
        FakeWindow& win = windows[h];
        if (win.resists_resize) return {};
        // Keeps the size from before this first resize, but only while no other change is pending;
        // clearing the flag makes it happen once.
        if (win.changes_back_once && !pending_change_) {
            pending_change_ = {h, win.width, win.height};
            win.changes_back_once = false;
        }
        // Client size is the outer size minus the frame, w - 16 and hh - 39. Example: 816 x 639
        // gives 800 x 600.
        win.width = w - (kFrame.right - kFrame.left);
        win.height = hh - (kFrame.bottom - kFrame.top);
        return {};
    }
    // The window goes back to its old size during the next settle pause.
    void settle(std::chrono::milliseconds d) {
        // Only a sleep of exactly 450 ms restores the kept size; other durations leave the change
        // pending.
        if (pending_change_ && d == std::chrono::milliseconds(450)) {
            windows[pending_change_->window].width = pending_change_->width;
            windows[pending_change_->window].height = pending_change_->height;
            pending_change_.reset();
        }
    }
    // Expects a 1000 ms timeout, pops the next scripted answer, and answers true when the list is
    // empty or the window is missing.
    bool window_answers(platform::WindowHandle h, std::chrono::milliseconds timeout) override {
        EXPECT_EQ(timeout, std::chrono::milliseconds(1000));
        bool answered = true;
        if (exists(h) && !windows[h].answers.empty()) {
            answered = windows[h].answers.front();
            windows[h].answers.pop_front();
        }
        waiting_calls.push_back(answered ? "ask" : "no answer");
        return answered;
    }
    // Returns 7 while a monitor is set; monitor_info accepts only that value.
    platform::MonitorHandle monitor_from_window(platform::WindowHandle, std::uint32_t flags) override {
        EXPECT_EQ(flags, platform::kMonitorDefaultToNearest);
        return monitor ? 7 : 0;
    }
    std::expected<platform::MonitorInfo, platform::SystemError> monitor_info(platform::MonitorHandle m) override {
        if (m != 7 || !monitor) return std::unexpected(invalid());
        // Work area and monitor area are the same rect.
        return platform::MonitorInfo{*monitor, *monitor};
    }
    // Records the window and calls on_close before ending an owning process that
    // closes_on_wm_close. The window itself stays, and it returns true even for a missing window.
    bool post_message(platform::WindowHandle h, std::uint32_t message, std::uintptr_t, std::intptr_t) override {
        EXPECT_EQ(message, platform::kWmClose);
        closed.push_back(h);
        if (on_close) on_close();
        auto it = processes_.processes.find(window_process_id(h));
        if (it != processes_.processes.end() && it->second.closes_on_wm_close) it->second.running = false;
        return true;
    }
    // Reads windows[h] directly, so an unknown handle is default-inserted and reports 0.
    int window_text_length(platform::WindowHandle h) override { return static_cast<int>(windows[h].title.size()); }
    // Copies at most size - 1 units and always adds a terminator, so size must be at least 1.
    // Example: a 10-unit title with size 5 copies 4.
    int window_text(platform::WindowHandle h, char16_t* buffer, int size) override {
        const std::u16string& t = windows[h].title;
        int n = std::min<int>(static_cast<int>(t.size()), size - 1);
        std::copy_n(t.begin(), n, buffer);
        buffer[n] = u'\0';
        return n;
    }

private:
    // Checks contains() first, so testing an unknown handle does not insert it.
    bool exists(platform::WindowHandle h) { return windows.contains(h) && !windows[h].destroyed; }
    static platform::SystemError invalid() { return {1400, "Invalid window handle."}; }

    struct Change {
        platform::WindowHandle window;
        std::int32_t width, height;
    };
    FakeProcesses& processes_;
    std::uint32_t last_error_ = 0;
    // At most one pending change exists across all windows.
    std::optional<Change> pending_change_;
};

// The three fakes with a platform over them; warnings are collected.
struct FakeSystem {
    // Members initialise in declaration order: windows takes a reference to processes, and
    // platform, declared last, uses all three.
    FakeProcesses processes;
    FakeWindows windows{processes};
    FakeClock clock;
    std::filesystem::path temp;
    std::vector<std::string> warnings;
    // The temp provider reads `temp` at call time, so a test may set it after construction; every
    // warning line is stored in `warnings`.
    GamePlatform platform{processes, windows, clock,
                          [this] { return std::expected<std::filesystem::path, platform::SystemError>(temp); },
                          [this](std::string_view line) { warnings.emplace_back(line); }};

    FakeSystem() {
        // Ties the clock's sleeps to window settling; a test that replaces on_sleep also drops
        // that behaviour.
        clock.on_sleep = [this](std::chrono::milliseconds d) { windows.settle(d); };
    }
};

}  // namespace tesvan::game::testing
