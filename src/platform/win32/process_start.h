#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/system_error.h"
#include "platform/win32/unique_handle.h"

namespace tesvan::platform {

struct StandardHandles {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

struct StartedProcess {
    UniqueHandle process;
    UniqueHandle thread;
    DWORD id = 0;
};

// An inheritable copy of one of the agent's standard handles (STD_INPUT_HANDLE, ...), so that the
// agent's own handle keeps its flags; none when the agent lacks that stream or it cannot be copied.
UniqueHandle inheritable_standard_handle(DWORD which);

// The one way the agent starts a program: with exactly the given standard handles, which must be
// inheritable, and no other handle of the agent (a child that kept a stray pipe end would hold
// another capture open). Without standard handles the child inherits nothing and a console
// program shares the agent's console as it is. It runs in `folder`, or in the agent's working
// folder when that is empty. A bare name is looked for as find_program says, and the file found
// is named to the system, so that Windows searches nowhere itself.
// With `job`, the child is put into that job before it runs its first instruction.
std::expected<StartedProcess, SystemError> start_with_handles(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args,
                                                              std::optional<StandardHandles> standard,
                                                              const std::filesystem::path& folder = {},
                                                              HANDLE job = nullptr);

// The agent's own kill-on-close job, made at its first use. Nothing ever closes the handle: the system
// does when the agent ends, however it ends, and that ends every process in the job.
std::expected<HANDLE, SystemError> agent_job();

// The parts of a ChildProcess that the rest of the Windows code may use.
struct ChildAccess {
    // The process handle, still owned by the child.
    static HANDLE process_handle(const ChildProcess& child);
};

}  // namespace tesvan::platform
