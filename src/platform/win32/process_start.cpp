/*
 * Starts child processes with tight control over what they inherit. Bare program names are
 * resolved by the agent's own search, and the command line is quoted from the argument list. A
 * handle-list attribute limits inheritance to the given standard handles. A child bound for a job
 * is created suspended and resumed only once it is in the job. agent_job supplies a kill-on-close
 * job made once per process, and errors come back as SystemError built from Windows codes.
 */
#include "platform/win32/process_start.h"

#include <memory>
#include <span>

#include "core/text.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/program_search.h"
#include "platform/system_info.h"

namespace tesvan::platform {
namespace {

std::unexpected<SystemError> last_error() { return std::unexpected(last_system_error()); }
std::unexpected<SystemError> error_code(DWORD code) {
    return std::unexpected(system_error_from_code(static_cast<int>(code)));
}

// Converts through WTF-8 so that names with unpaired surrogates survive the round trip to
// windows_command_line and back.
std::expected<std::wstring, SystemError> command_line(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args) {
    const std::wstring& name = program.native();
    // A quote in the program name would break the quoting of the first token, and a NUL would end
    // the line early.
    if (name.find(L'"') != std::wstring::npos || name.find(L'\0') != std::wstring::npos) {
        return error_code(ERROR_INVALID_NAME);
    }
    for (const std::string& arg : args) {
        // A terminating character inside the line would cut off everything after it.
        if (arg.find('\0') != std::string::npos) return error_code(ERROR_INVALID_PARAMETER);
    }
    return wtf8_to_wide(windows_command_line(wide_to_wtf8(name), args, Quoting::where_needed));
}

std::string system_folder() {
    // The first call gives the size with the terminating character, the second the length without it.
    UINT size = ::GetSystemDirectoryW(nullptr, 0);
    std::wstring folder(size, L'\0');
    UINT length = size == 0 ? 0 : ::GetSystemDirectoryW(folder.data(), size);
    // If the second call failed or the folder grew between the calls, length is not below size and
    // the result is empty; for example, size 20 and length 19 keep 19 characters.
    folder.resize(length < size ? length : 0);
    return wide_to_wtf8(folder);
}

// A program named without a folder, looked for by the agent itself: Windows' own search would
// also look in the current folder.
std::expected<std::filesystem::path, SystemError> find_bare_program(const std::filesystem::path& name) {
    ProgramFolders folders;
    folders.system = system_folder();
    if (auto self = current_executable_path()) folders.own = wide_to_wtf8(self->parent_path().native());
    if (auto path = environment_path("PATH")) folders.path = wide_to_wtf8(path->native());
    // Only a candidate that exists and is not a folder is accepted; find_program decides which
    // folders are tried and in what order.
    auto found = find_program(wide_to_wtf8(name.native()), folders, [](const std::string& candidate) {
        return exists_and_is_not_folder(wtf8_to_wide(candidate));
    });
    if (!found) return error_code(ERROR_FILE_NOT_FOUND);
    return std::filesystem::path(wtf8_to_wide(*found));
}

// The attribute list that names the only handles a child inherits.
class InheritList {
public:
    InheritList() = default;
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    // The list is deleted only once init has initialised it; storage_ frees the memory itself.
    ~InheritList() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }

    // `handles` must stay alive until the child is created: the list points into it.
    std::expected<void, SystemError> init(std::span<HANDLE> handles) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<std::byte[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
        // Set before the update so that the destructor still deletes the list if the update fails.
        list_ = list;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                         handles.size_bytes(), nullptr, nullptr)) {
            return last_error();
        }
        return {};
    }

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::unique_ptr<std::byte[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

UniqueHandle inheritable_standard_handle(DWORD which) {
    HANDLE own = ::GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return {};
    HANDLE self = ::GetCurrentProcess();
    HANDLE copy = nullptr;
    // A failure yields an empty handle, which start_child treats as a missing stream.
    if (!::DuplicateHandle(self, own, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {};
    return UniqueHandle(copy);
}

std::expected<HANDLE, SystemError> agent_job() {
    // Made once in a thread-safe static; a failure is kept as well, so later calls return the same
    // error without trying again.
    static const std::expected<HANDLE, SystemError> job = []() -> std::expected<HANDLE, SystemError> {
        HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
        if (made == nullptr) return last_error();
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            // Read before CloseHandle, which could otherwise replace the last error.
            SystemError error = last_system_error();
            ::CloseHandle(made);
            return std::unexpected(error);
        }
        return made;
    }();
    return job;
}

std::expected<StartedProcess, SystemError> start_with_handles(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args,
                                                              std::optional<StandardHandles> standard,
                                                              const std::filesystem::path& folder, HANDLE job) {
    // An empty path is refused up front as file not found.
    if (program.empty()) return error_code(ERROR_FILE_NOT_FOUND);
    std::filesystem::path file = program;
    // A name with any folder part, even a relative one, is used as given; only a bare name is
    // searched for.
    if (!program.has_parent_path()) {
        auto found = find_bare_program(program);
        if (!found) return std::unexpected(found.error());
        file = std::move(*found);
    }
    auto line = command_line(file, args);
    if (!line) return std::unexpected(line.error());

    HANDLE inherited[3];
    std::size_t count = 0;
    STARTUPINFOEXW startup{};
    if (standard) {
        // Only usable handles go into the inherit list, while STARTUPINFO still receives all three
        // as given.
        for (HANDLE handle : {standard->input, standard->output, standard->error}) {
            if (handle != nullptr && handle != INVALID_HANDLE_VALUE) inherited[count++] = handle;
        }
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = standard->input;
        startup.StartupInfo.hStdOutput = standard->output;
        startup.StartupInfo.hStdError = standard->error;
    }
    InheritList list;
    DWORD flags = 0;
    // An empty list is refused; with nothing to inherit the child inherits nothing.
    if (count > 0) {
        if (auto made = list.init(std::span(inherited, count)); !made) return std::unexpected(made.error());
        startup.lpAttributeList = list.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    // The extended size tells CreateProcessW to read lpAttributeList, so it is used only together
    // with EXTENDED_STARTUPINFO_PRESENT.
    startup.StartupInfo.cb = count > 0 ? sizeof startup : sizeof startup.StartupInfo;

    // With the file named, Windows searches nowhere: a name with a folder is taken as it is.
    const wchar_t* application = file.c_str();
    const wchar_t* directory = folder.empty() ? nullptr : folder.c_str();
    // Suspended until it is in the job, so that nothing it starts can escape the job.
    if (job != nullptr) flags |= CREATE_SUSPENDED;
    PROCESS_INFORMATION started{};
    // Inheritance is turned on only when a list limits it; a null environment gives the child the
    // agent's own.
    if (!::CreateProcessW(application, line->data(), nullptr, nullptr, count > 0, flags, nullptr, directory,
                          &startup.StartupInfo, &started)) {
        return last_error();
    }
    // Wrapped at once so that both handles are closed on every return path below.
    StartedProcess process{UniqueHandle(started.hProcess), UniqueHandle(started.hThread), started.dwProcessId};
    if (job != nullptr) {
        // If the job refuses the child, the child is killed before it has run and waited on for up
        // to 3000 ms, and the UniqueHandles close both handles on return.
        if (!::AssignProcessToJobObject(job, process.process.get())) {
            SystemError error = last_system_error();
            ::TerminateProcess(process.process.get(), 1);
            ::WaitForSingleObject(process.process.get(), 3000);
            return std::unexpected(error);
        }
        ::ResumeThread(process.thread.get());
    }
    return process;
}

}  // namespace tesvan::platform
