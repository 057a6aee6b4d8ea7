/*
 * Implements ProcessServices on Win32 by handing each call to the matching kernel32 function and
 * converting between the portable Handle type and HANDLE with handle_cast. Where the interface
 * reports an error, the SystemError is built from the thread's last error right after the failing
 * call. Handles returned by open_process, create_job, create_suspended_process and start_child
 * belong to the caller, who gives them back through close. A single instance, reached through
 * system_processes, serves the whole program.
 */
#include "platform/process_services.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstring>
#include <optional>

#include "core/utf16.h"
#include "platform/win32/handle_cast.h"
#include "platform/win32/process_start.h"
#include "platform/win32/unique_handle.h"

namespace tesvan::platform {
namespace {

// Must be called directly after the failing API call, before anything else can overwrite the
// thread's last error.
std::unexpected<SystemError> last_error() { return std::unexpected(last_system_error()); }

// On Windows wchar_t and char16_t are both 16-bit UTF-16 units, so the buffer is reinterpreted in
// place; the non-const form serves CreateProcessW, which may write into the command line.
wchar_t* wide(std::u16string& text) { return reinterpret_cast<wchar_t*>(text.data()); }
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

class Win32Processes final : public ProcessServices {
public:
    std::vector<ProcessEntry> snapshot() override {
        std::vector<ProcessEntry> entries;
        // A failed snapshot yields an empty list, so callers cannot tell it apart from seeing no
        // processes.
        HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snap == nullptr || snap == INVALID_HANDLE_VALUE) return entries;
        PROCESSENTRY32W entry;
        std::memset(&entry, 0, sizeof entry);
        // dwSize must be set before Process32FirstW, and the same structure is reused for every
        // later entry.
        entry.dwSize = sizeof entry;
        for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
            // Capped at MAX_PATH so that a name without a terminator is never read past the array.
            std::size_t length = ::wcsnlen(entry.szExeFile, MAX_PATH);
            std::u16string name(reinterpret_cast<const char16_t*>(entry.szExeFile), length);
            entries.push_back(ProcessEntry{entry.th32ProcessID, entry.th32ParentProcessID, utf16_to_utf8_lossy(name)});
        }
        ::CloseHandle(snap);
        return entries;
    }

    std::expected<Handle, SystemError> open_process(std::uint32_t access, std::uint32_t pid) override {
        HANDLE process = ::OpenProcess(access, FALSE, pid);
        if (process == nullptr) return last_error();
        return handle_cast<Handle>(process);
    }

    std::expected<std::uint64_t, SystemError> creation_time(Handle process) override {
        FILETIME creation{}, exit{}, kernel{}, user{};
        if (!::GetProcessTimes(handle_cast<HANDLE>(process), &creation, &exit, &kernel, &user)) return last_error();
        // FILETIME splits one 64-bit count into two halves; for example, high 1 and low 2 give
        // 4294967298.
        return static_cast<std::uint64_t>(creation.dwLowDateTime) |
               (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32);
    }

    std::expected<std::uint32_t, SystemError> exit_code(Handle process) override {
        DWORD code = 0;
        if (!::GetExitCodeProcess(handle_cast<HANDLE>(process), &code)) return last_error();
        return code;
    }

    bool terminate(Handle process, std::uint32_t code) override {
        return ::TerminateProcess(handle_cast<HANDLE>(process), code) != 0;
    }

    // Any result other than the two named ones, such as WAIT_FAILED or WAIT_ABANDONED, is reported
    // as failed.
    WaitResult wait(Handle process, std::uint32_t timeout_ms) override {
        switch (::WaitForSingleObject(handle_cast<HANDLE>(process), timeout_ms)) {
            case WAIT_OBJECT_0:
                return WaitResult::signaled;
            case WAIT_TIMEOUT:
                return WaitResult::timed_out;
            default:
                return WaitResult::failed;
        }
    }

    // Zero and INVALID_HANDLE_VALUE are skipped; the latter is also the current-process pseudo
    // handle, which must not be closed.
    void close(Handle handle) override {
        if (handle != 0 && handle_cast<HANDLE>(handle) != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_cast<HANDLE>(handle));
    }

    std::expected<Handle, SystemError> create_job() override {
        HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
        if (job == nullptr) return last_error();
        return handle_cast<Handle>(job);
    }

