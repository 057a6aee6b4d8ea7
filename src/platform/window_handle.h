#pragma once

#include <cstdint>

namespace tesvan::platform {

// A top-level window: an HWND on Windows, an X11 window id in the stand-in. 0 is no window.
using WindowHandle = std::uintptr_t;

}  // namespace tesvan::platform
