#include "platform/linux/x11_display.h"

#include <cstdlib>

namespace tesvan::platform::x11 {
namespace {

std::mutex& display_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Written only with the display lock held.
int g_first_error = 0;

// Xlib's default handler ends the process: a window that vanished between two calls is an ordinary
// outcome here, so the code is recorded for the caller instead.
int record_error(Display*, XErrorEvent* event) {
    if (g_first_error == 0) g_first_error = event->error_code;
    return 0;
}

Display* open_shared_display() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return nullptr;
    XInitThreads();
    Display* display = XOpenDisplay(name);
    if (display != nullptr) XSetErrorHandler(record_error);
    return display;
}

}  // namespace

DisplayLock::DisplayLock() : lock_(display_mutex()) {
    // Opened once; kept open for the life of the agent.
    static Display* shared = open_shared_display();
    display_ = shared;
    g_first_error = 0;
}

int DisplayLock::sync_error() {
    if (display_ == nullptr) return 0;
    XSync(display_, False);
    return std::exchange(g_first_error, 0);
}

}  // namespace tesvan::platform::x11
