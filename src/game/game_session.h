#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "game/game_platform.h"
#include "platform/file_io.h"
#include "platform/process_services.h"
#include "platform/window_handle.h"

namespace tesvan::game {

// The limit of every wait for a process of the game during a stop, and of the wait after each
// termination.
inline constexpr std::uint32_t kStopWaitMs = 3000;

// The process that owns the game window when it is not the launched process.
struct WindowOwnerProcess {
    platform::Handle handle = 0;  // query and wait rights only
    bool ctime_known = false;
    std::uint64_t ctime = 0;
};

// A launched game. It owns every handle held on the game and the per-session folder; destroying it
// stops the game, and that is the only way to stop one. Movable, not copyable.
class GameSession {
public:
    explicit GameSession(GamePlatform& platform) : platform_(&platform) {}
    GameSession(GameSession&& other) noexcept;
    GameSession& operator=(GameSession&& other) noexcept;
    GameSession(const GameSession&) = delete;
    GameSession& operator=(const GameSession&) = delete;
    ~GameSession();

    GamePlatform& platform() const { return *platform_; }

    std::optional<platform::Handle> job;               // isolated launch: the kill-on-close job
    std::optional<WindowOwnerProcess> owner;           // when another process owns the window
    std::optional<std::filesystem::path> session_dir;  // isolated launch: removed at the stop
    // Isolated launch: a shared lock that keeps the start-up clean-up of other agents off the folder.
    std::optional<platform::FileLock> folder_lock;
    platform::Handle process = 0;     // the launched process
    platform::WindowHandle hwnd = 0;  // 0 until the window is chosen
    std::uint32_t pid = 0;
    std::uint32_t window_pid = 0;  // 0 until the window is chosen
    // The launched process's creation time, read at the launch: the root of the game's process tree.
    std::optional<std::uint64_t> ctime;

private:
    GamePlatform* platform_;  // null once moved from: nothing left to stop
};

// The handle on which the game's exit is watched: the window owner's when there is one.
platform::Handle watched_process(const GameSession& session);

// The process id that the media, relay and input code receive for the game.
inline std::uint32_t window_owner_pid(const GameSession& session) {
    return session.window_pid != 0 ? session.window_pid : session.pid;
}

// Whether the watched process still runs (false when its state cannot be read).
bool game_still_running(const GameSession& session);

}  // namespace tesvan::game
