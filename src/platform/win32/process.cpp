#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/text.h"
#include "platform/win32/process_start.h"
#include "platform/win32/unique_handle.h"

namespace tesvan::platform {
namespace {

std::unexpected<SystemError> last_error() { return std::unexpected(last_system_error()); }
std::unexpected<SystemError> error_code(DWORD code) {
    return std::unexpected(system_error_from_code(static_cast<int>(code)));
}

// Appends one argument so that CommandLineToArgvW and the C run time both give it back unchanged:
// backslashes are literal except before a quote, where each is doubled and the quote escaped.
void append_argument(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(2 * backslashes + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    // The closing quote follows: backslashes before it are doubled too.
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

std::expected<std::wstring, SystemError> command_line(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args) {
    // A quote cannot be part of a file name, and the first word's quotes are not escapes: quoting it
    // plainly keeps a name with spaces in one piece.
    const std::wstring& name = program.native();
    if (name.find(L'"') != std::wstring::npos || name.find(L'\0') != std::wstring::npos) {
        return error_code(ERROR_INVALID_NAME);
    }
    std::wstring line = L'"' + name + L'"';
    for (const std::string& arg : args) {
        // A terminating character inside the line would cut off everything after it.
        if (arg.find('\0') != std::string::npos) return error_code(ERROR_INVALID_PARAMETER);
        line += L' ';
        append_argument(line, wtf8_to_wide(arg));
    }
    return line;
}

// The attribute list that names the only handles a child inherits.
class InheritList {
public:
    InheritList() = default;
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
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

// Starts the child with exactly the given standard handles, which must be inheritable, and no other
// handle of the agent: a child that kept a stray pipe end would hold another capture open.
std::expected<UniqueHandle, SystemError> start_with_handles(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            StandardHandles standard) {
    if (program.empty()) return error_code(ERROR_FILE_NOT_FOUND);
    auto line = command_line(program, args);
    if (!line) return std::unexpected(line.error());

    HANDLE inherited[3];
    std::size_t count = 0;
    for (HANDLE handle : {standard.input, standard.output, standard.error}) {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) inherited[count++] = handle;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = standard.input;
    startup.StartupInfo.hStdOutput = standard.output;
    startup.StartupInfo.hStdError = standard.error;
    InheritList list;
    DWORD flags = 0;
    // An empty list is refused; with nothing to inherit the child inherits nothing.
    if (count > 0) {
        if (auto made = list.init(std::span(inherited, count)); !made) return std::unexpected(made.error());
        startup.lpAttributeList = list.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    startup.StartupInfo.cb = count > 0 ? sizeof startup : sizeof startup.StartupInfo;

    // A bare name goes through the system's program search (application folder, current folder,
    // system folders, PATH, with ".exe" added); a name with a folder is taken as it is.
    const wchar_t* application = program.has_parent_path() ? program.c_str() : nullptr;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(application, line->data(), nullptr, nullptr, count > 0, flags, nullptr, nullptr,
                          &startup.StartupInfo, &started)) {
        return last_error();
    }
    UniqueHandle thread(started.hThread);
    return UniqueHandle(started.hProcess);
}

namespace {

std::expected<int, SystemError> wait_exit_code(const UniqueHandle& process) {
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return last_error();
    // Codes above INT_MAX (an NTSTATUS of a crash) come out negative, as the same bits.
    return static_cast<int>(code);
}

struct Pipe {
    UniqueHandle read;
    UniqueHandle write;  // the child's end, inheritable
};

std::expected<Pipe, SystemError> make_pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) return last_error();
    Pipe pipe{UniqueHandle(read), UniqueHandle(write)};
    if (!::SetHandleInformation(pipe.write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();
    return pipe;
}

// Reads until every writer has closed its end, or until the read is cancelled.
void read_to_end(HANDLE pipe, std::string& sink) {
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) sink.append(buffer, got);
}

// Drains one pipe on a thread of its own. The thread is a Win32 thread so that a read that a
// descendant of the child keeps open can be cancelled (CancelSynchronousIo needs its handle).
class PipeReader {
public:
    explicit PipeReader(HANDLE pipe) : pipe_(pipe) {}
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() { stop(0); }

    std::expected<void, SystemError> start() {
        thread_.reset(::CreateThread(nullptr, 0, &PipeReader::run, this, 0, nullptr));
        if (!thread_) return last_error();
        return {};
    }

    // The text read: once the writers are gone, or what came within `wait_ms`.
    std::string finish(DWORD wait_ms) {
        stop(wait_ms);
        return std::move(text_);
    }

private:
    static DWORD WINAPI run(void* self) {
        auto* reader = static_cast<PipeReader*>(self);
        read_to_end(reader->pipe_, reader->text_);
        return 0;
    }

    void stop(DWORD wait_ms) {
        if (!thread_) return;
        if (::WaitForSingleObject(thread_.get(), wait_ms) == WAIT_TIMEOUT) {
            // A read cancelled just before it starts would block again: cancel until the thread ends.
            do {
                ::CancelSynchronousIo(thread_.get());
            } while (::WaitForSingleObject(thread_.get(), 50) == WAIT_TIMEOUT);
        }
        thread_.reset();
    }

    HANDLE pipe_;
    UniqueHandle thread_;
    std::string text_;
};

// Milliseconds until `deadline`, 0 once it has passed.
DWORD ms_until(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

}  // namespace

std::expected<CapturedRun, SystemError> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    UniqueHandle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                          OPEN_EXISTING, 0, nullptr));
    if (!null_input) return last_error();
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());

