#include "platform/process_services.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstring>
#include <memory>

#include "core/text.h"
#include "core/utf16.h"
#include "platform/win32/unique_handle.h"

namespace tesvan::platform {
namespace {

std::unexpected<SystemError> last_error() { return std::unexpected(last_system_error()); }

HANDLE h(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
Handle handle_of(HANDLE handle) { return reinterpret_cast<Handle>(handle); }

wchar_t* wide(std::u16string& text) { return reinterpret_cast<wchar_t*>(text.data()); }
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Appends one argument so that CommandLineToArgvW and the C run time both give it back unchanged.
void append_quoted(std::wstring& line, std::wstring_view arg) {
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

class Win32Processes final : public ProcessServices {
public:
    std::vector<ProcessEntry> snapshot() override {
        std::vector<ProcessEntry> entries;
        HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snap == nullptr || snap == INVALID_HANDLE_VALUE) return entries;
        PROCESSENTRY32W entry;
        std::memset(&entry, 0, sizeof entry);
        entry.dwSize = sizeof entry;
        for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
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
        return handle_of(process);
    }

    std::expected<std::uint64_t, SystemError> creation_time(Handle process) override {
        FILETIME creation{}, exit{}, kernel{}, user{};
        if (!::GetProcessTimes(h(process), &creation, &exit, &kernel, &user)) return last_error();
        return static_cast<std::uint64_t>(creation.dwLowDateTime) |
               (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32);
    }

    std::expected<std::uint32_t, SystemError> exit_code(Handle process) override {
        DWORD code = 0;
        if (!::GetExitCodeProcess(h(process), &code)) return last_error();
        return code;
    }

    bool terminate(Handle process, std::uint32_t code) override { return ::TerminateProcess(h(process), code) != 0; }

    WaitResult wait(Handle process, std::uint32_t timeout_ms) override {
        switch (::WaitForSingleObject(h(process), timeout_ms)) {
            case WAIT_OBJECT_0:
                return WaitResult::signaled;
            case WAIT_TIMEOUT:
                return WaitResult::timed_out;
            default:
                return WaitResult::failed;
        }
    }

    void close(Handle handle) override {
        if (handle != 0 && h(handle) != INVALID_HANDLE_VALUE) ::CloseHandle(h(handle));
    }

    std::expected<Handle, SystemError> create_job() override {
        HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
        if (job == nullptr) return last_error();
        return handle_of(job);
    }

    std::expected<void, SystemError> set_job_kill_on_close(Handle job) override {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        static_assert(sizeof limits == 144);
        std::memset(&limits, 0, sizeof limits);
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(h(job), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            return last_error();
        }
        return {};
    }

    std::expected<void, SystemError> assign_to_job(Handle job, Handle process) override {
        if (!::AssignProcessToJobObject(h(job), h(process))) return last_error();
        return {};
    }

    bool terminate_job(Handle job, std::uint32_t code) override { return ::TerminateJobObject(h(job), code) != 0; }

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
        if (!::CreateProcessW(wide(application), wide(command_line), nullptr, nullptr, FALSE,
                              CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, block, wide(folder), &startup, &info)) {
            return last_error();
        }
        return CreatedProcess{handle_of(info.hProcess), handle_of(info.hThread), info.dwProcessId};
    }

    void resume_thread(Handle thread) override { ::ResumeThread(h(thread)); }

    std::expected<CreatedProcess, SystemError> start_child(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           const std::filesystem::path& folder) override {
        std::wstring line;
        append_quoted(line, program.native());
        for (const std::string& arg : args) {
            // A terminating character inside the line would cut off everything after it.
            if (arg.find('\0') != std::string::npos)
                return std::unexpected(system_error_from_code(ERROR_INVALID_PARAMETER));
            line += L' ';
            append_quoted(line, wtf8_to_wide(arg));
        }
        // Inheritable copies of the standard handles, named in an attribute list so that the game
        // inherits these three and no other handle of the agent.
        UniqueHandle copies[3];
        HANDLE inherited[3];
        std::size_t count = 0;
        HANDLE self = ::GetCurrentProcess();
        for (DWORD id : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            HANDLE own = ::GetStdHandle(id);
            HANDLE copy = nullptr;
            if (own == nullptr || own == INVALID_HANDLE_VALUE) continue;
            if (!::DuplicateHandle(self, own, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) continue;
            copies[count].reset(copy);
            inherited[count++] = copy;
        }
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup.StartupInfo;
        std::unique_ptr<std::byte[]> list_storage;
        LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
        DWORD flags = 0;
        if (count == 3) {
            SIZE_T size = 0;
            ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
            list_storage = std::make_unique<std::byte[]>(size);
            list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.get());
            if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
            if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                             sizeof(HANDLE) * count, nullptr, nullptr)) {
                ::DeleteProcThreadAttributeList(list);
                return last_error();
            }
            startup.lpAttributeList = list;
            startup.StartupInfo.cb = sizeof startup;
            startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
            startup.StartupInfo.hStdInput = inherited[0];
            startup.StartupInfo.hStdOutput = inherited[1];
            startup.StartupInfo.hStdError = inherited[2];
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
        // Without all three streams the game shares the console as it is, inheriting nothing.
        PROCESS_INFORMATION info{};
        BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, list != nullptr, flags, nullptr,
                                        folder.c_str(), &startup.StartupInfo, &info);
        SystemError error = last_system_error();
        if (list != nullptr) ::DeleteProcThreadAttributeList(list);
        if (!started) return std::unexpected(error);
        return CreatedProcess{handle_of(info.hProcess), handle_of(info.hThread), info.dwProcessId};
    }

    std::vector<std::u16string> environment_strings() override {
        std::vector<std::u16string> entries;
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
    static Win32Processes services;
    return services;
}

}  // namespace tesvan::platform
