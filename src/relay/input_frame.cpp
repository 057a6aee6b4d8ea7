/*
 * Turns one relay text frame into an input event, yielding none for invalid JSON, non-objects and
 * any type other than input.
 */
#include "relay/input_frame.h"

#include <nlohmann/json.hpp>

namespace tesvan::relay {

std::optional<input::InputEvent> input_from_frame(std::string_view text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "input") {
        return std::nullopt;
    }
    auto payload = value.find("payload");
    // A missing payload goes on as JSON null, so input_event_from_value alone decides whether that
    // makes an event.
    nlohmann::json body = payload == value.end() ? nlohmann::json(nullptr) : std::move(*payload);
    auto event = input::input_event_from_value(std::move(body));
    if (!event) return std::nullopt;
    return std::move(*event);
}

}  // namespace tesvan::relay
