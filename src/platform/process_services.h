#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system_error.h"

namespace tesvan::platform {

// A kernel handle as the seam passes it around (a HANDLE on Windows); 0 is no handle. The owner closes
// it with `ProcessServices::close`.
using Handle = std::uintptr_t;

// Process access rights, as OpenProcess takes them.
inline constexpr std::uint32_t kSynchronize = 0x00100000;
inline constexpr std::uint32_t kProcessTerminate = 0x0001;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;

// The exit code reported for a process that still runs.
inline constexpr std::uint32_t kStillActive = 259;

enum class WaitResult { signaled, timed_out, failed };

// One entry of a process snapshot.
struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;  // the creator's id; it may be stale
    std::string exe_name;          // file name of the executable, invalid characters replaced

    bool operator==(const ProcessEntry&) const = default;
};

// A process created suspended, with its main thread.
struct CreatedProcess {
    Handle process = 0;
    Handle thread = 0;
    std::uint32_t pid = 0;
};

// Processes, job objects and process creation, shaped like the Win32 calls. Every call is thread-safe.
class ProcessServices {
public:
    virtual ~ProcessServices() = default;

    // Every process of the system in snapshot order; empty when no snapshot can be taken.
    virtual std::vector<ProcessEntry> snapshot() = 0;

    // OpenProcess, not inheritable.
    virtual std::expected<Handle, SystemError> open_process(std::uint32_t access, std::uint32_t pid) = 0;
    // GetProcessTimes' creation time as one 64-bit number (only ever compared for equality).
    virtual std::expected<std::uint64_t, SystemError> creation_time(Handle process) = 0;
    // GetExitCodeProcess: kStillActive while the process runs.
    virtual std::expected<std::uint32_t, SystemError> exit_code(Handle process) = 0;
    virtual bool terminate(Handle process, std::uint32_t exit_code) = 0;
    // WaitForSingleObject on a process with a time-out in milliseconds.
    virtual WaitResult wait(Handle process, std::uint32_t timeout_ms) = 0;
    virtual void close(Handle handle) = 0;

    // CreateJobObjectW without attributes or name.
    virtual std::expected<Handle, SystemError> create_job() = 0;
    // SetInformationJobObject with only JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE set.
    virtual std::expected<void, SystemError> set_job_kill_on_close(Handle job) = 0;
    virtual std::expected<void, SystemError> assign_to_job(Handle job, Handle process) = 0;
    virtual bool terminate_job(Handle job, std::uint32_t exit_code) = 0;
    // QueryInformationJobObject's JOBOBJECT_BASIC_ACCOUNTING_INFORMATION.ActiveProcesses: how many
    // processes of the job have not ended yet.
    virtual std::expected<std::uint32_t, SystemError> job_active_processes(Handle job) = 0;

    // CreateProcessW with CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, no inherited handles and an
    // empty STARTUPINFOW. Each text ends in a NUL unit; `environment` is a double-NUL-ended block.
    virtual std::expected<CreatedProcess, SystemError> create_suspended_process(const std::u16string& application,
                                                                                std::u16string& command_line,
                                                                                const std::u16string& environment,
                                                                                const std::u16string& folder) = 0;
    virtual void resume_thread(Handle thread) = 0;

    // A plain child with the agent's environment and standard streams, each argument passed unchanged.
    virtual std::expected<CreatedProcess, SystemError> start_child(const std::filesystem::path& program,
                                                                   const std::vector<std::string>& args,
                                                                   const std::filesystem::path& folder) = 0;

    // The agent's environment entries ("name=value") in the system's order, as UTF-16.
    virtual std::vector<std::u16string> environment_strings() = 0;
};

// The services of the running system.
ProcessServices& system_processes();

}  // namespace tesvan::platform
