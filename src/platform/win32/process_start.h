#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system_error.h"
#include "platform/win32/unique_handle.h"

namespace tesvan::platform {

struct StandardHandles {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

// Starts the child with exactly the given standard handles, which must be inheritable, and no other
// handle of the agent. Returns the process handle.
std::expected<UniqueHandle, SystemError> start_with_handles(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            StandardHandles standard);

}  // namespace tesvan::platform
