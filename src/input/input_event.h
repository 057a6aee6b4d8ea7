#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace tesvan::input {

// One remote input message of the player. Everything is owned by the event.
struct Key {
    std::string code;
    bool down = false;
};

struct Mouse {
    double dx = 0;
    double dy = 0;
    std::uint8_t buttons = 0;  // bit 0 left, bit 1 right; the other bits are carried and ignored
    std::optional<double> x;   // 0 to 1 across the client area
    std::optional<double> y;
};

// W3C standard gamepad layout.
struct Gamepad {
    std::vector<double> axes;
    std::vector<double> buttons;
};

struct Stop {};

using InputEvent = std::variant<Key, Mouse, Gamepad, Stop>;

// The raw bytes of one data-channel message. The error text is for tests only: callers drop
// a message that does not read without any notice.
Result<InputEvent> parse_input_event(std::string_view bytes);

// An already-read JSON value, such as the payload of a relay input message.
Result<InputEvent> input_event_from_value(nlohmann::json value);

}  // namespace tesvan::input
