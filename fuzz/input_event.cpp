// Feeds arbitrary bytes to the reader of the player's input messages. Whatever reads from bytes
// must also read from the same value parsed by nlohmann, as the relay hands it over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "input/input_event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto event = tesvan::input::parse_input_event(bytes);
    if (!event) return 0;
    auto value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded()) std::abort();
    auto again = tesvan::input::input_event_from_value(std::move(value));
    if (!again || again->index() != event->index()) std::abort();
    return 0;
}
