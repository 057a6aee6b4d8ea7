#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system_error.h"

namespace tesvan::platform {

struct CapturedRun {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Runs a child with its input closed and its output and error captured, and waits for it, at
// most `limit`: a child still running then is killed and the run fails with the system's
// time-out error. A bare program name is looked for as ChildProcess::start says.
std::expected<CapturedRun, SystemError> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(15));

// Runs a child that inherits the agent's three standard streams and waits for its exit code, at
// most `limit`, as run_captured does.
std::expected<int, SystemError> run_inherited(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit = std::chrono::seconds(15));

// The full path of the agent's own executable file.
std::expected<std::filesystem::path, SystemError> current_executable_path();

// Ends the process with `code` while another thread may be loading a library. On Windows the C
// runtime's exit holds a lock that a DLL's start-up takes, and the system's end of a process waits
// for a DLL start-up under way: the process ends at once there, running no exit handler (every
// console line has been written out already). The Linux C library's exit holds nothing that a load
// needs (at most it waits for one under way): the usual exit runs, with the sanitizer build's leak
// check.
[[noreturn]] void exit_while_libraries_load(int code);

}  // namespace tesvan::platform
