#include "input/input_injector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "gamepad/xusb_report.h"
#include "platform/console.h"

namespace tesvan::input {
namespace {

using platform::InputRecord;
using platform::KeyboardRecord;
using platform::MouseRecord;

constexpr double kMouseLimit = 1000;
constexpr std::size_t kMaxAxes = 8;
constexpr std::size_t kMaxButtons = 32;
constexpr double kStickDeadZone = 0.35;
constexpr double kPointerDeadZone = 0.08;
constexpr double kPointerSpeed = 18;

constexpr std::uint16_t kVkShift = 0x10;
constexpr std::uint16_t kVkControl = 0x11;

// The fallback key of the standard layout's buttons 0 to 15; 0 for the triggers, which act as mouse buttons.
constexpr std::array<std::uint16_t, 16> kFallbackKeys = {
    0x20, 0x1B, 'R',      'F',         // face buttons: Space, Escape
    'Q',  'E',  0,        0,           // shoulders, triggers
    0x09, 0x0D, kVkShift, kVkControl,  // back: Tab, start: Enter, stick presses
    0x26, 0x28, 0x25,     0x27,        // d-pad: the arrows
};

bool owns_foreground(const InputInjector& injector) {
    return game_owns_foreground(injector.desktop, injector.game_pid);
}

void send(const Desktop& desktop, const InputRecord& record) {
    desktop.input.send_input(std::span<const InputRecord>(&record, 1));
}

void send(InputInjector& injector, const InputRecord& record) {
    std::uint32_t inserted = injector.desktop.input.send_input(std::span<const InputRecord>(&record, 1));
    // Windows drops input meant for a window of a process with higher rights without an error. Only
    // while the game is in front does a refusal point to the game; the line is printed once, since every
    // later event would repeat it.
    if (inserted == 0 && !injector.refusal_reported && owns_foreground(injector)) {
        injector.refusal_reported = true;
        platform::print_err(
            "Remote input was not accepted by Windows: the game may run with higher rights than TesvanoHost");
    }
}

void send_key(InputInjector& injector, std::uint16_t virtual_key, bool down) {
    std::uint16_t scan = us_scan_code(virtual_key);
    if (scan == 0) return;
    KeyboardRecord key;
    key.scan = scan;
    key.flags = platform::kKeyeventfScanCode;
    if (virtual_key >= 0x25 && virtual_key <= 0x28) key.flags |= platform::kKeyeventfExtendedKey;
    if (!down) key.flags |= platform::kKeyeventfKeyUp;
    send(injector, key);
}

MouseRecord mouse_record(std::int32_t dx, std::int32_t dy, std::uint32_t flags) {
    MouseRecord mouse;
    mouse.dx = dx;
    mouse.dy = dy;
    mouse.flags = flags;
    return mouse;
}

void send_mouse(InputInjector& injector, std::int32_t dx, std::int32_t dy, std::uint32_t flags) {
    send(injector, mouse_record(dx, dy, flags));
}

// Half away from zero, clamped to 32 bits.
std::int32_t round_pixels(double value) {
    double r = std::round(value);
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

// The absolute move to a point of the game window's client area; none when the window cannot be read.
std::optional<MouseRecord> absolute_move(const Desktop& desktop, platform::WindowHandle game_window, double x,
                                         double y) {
    auto size = desktop.windows.client_size(game_window);
    if (!size) return std::nullopt;
    auto origin = desktop.input.client_to_screen(game_window, platform::ScreenPoint{0, 0});
    if (!origin) return std::nullopt;
    std::int64_t vx = desktop.input.system_metrics(platform::kSmXVirtualScreen);
    std::int64_t vy = desktop.input.system_metrics(platform::kSmYVirtualScreen);
    std::int64_t vw = desktop.input.system_metrics(platform::kSmCxVirtualScreen);
    std::int64_t vh = desktop.input.system_metrics(platform::kSmCyVirtualScreen);

    auto normalise = [](std::int64_t origin, double fraction, std::int32_t extent, std::int64_t virtual_origin,
                        std::int64_t virtual_extent) {
        std::int64_t pixel = round_pixels(fraction * std::max(extent - 1, 0));
        std::int64_t span = virtual_extent >= 2 ? virtual_extent - 1 : 1;
        std::int64_t n = (origin + pixel - virtual_origin) * 65535 / span;
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, 65535));
    };
    std::int32_t nx = normalise(origin->x, x, size->width, vx, vw);
    std::int32_t ny = normalise(origin->y, y, size->height, vy, vh);
    return mouse_record(
        nx, ny, platform::kMouseeventfMove | platform::kMouseeventfVirtualDesk | platform::kMouseeventfAbsolute);
}

bool all_finite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

double at(std::span<const double> values, std::size_t index) { return index < values.size() ? values[index] : 0.0; }

void apply_key(InputInjector& injector, const Key& key) {
    auto virtual_key = virtual_key_of(key.code);
    if (!virtual_key) return;
    if (key.down) {
        if (owns_foreground(injector)) send_key(injector, *virtual_key, true);
        injector.remote_keys.insert(*virtual_key);
    } else {
        send_key(injector, *virtual_key, false);
        injector.remote_keys.erase(*virtual_key);
    }
}

void apply_mouse(InputInjector& injector, const Mouse& mouse) {
    if (!std::isfinite(mouse.dx) || !std::isfinite(mouse.dy)) return;
    if (std::fabs(mouse.dx) > kMouseLimit || std::fabs(mouse.dy) > kMouseLimit) return;
    if (!owns_foreground(injector)) return;
    if (mouse.x && mouse.y) {
        auto in_range = [](double v) { return std::isfinite(v) && v >= 0 && v <= 1; };
        if (!in_range(*mouse.x) || !in_range(*mouse.y)) return;
        if (auto move = absolute_move(injector.desktop, injector.game_window, *mouse.x, *mouse.y))
            send(injector, *move);
    } else if (mouse.dx != 0 || mouse.dy != 0) {
        send_mouse(injector, round_pixels(mouse.dx), round_pixels(mouse.dy), platform::kMouseeventfMove);
    }
    injector.remote_buttons = mouse.buttons & (kLeftButton | kRightButton);
    sync_mouse_buttons(injector);
}

void apply_gamepad(InputInjector& injector, const Gamepad& pad) {
    if (pad.axes.size() > kMaxAxes || pad.buttons.size() > kMaxButtons) return;
    if (!all_finite(pad.axes) || !all_finite(pad.buttons)) return;
    if (injector.pad) {
        (void)gamepad::vigem_submit_report(*injector.pad, gamepad::gamepad_to_xusb_report(pad.axes, pad.buttons));
    } else {
        gamepad_keyboard_fallback(injector, pad.axes, pad.buttons);
    }
}

}  // namespace

