#pragma once

#include <span>

#include "gamepad/vigem_client.h"

namespace tesvan::gamepad {

// The controller report for one gamepad state in the W3C standard layout (axes Y positive
// downwards, buttons 0 to 1, 6 and 7 the analogue triggers). Missing entries count as 0.
XusbReport gamepad_to_xusb_report(std::span<const double> axes, std::span<const double> buttons);

}  // namespace tesvan::gamepad
