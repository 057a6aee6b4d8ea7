#pragma once

#include <cstdint>
#include <optional>

#include "platform/device_io.h"
#include "platform/input.h"
#include "platform/window_handle.h"

namespace tesvan::input {

struct ClientSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The window services the injector and the input thread ask about the game's window.
class GameWindows {
public:
    virtual ~GameWindows() = default;

    // GetWindowThreadProcessId's process id, 0 when the window is gone.
    virtual std::uint32_t window_process_id(platform::WindowHandle window) = 0;
    // GetClientRect: none when the call fails.
    virtual std::optional<ClientSize> client_size(platform::WindowHandle window) = 0;
    // Whether the window is still one of the game's process tree rooted at root_pid.
    virtual bool belongs_to_process(std::uint32_t root_pid, platform::WindowHandle window) = 0;
};

// Everything the input thread touches of the operating system.
struct Desktop {
    platform::InputSystem& input;
    GameWindows& windows;
    platform::DeviceIo& devices;
};

// The operating system's services.
Desktop system_desktop();

// The foreground window belongs to game_pid. A window whose owner cannot be told (process id 0)
// never counts as the game's.
bool game_owns_foreground(const Desktop& desktop, std::uint32_t game_pid);

}  // namespace tesvan::input
