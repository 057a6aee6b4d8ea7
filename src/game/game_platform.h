#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/process_services.h"
#include "platform/system_error.h"
#include "platform/window_services.h"

namespace tesvan::game {

// The monotonic clock and the sleeps of the window wait.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// Everything the game control asks of the system, so that its logic can run against fakes.
struct GamePlatform {
    platform::ProcessServices& processes;
    platform::WindowServices& windows;
    Clock& clock;
    // The user's temporary folder, under which the per-session folders live.
    std::function<std::expected<std::filesystem::path, platform::SystemError>()> temp_dir;
    // One warning line on standard error.
    std::function<void(std::string_view)> warn;
};

// The running system.
GamePlatform& system_game_platform();

}  // namespace tesvan::game
