#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "platform/window_handle.h"

namespace tesvan::platform {

// The fields of a KEYBDINPUT.
struct KeyboardRecord {
    std::uint16_t virtual_key = 0;  // wVk
    std::uint16_t scan = 0;         // wScan
    std::uint32_t flags = 0;        // dwFlags
    std::uint32_t time = 0;
    std::uintptr_t extra_info = 0;
    bool operator==(const KeyboardRecord&) const = default;
};

// The fields of a MOUSEINPUT.
struct MouseRecord {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::uint32_t mouse_data = 0;
    std::uint32_t flags = 0;  // dwFlags
    std::uint32_t time = 0;
    std::uintptr_t extra_info = 0;
    bool operator==(const MouseRecord&) const = default;
};

// One INPUT record: INPUT_MOUSE (0) or INPUT_KEYBOARD (1).
using InputRecord = std::variant<MouseRecord, KeyboardRecord>;

inline constexpr std::uint32_t kKeyeventfExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyeventfKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyeventfScanCode = 0x0008;

inline constexpr std::uint32_t kMouseeventfMove = 0x0001;
inline constexpr std::uint32_t kMouseeventfLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseeventfLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseeventfRightDown = 0x0008;
inline constexpr std::uint32_t kMouseeventfRightUp = 0x0010;
inline constexpr std::uint32_t kMouseeventfVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseeventfAbsolute = 0x8000;

inline constexpr int kSwRestore = 9;

inline constexpr int kSmXVirtualScreen = 76;
inline constexpr int kSmYVirtualScreen = 77;
inline constexpr int kSmCxVirtualScreen = 78;
inline constexpr int kSmCyVirtualScreen = 79;

struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// Input injection and window focus, one member per Win32 call.
class InputSystem {
public:
    virtual ~InputSystem() = default;

    // SendInput(records.size(), records, sizeof(INPUT)): how many records were inserted.
    virtual std::uint32_t send_input(std::span<const InputRecord> records) = 0;

    // GetForegroundWindow: 0 when no window is in front.
    virtual WindowHandle foreground_window() = 0;
    virtual bool set_foreground_window(WindowHandle window) = 0;
    virtual bool is_iconic(WindowHandle window) = 0;
    // ShowWindowAsync: whether the request was made. Unlike ShowWindow it does not wait for the window's
    // thread, which never answers when the game hangs.
    virtual bool show_window_async(WindowHandle window, int command) = 0;
    virtual bool attach_thread_input(std::uint32_t attach, std::uint32_t attach_to, bool attach_now) = 0;
    virtual void switch_to_this_window(WindowHandle window, bool alt_tab) = 0;
    virtual std::uint32_t current_thread_id() = 0;
    // GetWindowThreadProcessId without the process-id output: the window's thread, 0 when it is gone.
    virtual std::uint32_t window_thread_id(WindowHandle window) = 0;

    // ClientToScreen: none when the call fails.
    virtual std::optional<ScreenPoint> client_to_screen(WindowHandle window, ScreenPoint point) = 0;
    virtual int system_metrics(int index) = 0;
};

// The operating system's input services. On Linux: XTest on the display in DISPLAY (every call
// fails quietly without one).
InputSystem& system_input();

}  // namespace tesvan::platform
