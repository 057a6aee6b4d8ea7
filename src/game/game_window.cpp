/*
 * Finds the game's main window and prepares it for capture. wait_for_game_window polls until a
 * visible, unowned top-level window of large enough area belongs to one of the candidate
 * processes. It takes the largest such window, records it and its owning process in the session,
 * and then calls prepare_window. prepare_window makes up to kResizeAttempts attempts to give the
 * window a standard border and a client area of the capture size chosen for its monitor. Each
 * attempt checks that the window answers before any call that would block on it. Preparation
 * failures only produce warnings, and the launch still succeeds.
 */
#include "game/game_window.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/ascii.h"
#include "core/utf16.h"

namespace tesvan::game {
namespace {

// Enough to read a creation time and to wait; no terminate right, because these handles only
// observe.
constexpr std::uint32_t kQueryAccess = platform::kSynchronize | platform::kProcessQueryLimitedInformation;

std::optional<Size> client_size(platform::WindowServices& windows, platform::WindowHandle window) {
    auto rect = windows.client_rect(window);
    if (!rect) return std::nullopt;
    return Size{rect->width(), rect->height()};
}

struct Target {
    Size size;
    std::optional<platform::Rect> monitor;  // none: keep the present position
};

// Picks the capture size that fits the window's nearest monitor, to be centred on that monitor.
// Without monitor information it uses the first capture size and keeps the window's current
// position.
Target target_for(platform::WindowServices& windows, platform::WindowHandle window) {
    platform::MonitorHandle monitor = windows.monitor_from_window(window, platform::kMonitorDefaultToNearest);
    if (monitor != 0) {
        if (auto info = windows.monitor_info(monitor)) {
            Size area{info->monitor.width(), info->monitor.height()};
            return Target{capture_size_for_monitor(area), info->monitor};
        }
    }
    return Target{kCaptureSizes[0], std::nullopt};
}

// settled ends the preparation. unsettled and failed both lead to another attempt until none are
// left.
enum class Attempt { settled, unsettled, failed };

// One attempt of the preparation; `verified` is set when the size was confirmed once.
Attempt prepare_attempt(GameSession& session, int number, Size& target_out, bool& verified, Error& error) {
    platform::WindowServices& windows = session.platform().windows;
    platform::WindowHandle hwnd = session.hwnd;
    Target target = target_for(windows, hwnd);
    Size size = target.size;

    auto style = static_cast<std::uint32_t>(windows.get_window_long(hwnd, platform::kGwlStyle));
    auto ex_style = static_cast<std::uint32_t>(windows.get_window_long(hwnd, platform::kGwlExStyle));
    // Only the bits in kBorderStyleKeepMask are kept and the border bits are added, so the frame
    // is computed for the style that is about to be set.
    std::uint32_t new_style = (style & kBorderStyleKeepMask) | kBorderStyleBits;
    // The outer size that gives a client area of exactly the target size under the new style.
    auto outer = windows.adjust_window_rect(platform::Rect{0, 0, size.width, size.height}, new_style, ex_style);
    if (!outer) {
        error = Error(fmt::format("Could not calculate the bordered game window size: {}", outer.error().text()));
        return Attempt::failed;
    }
    std::int32_t outer_w = outer->width();
    std::int32_t outer_h = outer->height();

    std::int32_t x = 0, y = 0;
    if (target.monitor) {
        // Centres the outer frame: a monitor 1920 wide at left 0 with a frame 1936 wide gives x =
        // 0 + (1920 - 1936) / 2 = -8.
        x = target.monitor->left + (target.monitor->width() - outer_w) / 2;
        y = target.monitor->top + (target.monitor->height() - outer_h) / 2;
    } else if (auto rect = windows.window_rect(hwnd)) {
        x = rect->left;
        y = rect->top;
    }

    // Setting the style and the position waits for the game's window thread, and a game that is still
    // loading or hangs would keep the launch waiting with it. So the window is first asked whether it
    // answers, and one that does not ends the attempt as one that did not settle.
    auto answers = [&] { return windows.window_answers(hwnd, kWindowAnswerMs); };
    if (!answers()) return Attempt::unsettled;
    // A zero return from setting the style can also be a previous style of 0. Clearing the last
    // error first means only a nonzero error code counts as a failure.
    windows.set_last_error(0);
    if (windows.set_window_long(hwnd, platform::kGwlStyle, static_cast<std::int32_t>(new_style)) == 0) {
        platform::SystemError last = windows.last_error();
        if (last.code != 0) {
            error = Error(fmt::format("Could not apply the standard window border: {}", last.text()));
            return Attempt::failed;
        }
    }
    // None when the window took the size; otherwise how the attempt ends.
    auto resize = [&]() -> std::optional<Attempt> {
        if (!answers()) return Attempt::unsettled;
        auto moved = windows.set_window_pos(hwnd, x, y, outer_w, outer_h, kResizeSwpFlags);
        if (moved) return std::nullopt;
        error = Error(fmt::format("Could not resize game window: {}", moved.error().text()));
        return Attempt::failed;
    };
    if (auto ended = resize()) return *ended;
    // The frame the system reports may differ from the one the game ends up with: correct by the difference.
    for (int correction = 0; correction < 2; ++correction) {
        auto client = windows.client_rect(hwnd);
        // A client rect that cannot be read skips the corrections, and the check below reports it.
        if (!client) break;
        std::int32_t dw = size.width - client->width();
        std::int32_t dh = size.height - client->height();
        if (dw == 0 && dh == 0) break;
        outer_w += dw;
        outer_h += dh;
        if (auto ended = resize()) return *ended;
    }

    auto check = windows.client_rect(hwnd);
    if (!check) {
        error = Error(fmt::format("Could not verify the game window size: {}", check.error().text()));
        return Attempt::failed;
    }
    if (check->width() != size.width || check->height() != size.height) {
        error = Error(fmt::format("Game window accepted {}x{} but reports {}x{}", size.width, size.height,
                                  check->width(), check->height()));
        return Attempt::failed;
    }
    // The size was reached once. prepare_window reports on it even if a later read shows that the
    // game changed it.
    verified = true;
    target_out = size;
    // The game may still change its own window right after, so the size is read again, and on the
    // first attempt once more after a pause.
    if (client_size(windows, hwnd) != size) return Attempt::unsettled;
    // Later attempts already slept kResizeRetryMs before starting, so only the first attempt
    // pauses here.
    if (number > 1) return Attempt::settled;
    session.platform().clock.sleep(kResizeSettleMs);
    return client_size(windows, hwnd) == size ? Attempt::settled : Attempt::unsettled;
}

// Warns of a failure only when the last attempt failed. An unsettled last attempt gives no failure
// warning, but it still reaches the size report below if any attempt was verified.
void prepare_window(GameSession& session) {
    platform::WindowServices& windows = session.platform().windows;
    bool verified = false;
    bool settled = false;
    Size target;
    for (int number = 1; number <= kResizeAttempts && !settled; ++number) {
        if (number > 1) session.platform().clock.sleep(kResizeRetryMs);
        // Each attempt starts with an empty error, so the warning shows only the last attempt's
        // failure.
        Error error("");
        Attempt outcome = prepare_attempt(session, number, target, verified, error);
        settled = outcome == Attempt::settled;
        if (outcome == Attempt::failed && number == kResizeAttempts) {
            session.platform().warn(fmt::format("Could not set game to a bordered capture resolution: {:#}", error));
        }
    }
    // Without a single verified attempt, no size report is made.
    if (!verified) return;
    auto actual = client_size(windows, session.hwnd);
    if (actual == target) {
        session.platform().warn(
            fmt::format("Game window prepared as a bordered {}x{} client", target.width, target.height));
    } else {
        // The read-back is shown as "Some((w, h))", or as "None" when the client rect could not be
        // read.
        std::string shown = actual ? fmt::format("Some(({}, {}))", actual->width, actual->height) : "None";
        session.platform().warn(fmt::format("Game changed its window size during startup; requested {}x{}, actual {}",
                                            target.width, target.height, shown));
    }
}

}  // namespace

// The callback always returns true, so the enumeration visits every window. Hidden windows, owned
// windows and windows whose client rect cannot be read are skipped.
std::vector<WindowCandidate> collect_top_level_windows(platform::WindowServices& windows) {
    std::vector<WindowCandidate> candidates;
    windows.enum_windows([&](platform::WindowHandle window) {
        if (!windows.is_window_visible(window)) return true;
        if (windows.owner_window(window) != 0) return true;
        auto rect = windows.client_rect(window);
        if (!rect) return true;
        // Negative sides are clamped to 0 before the 64-bit product, so a broken rect gives area 0
        // and two 32-bit sides cannot overflow it.
        auto w = static_cast<std::uint64_t>(std::max(rect->width(), 0));
        auto h = static_cast<std::uint64_t>(std::max(rect->height(), 0));
        candidates.push_back(WindowCandidate{window, w * h});
        return true;
    });
    return candidates;
}

// Maps each process whose executable name matches, ignoring ASCII case, to its creation time. The
// pair of pid and time still tells processes apart when a pid is reused, and a process that cannot
// be opened or read is left out.
CreationTimes matching_processes(platform::ProcessServices& processes, std::vector<ProcessEntry> snapshot,
                                 std::string_view name) {
    CreationTimes matches;
    for (const ProcessEntry& entry : snapshot) {
        if (!ascii_equal_ignoring_case(entry.exe_name, name)) continue;
        auto handle = processes.open_process(kQueryAccess, entry.pid);
        if (!handle) continue;
        auto time = processes.creation_time(*handle);
        // The handle is needed only for the time, so it is closed straight away.
        processes.close(*handle);
        if (time) matches.emplace(entry.pid, *time);
    }
    return matches;
}

// A pid is a candidate when it was absent before or when its creation time changed, meaning that a
// later process took the same id.
ProcessIdSet new_process_candidates(CreationTimes current, const CreationTimes& before) {
    ProcessIdSet candidates;
    for (const auto& [pid, time] : current) {
        auto it = before.find(pid);
        if (it == before.end() || it->second != time) candidates.insert(pid);
    }
    return candidates;
}

// kCaptureSizes is scanned in order, and the first size that fits on both sides is returned.
Size capture_size_for_monitor(Size monitor) {
    for (Size size : kCaptureSizes) {
        if (size.width <= monitor.width && size.height <= monitor.height) return size;
    }
    // Smaller than every capture size: the largest even 16:9 size that fits.
    std::int64_t mw = monitor.width < 3 ? 2 : monitor.width;
    std::int64_t mh = monitor.height < 3 ? 2 : monitor.height;
    mw &= ~std::int64_t{1};
    mh &= ~std::int64_t{1};
    std::int64_t w = (16 * mh / 9) & ~std::int64_t{1};
    // A monitor narrower than 16:9 caps the width, and the height is then derived from that width.
    if (w >= mw) w = mw;
    if (w < 3) w = 2;
    std::int64_t h = (9 * w / 16) & ~std::int64_t{1};
    if (h >= mh) h = mh;
    if (h < 3) h = 2;
    return Size{static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

// Polls every kWindowPollMs until the deadline. Each round rebuilds the candidate pids and keeps
// the largest qualifying window.
Result<> wait_for_game_window(GameSession& session, std::uint64_t timeout_s,
                              const std::optional<std::string>& window_process, const CreationTimes& before_launch) {
    GamePlatform& system = session.platform();
    auto deadline = system.clock.now() + std::chrono::seconds(timeout_s);
    platform::WindowHandle chosen = 0;
    while (true) {
        // The deadline is checked before each search, so a timeout of 0 fails without looking for
        // a window.
        if (system.clock.now() >= deadline) {
            if (window_process) {
                return fail(fmt::format(
                    "No new visible window from {} appeared within {} seconds. If the launcher opened and is "
                    "waiting for a Play click, this host cannot stream that launcher step yet.",
                    *window_process, timeout_s));
            }
            return fail(fmt::format("No visible game window appeared within {} seconds", timeout_s));
        }
        ProcessIdSet candidates;
        // With a separate window process, the candidates are processes of that name that were not
        // in the snapshot taken before the launch.
        if (window_process) {
            candidates = new_process_candidates(
                matching_processes(system.processes, process_snapshot(system.processes), *window_process),
                before_launch);
        } else {
            // Only when following the launched process's own tree does that process's exit end the
            // wait early.
            auto code = system.processes.exit_code(session.process);
            if (!code || *code != platform::kStillActive) return fail("Game exited before opening a window");
            candidates = collect_process_tree(system.processes, session.pid, session.ctime).pids;
        }
        std::uint64_t best = 0;
        for (const WindowCandidate& c : collect_top_level_windows(system.windows)) {
            // A window must be strictly larger than the best so far, so of two equally large
            // windows the first one seen is kept.
            if (c.area < kMinGameWindowArea || c.area <= best) continue;
            if (!candidates.contains(system.windows.window_process_id(c.window))) continue;
            chosen = c.window;
            best = c.area;
        }
        if (chosen != 0) break;
        system.clock.sleep(kWindowPollMs);
    }

    session.hwnd = chosen;
    session.window_pid = system.windows.window_process_id(chosen);
    // A window owned by another process gets its own query handle, and watched_process then
    // watches that owner for the game's exit.
    if (session.window_pid != session.pid) {
        auto handle = system.processes.open_process(kQueryAccess, session.window_pid);
        if (!handle) {
            return fail(
                fmt::format("Could not track game window process {}: {}", session.window_pid, handle.error().text()));
        }
        auto time = system.processes.creation_time(*handle);
        // When the time cannot be read, the handle is still kept, with ctime_known false, so the
        // stop will not terminate the owner by time.
        session.owner = WindowOwnerProcess{*handle, time.has_value(), time.value_or(0)};
    }
    prepare_window(session);
    return {};
}

std::optional<std::pair<std::int32_t, std::int32_t>> window_client_size(const GameSession& session) {
    auto rect = session.platform().windows.client_rect(session.hwnd);
    if (!rect) return std::nullopt;
    return std::pair{rect->width(), rect->height()};
}

// Asks for the length first and reads into a buffer one longer, for the NUL. The count is clamped
// to that length, so a title that grew in between is cut off, and negative results give an empty
// title.
std::string window_title(const GameSession& session) {
    platform::WindowServices& windows = session.platform().windows;
    int n = std::max(windows.window_text_length(session.hwnd), 0);
    std::u16string buffer(static_cast<std::size_t>(n) + 1, u'\0');
    int c = std::max(windows.window_text(session.hwnd, buffer.data(), n + 1), 0);
    buffer.resize(static_cast<std::size_t>(std::min(c, n)));
    return utf16_to_utf8_lossy(buffer);
}

}  // namespace tesvan::game
