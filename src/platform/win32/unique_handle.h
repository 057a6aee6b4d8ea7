#pragma once

#include <windows.h>

#include <utility>

namespace tesvan::platform {

// Sole owner of a kernel handle: it is closed exactly once, when the owner is reset or destroyed.
// Null and INVALID_HANDLE_VALUE both mean "no handle": CreateFileW fails with the latter, most other
// calls with the former, and the current-process pseudo handle equals the latter and must not be closed.
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return is_handle(handle_); }

    // Gives up ownership without closing.
    HANDLE release() noexcept { return std::exchange(handle_, nullptr); }

    // Closes the owned handle, if any, and takes `handle` instead.
    void reset(HANDLE handle = nullptr) noexcept {
        HANDLE old = std::exchange(handle_, handle);
        if (is_handle(old)) ::CloseHandle(old);
    }

private:
    static bool is_handle(HANDLE handle) noexcept { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

    HANDLE handle_ = nullptr;
};

}  // namespace tesvan::platform
