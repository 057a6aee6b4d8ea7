/*
 * Implements WindowServices as a thin layer over user32 calls, converting WindowHandle and
 * MonitorHandle to native handles with handle_cast. Calls that report failure through the thread's
 * last error return a SystemError built from it. set_last_error and last_error let callers tell a
 * real zero from a failure where Windows gives no other sign. One instance, reached through
 * system_windows, serves the program.
 */
#include "platform/window_services.h"

#include <windows.h>

#include "platform/win32/handle_cast.h"

namespace tesvan::platform {
namespace {

std::unexpected<SystemError> failure() { return std::unexpected(last_system_error()); }

Rect rect_of(const RECT& r) { return Rect{r.left, r.top, r.right, r.bottom}; }

// context carries the address of the caller's std::function, which lives for the whole synchronous
// EnumWindows call; returning FALSE stops the enumeration.
BOOL CALLBACK enum_callback(HWND window, LPARAM context) {
    auto& callback = *reinterpret_cast<const std::function<bool(WindowHandle)>*>(context);
    return callback(handle_cast<WindowHandle>(window)) ? TRUE : FALSE;
}

class Win32Windows final : public WindowServices {
public:
    void enum_windows(const std::function<bool(WindowHandle)>& callback) override {
        ::EnumWindows(enum_callback, reinterpret_cast<LPARAM>(&callback));
    }

    bool is_window_visible(WindowHandle window) override { return ::IsWindowVisible(handle_cast<HWND>(window)) != 0; }

    // Yields a null handle when the window has no owner.
    WindowHandle owner_window(WindowHandle window) override {
        return handle_cast<WindowHandle>(::GetWindow(handle_cast<HWND>(window), GW_OWNER));
    }

    std::expected<Rect, SystemError> client_rect(WindowHandle window) override {
        RECT r{};
        if (!::GetClientRect(handle_cast<HWND>(window), &r)) return failure();
        return rect_of(r);
    }

    std::expected<Rect, SystemError> window_rect(WindowHandle window) override {
        RECT r{};
        if (!::GetWindowRect(handle_cast<HWND>(window), &r)) return failure();
        return rect_of(r);
    }

    std::uint32_t window_process_id(WindowHandle window) override {
        DWORD pid = 0;
        // A thread id of 0 means the window is gone or invalid, and 0 is then returned as the
        // process id.
        if (::GetWindowThreadProcessId(handle_cast<HWND>(window), &pid) == 0) return 0;
        return pid;
    }

    std::int32_t get_window_long(WindowHandle window, int index) override {
        return ::GetWindowLongW(handle_cast<HWND>(window), index);
    }

    // The previous value is returned, and 0 can be either a real value or a failure; clear the
    // error with set_last_error first and check last_error to tell them apart.
    std::int32_t set_window_long(WindowHandle window, int index, std::int32_t value) override {
        return ::SetWindowLongW(handle_cast<HWND>(window), index, value);
    }

    void set_last_error(std::uint32_t code) override { ::SetLastError(code); }

    SystemError last_error() override {
        DWORD code = ::GetLastError();
        return system_error_from_code(static_cast<int>(code));
    }

    std::expected<Rect, SystemError> adjust_window_rect(Rect client, std::uint32_t style,
                                                        std::uint32_t ex_style) override {
        RECT r{client.left, client.top, client.right, client.bottom};
        // Grows the client rectangle by the frame for the given styles, counting no menu bar.
        if (!::AdjustWindowRectEx(&r, style, FALSE, ex_style)) return failure();
        return rect_of(r);
    }

    bool window_answers(WindowHandle window, std::chrono::milliseconds timeout) override {
        HWND hwnd = handle_cast<HWND>(window);
        DWORD_PTR result = 0;
        auto ms = static_cast<UINT>(timeout.count());
        // The send fails for a hung window or one that does not answer within the timeout; the
        // result is then true only if the window has since been destroyed.
        if (::SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, ms, &result) != 0) return true;
        return ::IsWindow(hwnd) == 0;
    }

    std::expected<void, SystemError> set_window_pos(WindowHandle window, std::int32_t x, std::int32_t y,
                                                    std::int32_t width, std::int32_t height,
                                                    std::uint32_t flags) override {
        if (!::SetWindowPos(handle_cast<HWND>(window), nullptr, x, y, width, height, flags)) return failure();
        return {};
    }

    MonitorHandle monitor_from_window(WindowHandle window, std::uint32_t flags) override {
        return handle_cast<MonitorHandle>(::MonitorFromWindow(handle_cast<HWND>(window), flags));
    }

    std::expected<MonitorInfo, SystemError> monitor_info(MonitorHandle monitor) override {
        MONITORINFO info{};
        static_assert(sizeof info == 40);
        info.cbSize = sizeof info;
        if (!::GetMonitorInfoW(handle_cast<HMONITOR>(monitor), &info)) {
            return failure();
        }
        // rcMonitor is the whole monitor and rcWork the part not taken by taskbars and similar
        // bars.
        return MonitorInfo{rect_of(info.rcMonitor), rect_of(info.rcWork)};
    }

    bool post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                      std::intptr_t lparam) override {
        return ::PostMessageW(handle_cast<HWND>(window), message, wparam, lparam) != 0;
    }

    int window_text_length(WindowHandle window) override { return ::GetWindowTextLengthW(handle_cast<HWND>(window)); }

    int window_text(WindowHandle window, char16_t* buffer, int size) override {
        // size counts the terminator; the return is the number of characters copied, or 0 for none
        // or on failure.
        return ::GetWindowTextW(handle_cast<HWND>(window), reinterpret_cast<wchar_t*>(buffer), size);
    }
};

}  // namespace

WindowServices& system_windows() {
    static Win32Windows services;
    return services;
}

}  // namespace tesvan::platform
