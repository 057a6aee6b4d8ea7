// Stand-in for the Windows window services on the X11 display in DISPLAY: top-level windows are
// the root's children, a window's process comes from the X-Resource extension, the root is the one
// monitor, and window styles (which X11 has not) are kept per window so that callers see them stick.
#include "platform/window_services.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "core/utf16.h"
#include "platform/linux/x11_display.h"

namespace tesvan::platform {
namespace {

// The style a window has until it is set: a visible overlapped window.
constexpr std::int32_t kDefaultStyle = 0x10CF0000;
constexpr std::int32_t kDefaultExStyle = 0;

// Per-thread error code in the manner of the Windows last error: set_window_long writes 1400 for a
// missing window, set_last_error writes any code, and last_error reads it; no other call here
// changes it.
thread_local std::uint32_t t_last_error = 0;

// Pairs an X error code with the display's text for it; with a null display the text stays "X
// error".
SystemError x_error(Display* display, int code) {
    char text[256] = "X error";
    if (display != nullptr) XGetErrorText(display, code, text, sizeof text);
    return SystemError{code, text};
}

// ENXIO is the error of every call that needs a display when none could be opened.
SystemError no_display() { return system_error_from_code(ENXIO); }

// Each call takes the shared display lock, through DisplayLock or with_display, for the span of
// its X requests; window styles never reach the server and live in styles_ under their own mutex.
class X11Windows final : public WindowServices {
public:
    // Windows are gathered under the display lock and handed out after it is released, until the
    // callback returns false; with no display or a failed XQueryTree the callback is never called.
    void enum_windows(const std::function<bool(WindowHandle)>& callback) override {
        std::vector<Window> windows;
        x11::with_display([&](Display* d) {
            if (d == nullptr) return;
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return;
            // The tree lists bottom to top; windows are enumerated topmost first.
            for (unsigned i = count; i > 0; --i) windows.push_back(children[i - 1]);
            if (children != nullptr) XFree(children);
        });
        // Without the lock: the callback calls back into these services.
        for (Window w : windows) {
            if (!callback(static_cast<WindowHandle>(w))) break;
        }
    }

    // Viewable means mapped with every ancestor mapped, so a mapped window inside an unmapped
    // parent counts as hidden; a window that no longer exists also reads as hidden.
    bool is_window_visible(WindowHandle window) override {
        return x11::with_display([&](Display* d) {
            XWindowAttributes attributes;
            return d != nullptr && XGetWindowAttributes(d, window, &attributes) != 0 &&
                   attributes.map_state == IsViewable;
        });
    }

    // The owner is the window named in WM_TRANSIENT_FOR; 0 when the hint is missing or there is no
    // display.
    WindowHandle owner_window(WindowHandle window) override {
        return x11::with_display([&](Display* d) -> WindowHandle {
            Window owner = 0;
            if (d == nullptr || XGetTransientForHint(d, window, &owner) == 0) return 0;
            return owner;
        });
    }

    // The client origin is always 0,0 and the size is the window's inside size; a failed
    // XGetWindowAttributes reports the code the error handler recorded, read and cleared by
    // sync_error.
    std::expected<Rect, SystemError> client_rect(WindowHandle window) override {
        x11::DisplayLock lock;
        Display* d = lock.display();
        if (d == nullptr) return std::unexpected(no_display());
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, window, &attributes) == 0) return std::unexpected(x_error(d, lock.sync_error()));
        return Rect{0, 0, attributes.width, attributes.height};
    }

