#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "game/game_session.h"
#include "game/process_tree.h"

namespace tesvan::game {

inline constexpr std::chrono::milliseconds kWindowPollMs{200};
inline constexpr std::uint64_t kMinGameWindowArea = 64000;
inline constexpr int kResizeAttempts = 3;
inline constexpr std::chrono::milliseconds kResizeRetryMs{350};
inline constexpr std::chrono::milliseconds kResizeSettleMs{450};
inline constexpr std::uint32_t kBorderStyleKeepMask = 0x7F30FFFF;
inline constexpr std::uint32_t kBorderStyleBits = 0xCF0000;
inline constexpr std::uint32_t kResizeSwpFlags = 0x34;
// How long the game's window thread may take to answer before a call that waits for it is made.
inline constexpr std::chrono::milliseconds kWindowAnswerMs{1000};

struct Size {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const Size&) const = default;
};

inline constexpr Size kCaptureSizes[] = {{1920, 1080}, {1600, 900}, {1280, 720}, {1024, 576}, {960, 540}, {640, 360}};

struct WindowCandidate {
    platform::WindowHandle window = 0;
    std::uint64_t area = 0;  // client width times height
};

// Visible, unowned top-level windows with their client areas, topmost first.
std::vector<WindowCandidate> collect_top_level_windows(platform::WindowServices& windows);

// Processes of `snapshot` named `name` (ASCII letters compared without case), with their creation times.
CreationTimes matching_processes(platform::ProcessServices& processes, std::vector<ProcessEntry> snapshot,
                                 std::string_view name);

// Ids of `current` that were not running before the launch: absent from `before`, or reused since.
ProcessIdSet new_process_candidates(CreationTimes current, const CreationTimes& before);

// The client size to give the game on a monitor of this size.
Size capture_size_for_monitor(Size monitor);

// Polls until a window of the game shows, records it (and its owner process when that is another
// process) in the session, then gives it a bordered frame of a capture size centred on its monitor.
Result<> wait_for_game_window(GameSession& session, std::uint64_t timeout_s,
                              const std::optional<std::string>& window_process, const CreationTimes& before_launch);

// Client width and height of the session's window; none when it cannot be read.
std::optional<std::pair<std::int32_t, std::int32_t>> window_client_size(const GameSession& session);

// Title of the session's window (empty without one); unpaired surrogates become U+FFFD.
std::string window_title(const GameSession& session);

}  // namespace tesvan::game
