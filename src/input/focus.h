#pragma once

#include <cstdint>

#include "input/desktop.h"
#include "platform/window_handle.h"

namespace tesvan::input {

// Tries to bring the game's window to the front; `forced` adds an Alt tap, which lets a background
// thread take the foreground when the system would refuse it.
void focus_game_window(const Desktop& desktop, std::uint32_t game_pid, platform::WindowHandle game_window, bool forced);

}  // namespace tesvan::input
