/*
 * Implements the input seam over user32: Win32Input turns each call into the matching Windows
 * call, and window handles cross the seam as integers that handle_cast turns back into HWND.
 * send_input converts the variant records into INPUT structures with to_input, and system_input
 * hands every caller the same single instance.
 */
#include "platform/input.h"

#include <windows.h>

#include <array>
#include <type_traits>

#include "platform/win32/handle_cast.h"

namespace tesvan::platform {
namespace {

// The record layout SendInput is told about on 64-bit Windows.
static_assert(sizeof(INPUT) == 40);

// A record that does not hold a KeyboardRecord is read as a MouseRecord; std::get throws
// bad_variant_access if it holds neither. Each field is copied as is, and extra_info is widened to
// ULONG_PTR.
INPUT to_input(const InputRecord& record) {
    INPUT input{};
    if (const auto* key = std::get_if<KeyboardRecord>(&record)) {
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key->virtual_key;
        input.ki.wScan = key->scan;
        input.ki.dwFlags = key->flags;
        input.ki.time = key->time;
        input.ki.dwExtraInfo = static_cast<ULONG_PTR>(key->extra_info);
    } else {
        const auto& mouse = std::get<MouseRecord>(record);
        input.type = INPUT_MOUSE;
        input.mi.dx = mouse.dx;
        input.mi.dy = mouse.dy;
        input.mi.mouseData = mouse.mouse_data;
        input.mi.dwFlags = mouse.flags;
        input.mi.time = mouse.time;
        input.mi.dwExtraInfo = static_cast<ULONG_PTR>(mouse.extra_info);
    }
    return input;
}

class Win32Input final : public InputSystem {
public:
    std::uint32_t send_input(std::span<const InputRecord> records) override {
        // The agent sends one record, or the two of an Alt tap, per call.
        std::array<INPUT, 4> inputs{};
        UINT count = 0;
        for (const InputRecord& record : records) {
            // At most four records are sent; later ones are dropped without notice. For example,
            // six records send the first four, and the result is at most 4, so a caller can
            // compare it with the number it passed.
            if (count == inputs.size()) break;
            inputs[count++] = to_input(record);
        }
        // An empty span returns 0 without calling SendInput.
        if (count == 0) return 0;
        return ::SendInput(count, inputs.data(), sizeof(INPUT));
    }

    WindowHandle foreground_window() override { return handle_cast<WindowHandle>(::GetForegroundWindow()); }
    bool set_foreground_window(WindowHandle window) override {
        return ::SetForegroundWindow(handle_cast<HWND>(window)) != 0;
    }
    bool is_iconic(WindowHandle window) override { return ::IsIconic(handle_cast<HWND>(window)) != 0; }
    bool show_window_async(WindowHandle window, int command) override {
        return ::ShowWindowAsync(handle_cast<HWND>(window), command) != 0;
    }
    bool attach_thread_input(std::uint32_t attach, std::uint32_t attach_to, bool attach_now) override {
        return ::AttachThreadInput(attach, attach_to, attach_now ? TRUE : FALSE) != 0;
    }
    void switch_to_this_window(WindowHandle window, bool alt_tab) override {
        ::SwitchToThisWindow(handle_cast<HWND>(window), alt_tab ? TRUE : FALSE);
    }
    std::uint32_t current_thread_id() override { return ::GetCurrentThreadId(); }
    std::uint32_t window_thread_id(WindowHandle window) override {
        // The process id is not asked for; only the thread id is returned, and 0 comes back for a
        // window the system does not know.
        return ::GetWindowThreadProcessId(handle_cast<HWND>(window), nullptr);
    }

    // The point is converted in place, and nullopt is returned when ClientToScreen fails.
    std::optional<ScreenPoint> client_to_screen(WindowHandle window, ScreenPoint point) override {
        POINT p{point.x, point.y};
        if (!::ClientToScreen(handle_cast<HWND>(window), &p)) return std::nullopt;
        return ScreenPoint{p.x, p.y};
    }
    int system_metrics(int index) override { return ::GetSystemMetrics(index); }
};

}  // namespace

// A function-local static is built once, on the first call, and that start is thread-safe; every
// caller shares this one object.
InputSystem& system_input() {
    static Win32Input input;
    return input;
}

}  // namespace tesvan::platform