    // The readers run before the child does, so that a failure to start one leaves no child behind;
    // they end when the write ends below are closed, child or not.
    PipeReader out_reader(out->read.get());
    PipeReader err_reader(err->read.get());
    if (auto started = out_reader.start(); !started) return std::unexpected(started.error());
    if (auto started = err_reader.start(); !started) return std::unexpected(started.error());
    auto process = start_with_handles(program, args, {null_input.get(), out->write.get(), err->write.get()});
    // Only the child may hold the write ends now, so the reads end when it does.
    out->write.reset();
    err->write.reset();
    null_input.reset();
    if (!process) return std::unexpected(process.error());

    DWORD waited = ::WaitForSingleObject(process->get(), ms_until(deadline));
    if (waited == WAIT_TIMEOUT) {
        ::TerminateProcess(process->get(), 1);
        ::WaitForSingleObject(process->get(), INFINITE);
        out_reader.finish(0);
        err_reader.finish(0);
        return error_code(WAIT_TIMEOUT);
    }
    if (waited != WAIT_OBJECT_0) return last_error();
    // Descendants that keep the pipes open get what is left of the limit.
    CapturedRun run;
    run.out = out_reader.finish(ms_until(deadline));
    run.err = err_reader.finish(ms_until(deadline));
    DWORD code = 0;
    if (!::GetExitCodeProcess(process->get(), &code)) return last_error();
    // Codes above INT_MAX (an NTSTATUS of a crash) come out negative, as the same bits.
    run.exit_code = static_cast<int>(code);
    return run;
}

std::expected<int, SystemError> run_inherited(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) {
    // The child gets inheritable copies of the standard handles, so that the agent's own handles keep
    // their flags and a concurrent start elsewhere inherits none of them.
    UniqueHandle copies[3];
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE self = ::GetCurrentProcess();
    for (int i = 0; i < 3; ++i) {
        HANDLE own = ::GetStdHandle(ids[i]);
        if (own == nullptr || own == INVALID_HANDLE_VALUE) continue;
        HANDLE copy = nullptr;
        // A handle that cannot be copied is left out: the child then runs without that stream.
        if (::DuplicateHandle(self, own, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) copies[i].reset(copy);
    }
    auto process = start_with_handles(program, args, {copies[0].get(), copies[1].get(), copies[2].get()});
    if (!process) return std::unexpected(process.error());
    return wait_exit_code(*process);
}

std::expected<std::filesystem::path, SystemError> current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    // A name that does not fit comes back cut to the buffer's size; the longest name is 32767 units.
    while (true) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return last_error();
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(std::move(buffer));
        }
        if (buffer.size() > 32'768) return error_code(ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace tesvan::platform
