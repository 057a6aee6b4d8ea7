#pragma once

#include <X11/Xlib.h>

#include <mutex>
#include <utility>

namespace tesvan::platform::x11 {

// One connection to the display in DISPLAY, shared by every thread of the agent. Xlib is made
// thread-safe before it is opened, and each user holds the lock for the whole of its requests, so
// replies and errors of two users never mix.
class DisplayLock {
public:
    DisplayLock();
    DisplayLock(const DisplayLock&) = delete;
    DisplayLock& operator=(const DisplayLock&) = delete;

    // Null without a display (no DISPLAY, or it cannot be opened).
    Display* display() const { return display_; }

    // Waits for every request sent so far and returns the X error code of the first one that failed
    // since the lock was taken (or since the last call); 0 when none did.
    int sync_error();

private:
    std::unique_lock<std::mutex> lock_;
    Display* display_ = nullptr;
};

// Runs `f(Display*)` with the shared connection held; the pointer is null without a display.
template <class F>
decltype(auto) with_display(F&& f) {
    DisplayLock lock;
    return std::forward<F>(f)(lock.display());
}

}  // namespace tesvan::platform::x11
