#pragma once

#include <type_traits>

namespace tesvan::platform {

// The seam carries the system's handles (HANDLE, HWND, HMONITOR, HDEVINFO) as integers of their
// size; this turns one form into the other.
template <class To, class From>
To handle_cast(From value) noexcept {
    static_assert(std::is_pointer_v<To> != std::is_pointer_v<From>, "one side is the system's handle");
    static_assert(sizeof(To) == sizeof(From));
    return reinterpret_cast<To>(value);
}

}  // namespace tesvan::platform
