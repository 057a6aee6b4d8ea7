#include "gamepad/xusb_report.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tesvan::gamepad {
namespace {

// Report bits of the standard layout's buttons 0 to 15; the triggers (6, 7) are values, not bits.
constexpr std::array<std::uint16_t, 16> kButtonBits = {
    0x1000, 0x2000, 0x4000, 0x8000,  // A, B, X, Y
    0x0100, 0x0200,                  // shoulders
    0,      0,                       // triggers
    0x0020, 0x0010,                  // back, start
    0x0040, 0x0080,                  // stick presses
    0x0001, 0x0002, 0x0004, 0x0008,  // d-pad up, down, left, right
};

double at(std::span<const double> values, std::size_t index) { return index < values.size() ? values[index] : 0.0; }

std::uint8_t trigger(double value) {
    if (value > 1) return 255;
    return static_cast<std::uint8_t>(std::max(value, 0.0) * 255);
}

std::int16_t stick(double value) { return static_cast<std::int16_t>(std::clamp(value, -1.0, 1.0) * 32767); }

}  // namespace

XusbReport gamepad_to_xusb_report(std::span<const double> axes, std::span<const double> buttons) {
    XusbReport report;
    for (std::size_t i = 0; i < kButtonBits.size() && i < buttons.size(); ++i) {
        if (buttons[i] > 0.5) report.buttons |= kButtonBits[i];
    }
    report.left_trigger = trigger(at(buttons, 6));
    report.right_trigger = trigger(at(buttons, 7));
    report.left_stick_x = stick(at(axes, 0));
    report.left_stick_y = stick(-at(axes, 1));
    report.right_stick_x = stick(at(axes, 2));
    report.right_stick_y = stick(-at(axes, 3));
    return report;
}

}  // namespace tesvan::gamepad
