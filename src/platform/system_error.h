#pragma once

#include <string>
#include <system_error>

namespace tesvan::platform {

// An operating-system error: Win32 error code on Windows, errno elsewhere.
struct SystemError {
    int code = 0;
    std::string message;  // the system's own text for the code

    // "<message> (os error N)"
    std::string text() const { return message + " (os error " + std::to_string(code) + ")"; }
};

SystemError system_error_from_code(int code);

// An error that the C++ library reports (a thread that cannot be started, say) with its own text
// and value: its codes are errno values on Windows too, where the system's text for the same
// number would name another error.
inline SystemError system_error_from_library(const std::error_code& code) {
    return SystemError{code.value(), code.message()};
}

// The calling thread's last error (GetLastError or errno).
SystemError last_system_error();

}  // namespace tesvan::platform
