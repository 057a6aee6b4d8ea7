#include "input/focus.h"

#include "input/input_injector.h"

namespace tesvan::input {

void focus_game_window(const Desktop& desktop, std::uint32_t game_pid, platform::WindowHandle game_window,
                       bool forced) {
    if (game_window == 0) return;
    auto owns = [&] { return game_owns_foreground(desktop, game_pid); };
    if (owns()) return;
    platform::InputSystem& input = desktop.input;
    if (input.is_iconic(game_window)) input.show_window_async(game_window, platform::kSwRestore);
    input.set_foreground_window(game_window);
    if (owns()) return;

    platform::WindowHandle front = input.foreground_window();
    if (front == 0) return;
    std::uint32_t front_thread = input.window_thread_id(front);
    std::uint32_t me = input.current_thread_id();
    if (front_thread != 0 && front_thread != me && input.attach_thread_input(me, front_thread, true)) {
        input.set_foreground_window(game_window);
        input.attach_thread_input(me, front_thread, false);
    }
    if (owns()) return;
    input.switch_to_this_window(game_window, false);
    if (!forced || owns()) return;

    constexpr std::uint16_t kVkMenu = 0x12;
    const platform::InputRecord alt_tap[] = {
        platform::KeyboardRecord{.virtual_key = kVkMenu},
        platform::KeyboardRecord{.virtual_key = kVkMenu, .flags = platform::kKeyeventfKeyUp},
    };
    input.send_input(alt_tap);
    input.set_foreground_window(game_window);
}

}  // namespace tesvan::input
