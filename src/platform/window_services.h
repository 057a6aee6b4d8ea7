#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "platform/system_error.h"
#include "platform/window_handle.h"

namespace tesvan::platform {

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

// An HMONITOR; 0 is none.
using MonitorHandle = std::uintptr_t;

struct MonitorInfo {
    Rect monitor;
    Rect work;
};

inline constexpr int kGwlStyle = -16;
inline constexpr int kGwlExStyle = -20;
inline constexpr std::uint32_t kMonitorDefaultToNearest = 2;
inline constexpr std::uint32_t kWmClose = 0x0010;

// Top-level windows and monitors, shaped like the Win32 calls. Every call is thread-safe.
class WindowServices {
public:
    virtual ~WindowServices() = default;

    // EnumWindows: top-level windows, topmost first, until the callback returns false.
    virtual void enum_windows(const std::function<bool(WindowHandle)>& callback) = 0;
    virtual bool is_window_visible(WindowHandle window) = 0;
    // GetWindow with GW_OWNER; 0 when the window has no owner.
    virtual WindowHandle owner_window(WindowHandle window) = 0;
    virtual std::expected<Rect, SystemError> client_rect(WindowHandle window) = 0;
    // The outer rectangle in screen coordinates.
    virtual std::expected<Rect, SystemError> window_rect(WindowHandle window) = 0;
    // GetWindowThreadProcessId's process id; 0 when the window no longer exists.
    virtual std::uint32_t window_process_id(WindowHandle window) = 0;

    virtual std::int32_t get_window_long(WindowHandle window, int index) = 0;
    // SetWindowLongW: the previous value, 0 with the thread's last error set on failure.
    virtual std::int32_t set_window_long(WindowHandle window, int index, std::int32_t value) = 0;
    virtual void set_last_error(std::uint32_t code) = 0;
    // GetLastError of the calling thread; code 0 when there is none.
    virtual SystemError last_error() = 0;

    // AdjustWindowRectEx without a menu.
    virtual std::expected<Rect, SystemError> adjust_window_rect(Rect client, std::uint32_t style,
                                                                std::uint32_t ex_style) = 0;
    // Whether a call that waits for the window's thread would come back: SendMessageTimeoutW of WM_NULL
    // with SMTO_ABORTIFHUNG | SMTO_BLOCK. False when the thread did not answer within `timeout`; true
    // for a window that is gone, since calls on it fail at once with their own error.
    virtual bool window_answers(WindowHandle window, std::chrono::milliseconds timeout) = 0;
    // SetWindowPos without an insert-after window.
    virtual std::expected<void, SystemError> set_window_pos(WindowHandle window, std::int32_t x, std::int32_t y,
                                                            std::int32_t width, std::int32_t height,
                                                            std::uint32_t flags) = 0;

    virtual MonitorHandle monitor_from_window(WindowHandle window, std::uint32_t flags) = 0;
    // GetMonitorInfoW.
    virtual std::expected<MonitorInfo, SystemError> monitor_info(MonitorHandle monitor) = 0;

    virtual bool post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam) = 0;

    virtual int window_text_length(WindowHandle window) = 0;
    // GetWindowTextW into `buffer` of `size` units; the number of units copied.
    virtual int window_text(WindowHandle window, char16_t* buffer, int size) = 0;
};

// The services of the running system (the desktop of this session).
WindowServices& system_windows();

}  // namespace tesvan::platform
