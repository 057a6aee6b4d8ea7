#pragma once

#include <optional>
#include <string_view>

#include "input/input_event.h"

namespace tesvan::relay {

// The event of one text frame {"type":"input","payload":...} from the relay service, or none
// when the frame is anything else; such frames are dropped without notice.
std::optional<input::InputEvent> input_from_frame(std::string_view text);

}  // namespace tesvan::relay
