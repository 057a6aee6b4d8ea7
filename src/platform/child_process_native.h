#pragma once

#include <cstdint>

namespace tesvan::platform {

// What the code shared by every system (child_process.cpp) needs from each system's own file.

// Closes a pipe end or a process handle (a file descriptor here, a HANDLE on Windows) if it is
// open, and marks it closed (-1).
void close_native_handle(std::intptr_t& handle);

}  // namespace tesvan::platform
