#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "gamepad/vigem_client.h"
#include "input/desktop.h"
#include "input/input_event.h"
#include "platform/window_handle.h"

namespace tesvan::input {

// Mouse button bits of the injector's views.
inline constexpr std::uint8_t kLeftButton = 0x01;
inline constexpr std::uint8_t kRightButton = 0x02;

// Turns the player's events into system input for the game. Presses go out only while the game owns
// the foreground; releases always do. Used by one thread only.
struct InputInjector {
    InputInjector(const Desktop& desktop, std::uint32_t game_pid, platform::WindowHandle game_window)
        : desktop(desktop), game_window(game_window), game_pid(game_pid) {}

    Desktop desktop;
    std::optional<gamepad::VirtualPad> pad;
    std::set<std::uint16_t> fallback_keys;  // held by the gamepad's keyboard fallback
    std::set<std::uint16_t> remote_keys;    // held by the player's key events
    platform::WindowHandle game_window = 0;
    std::uint32_t game_pid = 0;
    std::uint8_t pressed = 0;           // buttons this injector has put down
    std::uint8_t remote_buttons = 0;    // wanted by the player's mouse events
    std::uint8_t fallback_buttons = 0;  // wanted by the fallback's triggers
    bool refusal_reported = false;      // the system's refusal of the injected input has been reported
};

// Plugs in a virtual pad when the bus is there; otherwise says once that the fallback is in use.
InputInjector create_input_injector(const Desktop& desktop, std::uint32_t game_pid, platform::WindowHandle game_window);

void apply_input_event(InputInjector& injector, InputEvent event);

// Brings every key and button this injector holds up and sends the pad the neutral report.
void release_all_input(InputInjector& injector);

void move_mouse_absolute(const Desktop& desktop, platform::WindowHandle game_window, double x, double y);
void sync_mouse_buttons(InputInjector& injector);
void gamepad_keyboard_fallback(InputInjector& injector, std::span<const double> axes, std::span<const double> buttons);

// The virtual key of a player's key code; none for the codes that are not injected.
std::optional<std::uint16_t> virtual_key_of(std::string_view code);

// The scan code (set 1) of the key that a virtual key names on a US keyboard, 0 for a key that is not
// injected. Key codes name positions, so the host's own layout plays no part: on a French keyboard
// KeyQ is still the key right of Tab.
std::uint16_t us_scan_code(std::uint16_t virtual_key);

}  // namespace tesvan::input