    // The rectangle is the window's origin translated to root coordinates plus its size: a 640x480
    // window at 100,50 gives {100, 50, 740, 530}.
    std::expected<Rect, SystemError> window_rect(WindowHandle window) override {
        x11::DisplayLock lock;
        Display* d = lock.display();
        if (d == nullptr) return std::unexpected(no_display());
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, window, &attributes) == 0) return std::unexpected(x_error(d, lock.sync_error()));
        int x = 0, y = 0;
        Window child = 0;
        // This call's errors are read through sync_error just below, not from its return value.
        XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        if (int error = lock.sync_error()) return std::unexpected(x_error(d, error));
        return Rect{x, y, x + attributes.width, y + attributes.height};
    }

    // Asks the X-Resource extension which client made the window; when several ids come back the
    // last positive pid wins, and 0 stands for no display, window 0, a failed query or no pid.
    std::uint32_t window_process_id(WindowHandle window) override {
        return x11::with_display([&](Display* d) -> std::uint32_t {
            if (d == nullptr || window == 0) return 0;
            XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
            long count = 0;
            XResClientIdValue* values = nullptr;
            if (XResQueryClientIds(d, 1, &spec, &count, &values) != Success) return 0;
            std::uint32_t pid = 0;
            for (long i = 0; i < count; ++i) {
                pid_t found = XResGetClientPid(&values[i]);
                if (found > 0) pid = static_cast<std::uint32_t>(found);
            }
            XResClientIdsDestroy(count, values);
            // The id names a client even after its window is gone: ask whether the window still exists.
            XWindowAttributes attributes;
            if (XGetWindowAttributes(d, window, &attributes) == 0) return 0;
            return pid;
        });
    }

    // Answers from styles_ alone; an index never set gives the default style, the default extended
    // style, or 0 for any other index.
    std::int32_t get_window_long(WindowHandle window, int index) override {
        std::lock_guard lock(styles_mutex_);
        auto it = styles_.find({window, index});
        if (it != styles_.end()) return it->second;
        return index == kGwlStyle ? kDefaultStyle : index == kGwlExStyle ? kDefaultExStyle : 0;
    }

    // Stores a value only for a window the server still knows, and returns what get_window_long
    // gave before the store.
    std::int32_t set_window_long(WindowHandle window, int index, std::int32_t value) override {
        bool exists = x11::with_display([&](Display* d) {
            XWindowAttributes attributes;
            return d != nullptr && XGetWindowAttributes(d, window, &attributes) != 0;
        });
        if (!exists) {
            t_last_error = 1400;  // as Windows reports an invalid window handle
            return 0;
        }
        // Read before styles_mutex_ is taken here: get_window_long locks the same mutex, and
        // std::mutex cannot be locked twice by one thread.
        std::int32_t previous = get_window_long(window, index);
        std::lock_guard lock(styles_mutex_);
        styles_[{window, index}] = value;
        return previous;
    }

    void set_last_error(std::uint32_t code) override { t_last_error = code; }

    // 1400 gets its own text because it is a Windows code; 0 reads as success, and any other code
    // is taken as an errno value.
    SystemError last_error() override {
        if (t_last_error == 1400) return SystemError{1400, "Invalid window handle."};
        return t_last_error == 0 ? SystemError{0, "Success"} : system_error_from_code(static_cast<int>(t_last_error));
    }

    std::expected<Rect, SystemError> adjust_window_rect(Rect client, std::uint32_t, std::uint32_t) override {
        // No window manager, so no frame: the outer rectangle is the client rectangle.
        return client;
    }

    // The X server carries out every request itself and never waits for the client that owns the
    // window, so no call here can hang on a busy game.
    bool window_answers(WindowHandle, std::chrono::milliseconds) override { return true; }

    // The last argument is ignored; a size of zero or less is refused before any request, since
    // the cast to unsigned would turn -1 into a huge size.
    std::expected<void, SystemError> set_window_pos(WindowHandle window, std::int32_t x, std::int32_t y,
                                                    std::int32_t width, std::int32_t height, std::uint32_t) override {
        x11::DisplayLock lock;
        Display* d = lock.display();
        if (d == nullptr) return std::unexpected(no_display());
        if (width <= 0 || height <= 0) return std::unexpected(system_error_from_code(EINVAL));
        XMoveResizeWindow(d, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (int error = lock.sync_error()) return std::unexpected(x_error(d, error));
        return {};
    }

    // Handle 1 names the default screen whenever a display is open, whatever the window; 0 when
    // there is none.
    MonitorHandle monitor_from_window(WindowHandle, std::uint32_t) override {
        return x11::with_display([](Display* d) -> MonitorHandle { return d == nullptr ? 0 : 1; });
    }

    // Only handle 1 is accepted; monitor and work area are both the full default screen, so a
    // 1920x1080 screen gives {0, 0, 1920, 1080} twice.
    std::expected<MonitorInfo, SystemError> monitor_info(MonitorHandle monitor) override {
        x11::DisplayLock lock;
        Display* d = lock.display();
        if (d == nullptr || monitor != 1) return std::unexpected(system_error_from_code(EINVAL));
        Rect screen{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
        return MonitorInfo{screen, screen};
    }

    // Only WM_CLOSE is carried, as a WM_DELETE_WINDOW request that the program may honour or
    // ignore; true means the server took the event without error, not that the window closed.
    bool post_message(WindowHandle window, std::uint32_t message, std::uintptr_t, std::intptr_t) override {
        if (message != kWmClose) return false;
        x11::DisplayLock lock;
        Display* d = lock.display();
        if (d == nullptr) return false;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, window, False, NoEventMask, &event);
        return lock.sync_error() == 0;
    }

    // Counts UTF-16 code units of the same title window_text copies.
    int window_text_length(WindowHandle window) override { return static_cast<int>(title(window).size()); }

    // Copies at most size - 1 units and always ends with a null: title "Hello" into size 4 gives
    // "Hel" and returns 3; size 0 or less writes nothing.
    int window_text(WindowHandle window, char16_t* buffer, int size) override {
        if (size <= 0) return 0;
        std::u16string text = title(window);
        int count = std::min(static_cast<int>(text.size()), size - 1);
        std::copy_n(text.begin(), count, buffer);
        buffer[count] = u'\0';
        return count;
    }

private:
    // _NET_WM_NAME (UTF-8) when the window has it, else WM_NAME.
    std::u16string title(WindowHandle window) {
        // Falls back to WM_NAME when _NET_WM_NAME is missing or not of type UTF8_STRING; both
        // texts go through the same UTF-8 conversion.
        return x11::with_display([&](Display* d) -> std::u16string {
            if (d == nullptr) return {};
            Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
            Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // The length counts 32-bit units, so at most 16384 bytes of the title are read and a
            // longer one is cut there.
            if (XGetWindowProperty(d, window, net_name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) ==
                    Success &&
                data != nullptr) {
                std::string text(reinterpret_cast<char*>(data), count);
                XFree(data);
                if (type == utf8) return utf8_to_utf16(text);
            }
            char* name = nullptr;
            if (XFetchName(d, window, &name) != 0 && name != nullptr) {
                std::string text(name);
                XFree(name);
                return utf8_to_utf16(text);
            }
            return {};
        });
    }

    std::mutex styles_mutex_;
    // Keyed by window and index; an entry stays until overwritten.
    std::map<std::pair<WindowHandle, int>, std::int32_t> styles_;
};

}  // namespace

// Built on the first call and shared by every caller afterwards.
WindowServices& system_windows() {
    static X11Windows services;
    return services;
}

}  // namespace tesvan::platform
