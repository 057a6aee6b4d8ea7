#pragma once

#include <string>

namespace tesvan::platform {

// An operating-system error: Win32 error code on Windows, errno elsewhere.
struct SystemError {
    int code = 0;
    std::string message;  // the system's own text for the code

    // "<message> (os error N)"
    std::string text() const { return message + " (os error " + std::to_string(code) + ")"; }
};

SystemError system_error_from_code(int code);

// The calling thread's last error (GetLastError or errno).
SystemError last_system_error();

}  // namespace tesvan::platform
