/*
 * Builds the one GamePlatform that connects game control to the real process and window services,
 * a steady clock, the temp folder and standard-error warnings.
 */
#include "game/game_platform.h"

#include <thread>

#include "platform/console.h"
#include "platform/known_folders.h"

namespace tesvan::game {
namespace {

class SteadyClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

GamePlatform& system_game_platform() {
    // Function-local statics are built once, on the first call, and the returned reference stays
    // valid for the rest of the program.
    static SteadyClock clock;
    static GamePlatform platform{platform::system_processes(), platform::system_windows(), clock,
                                 [] { return platform::temp_dir(); },
                                 [](std::string_view line) { platform::print_err(line); }};
    return platform;
}

}  // namespace tesvan::game
