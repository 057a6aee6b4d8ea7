#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace tesvan::platform {

SystemError system_error_from_code(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return SystemError{code, text};
}

SystemError last_system_error() { return system_error_from_code(errno); }

}  // namespace tesvan::platform