    std::expected<void, SystemError> set_job_kill_on_close(Handle job) override {
        // Zeroed first so that kill-on-close is the only limit the job gets.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        static_assert(sizeof limits == 144);
        std::memset(&limits, 0, sizeof limits);
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(handle_cast<HANDLE>(job), JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits)) {
            return last_error();
        }
        return {};
    }

    std::expected<void, SystemError> assign_to_job(Handle job, Handle process) override {
        if (!::AssignProcessToJobObject(handle_cast<HANDLE>(job), handle_cast<HANDLE>(process))) return last_error();
        return {};
    }

    bool terminate_job(Handle job, std::uint32_t code) override {
        return ::TerminateJobObject(handle_cast<HANDLE>(job), code) != 0;
    }

    // ActiveProcesses counts the processes in the job right now and drops as they exit.
    std::expected<std::uint32_t, SystemError> job_active_processes(Handle job) override {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (!::QueryInformationJobObject(handle_cast<HANDLE>(job), JobObjectBasicAccountingInformation, &accounting,
                                         sizeof accounting, nullptr)) {
            return last_error();
        }
        return accounting.ActiveProcesses;
    }

    // The child starts with its first thread suspended and inherits no handles; the caller must
    // call resume_thread on the returned thread and later close both handles. The environment is a
    // UTF-16 block in Windows' own layout.
    std::expected<CreatedProcess, SystemError> create_suspended_process(const std::u16string& application,
                                                                        std::u16string& command_line,
                                                                        const std::u16string& environment,
                                                                        const std::u16string& folder) override {
        STARTUPINFOW startup;
        static_assert(sizeof startup == 104);
        std::memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // The block is only read; the API takes it through a non-const pointer.
        auto* block = const_cast<char16_t*>(environment.c_str());
        // The command line goes in as a writable buffer because CreateProcessW may change it in
        // place.
        if (!::CreateProcessW(wide(application), wide(command_line), nullptr, nullptr, FALSE,
                              CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, block, wide(folder), &startup, &info)) {
            return last_error();
        }
        return CreatedProcess{handle_cast<Handle>(info.hProcess), handle_cast<Handle>(info.hThread), info.dwProcessId};
    }

    void resume_thread(Handle thread) override { ::ResumeThread(handle_cast<HANDLE>(thread)); }

    std::expected<CreatedProcess, SystemError> start_child(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           const std::filesystem::path& folder) override {
        // Inheritable copies of the standard handles, so that the game inherits these three and no
        // other handle of the agent; without all three it shares the console as it is, inheriting nothing.
        UniqueHandle copies[3] = {inheritable_standard_handle(STD_INPUT_HANDLE),
                                  inheritable_standard_handle(STD_OUTPUT_HANDLE),
                                  inheritable_standard_handle(STD_ERROR_HANDLE)};
        std::optional<StandardHandles> standard;
        // The copies are passed on only when all three exist; otherwise start_with_handles gets no
        // handles at all.
        if (copies[0] && copies[1] && copies[2]) {
            standard = StandardHandles{copies[0].get(), copies[1].get(), copies[2].get()};
        }
        // No job is given, so the child starts running at once.
        auto started = start_with_handles(program, args, standard, folder);
        if (!started) return std::unexpected(started.error());
        // Ownership moves from the UniqueHandles to the caller. The standard-handle copies close
        // when this function returns, after the child has already inherited its own.
        return CreatedProcess{handle_cast<Handle>(started->process.release()),
                              handle_cast<Handle>(started->thread.release()), started->id};
    }

    std::vector<std::u16string> environment_strings() override {
        std::vector<std::u16string> entries;
        // The block is a run of NUL-terminated NAME=value strings ended by an empty one; for
        // example, A=1\0B=2\0\0 gives two entries.
        wchar_t* block = ::GetEnvironmentStringsW();
        if (block == nullptr) return entries;
        for (const wchar_t* p = block; *p != L'\0';) {
            std::size_t length = std::wcslen(p);
            entries.emplace_back(reinterpret_cast<const char16_t*>(p), length);
            p += length + 1;
        }
        ::FreeEnvironmentStringsW(block);
        return entries;
    }
};

}  // namespace

ProcessServices& system_processes() {
    // Constructed once, on the first call, and shared by every caller from then on.
    static Win32Processes services;
    return services;
}

}  // namespace tesvan::platform