bool game_owns_foreground(const Desktop& desktop, std::uint32_t game_pid) {
    platform::WindowHandle window = desktop.input.foreground_window();
    if (window == 0) return false;
    std::uint32_t pid = desktop.windows.window_process_id(window);
    return pid != 0 && pid == game_pid;
}

std::optional<std::uint16_t> virtual_key_of(std::string_view code) {
    static constexpr std::pair<std::string_view, std::uint16_t> kNamed[] = {
        {"Tab", 0x09},
        {"Enter", 0x0D},
        {"ShiftLeft", kVkShift},
        {"ShiftRight", kVkShift},
        {"ControlLeft", kVkControl},
        {"ControlRight", kVkControl},
        {"Escape", 0x1B},
        {"Space", 0x20},
        {"ArrowLeft", 0x25},
        {"ArrowUp", 0x26},
        {"ArrowRight", 0x27},
        {"ArrowDown", 0x28},
    };
    for (const auto& [name, key] : kNamed) {
        if (code == name) return key;
    }
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
        return static_cast<std::uint16_t>(code[5]);
    }
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
        return static_cast<std::uint16_t>(code[3]);
    }
    return std::nullopt;
}

std::uint16_t us_scan_code(std::uint16_t virtual_key) {
    // The letters in virtual-key order, A to Z, and the digits 0 to 9.
    static constexpr std::uint8_t kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                  0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                  0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    static constexpr std::uint8_t kDigits[10] = {0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    if (virtual_key >= 'A' && virtual_key <= 'Z') return kLetters[virtual_key - 'A'];
    if (virtual_key >= '0' && virtual_key <= '9') return kDigits[virtual_key - '0'];
    switch (virtual_key) {
        case 0x09:  // Tab
            return 0x0F;
        case 0x0D:  // Enter
            return 0x1C;
        case kVkShift:  // the left Shift, as for the generic key
            return 0x2A;
        case kVkControl:  // the left Control
            return 0x1D;
        case 0x1B:  // Escape
            return 0x01;
        case 0x20:  // Space
            return 0x39;
        // The arrows, sent with the extended-key flag.
        case 0x25:
            return 0x4B;
        case 0x26:
            return 0x48;
        case 0x27:
            return 0x4D;
        case 0x28:
            return 0x50;
    }
    return 0;
}

InputInjector create_input_injector(const Desktop& desktop, std::uint32_t game_pid,
                                    platform::WindowHandle game_window) {
    InputInjector injector(desktop, game_pid, game_window);
    if (auto bus = gamepad::vigem_connect_bus(desktop.devices)) {
        // When the event cannot be made, the pad gets an empty one: its requests then fail and the
        // keyboard fallback takes over.
        auto event = desktop.devices.create_event();
        gamepad::VirtualPad pad(std::move(*bus), event ? std::move(*event) : platform::EventHandle());
        bool ready = gamepad::vigem_plugin_target(pad) && gamepad::vigem_wait_device_ready(pad);
        if (ready) {
            injector.pad.emplace(std::move(pad));
        } else {
            (void)gamepad::vigem_unplug_target(pad);
        }
    }
    if (!injector.pad) platform::print_err("ViGEmBus unavailable; gamepad controls use limited keyboard fallback");
    return injector;
}

void apply_input_event(InputInjector& injector, InputEvent event) {
    if (auto* key = std::get_if<Key>(&event)) {
        apply_key(injector, *key);
    } else if (auto* mouse = std::get_if<Mouse>(&event)) {
        apply_mouse(injector, *mouse);
    } else if (auto* pad = std::get_if<Gamepad>(&event)) {
        apply_gamepad(injector, *pad);
    }
}

void move_mouse_absolute(const Desktop& desktop, platform::WindowHandle game_window, double x, double y) {
    if (auto move = absolute_move(desktop, game_window, x, y)) send(desktop, *move);
}

void sync_mouse_buttons(InputInjector& injector) {
    std::uint8_t wanted = injector.remote_buttons | injector.fallback_buttons;
    struct Button {
        std::uint8_t bit;
        std::uint32_t down, up;
    };
    static constexpr Button kButtons[] = {
        {kLeftButton, platform::kMouseeventfLeftDown, platform::kMouseeventfLeftUp},
        {kRightButton, platform::kMouseeventfRightDown, platform::kMouseeventfRightUp},
    };
    for (const Button& button : kButtons) {
        bool want = wanted & button.bit;
        if (want == bool(injector.pressed & button.bit)) continue;
        if (!want) {
            send_mouse(injector, 0, 0, button.up);
        } else if (owns_foreground(injector)) {
            send_mouse(injector, 0, 0, button.down);
        }
    }
    injector.pressed = wanted;
}

void release_all_input(InputInjector& injector) {
    for (std::uint16_t key : injector.fallback_keys) send_key(injector, key, false);
    for (std::uint16_t key : injector.remote_keys) send_key(injector, key, false);
    injector.fallback_keys.clear();
    injector.remote_keys.clear();
    injector.remote_buttons = 0;
    injector.fallback_buttons = 0;
    sync_mouse_buttons(injector);
    if (injector.pad) (void)gamepad::vigem_submit_report(*injector.pad, gamepad::XusbReport{});
}

void gamepad_keyboard_fallback(InputInjector& injector, std::span<const double> axes, std::span<const double> buttons) {
    std::set<std::uint16_t> wanted;
    if (!axes.empty()) {
        double lx = std::clamp(at(axes, 0), -1.0, 1.0);
        double ly = std::clamp(at(axes, 1), -1.0, 1.0);
        if (lx < -kStickDeadZone) wanted.insert('A');
        if (lx > kStickDeadZone) wanted.insert('D');
        if (ly < -kStickDeadZone) wanted.insert('W');
        if (ly > kStickDeadZone) wanted.insert('S');
    }
    for (std::size_t i = 0; i < kFallbackKeys.size() && i < buttons.size(); ++i) {
        if (kFallbackKeys[i] != 0 && buttons[i] > 0.5) wanted.insert(kFallbackKeys[i]);
    }
    for (std::uint16_t key : injector.fallback_keys) {
        if (!wanted.contains(key)) send_key(injector, key, false);
    }
    for (std::uint16_t key : wanted) {
        if (!injector.fallback_keys.contains(key) && owns_foreground(injector)) send_key(injector, key, true);
    }
    injector.fallback_keys = std::move(wanted);

    injector.fallback_buttons = (at(buttons, 7) > 0.5 ? kLeftButton : 0) | (at(buttons, 6) > 0.5 ? kRightButton : 0);
    sync_mouse_buttons(injector);

    double rx = std::clamp(at(axes, 2), -1.0, 1.0);
    double ry = std::clamp(at(axes, 3), -1.0, 1.0);
    if (std::fabs(rx) > kPointerDeadZone || std::fabs(ry) > kPointerDeadZone) {
        send_mouse(injector, round_pixels(rx * kPointerSpeed), round_pixels(ry * kPointerSpeed),
                   platform::kMouseeventfMove);
    }
}

}  // namespace tesvan::input
