#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/child_process.h"
#include "platform/win32/handle_cast.h"
#include "platform/win32/process_start.h"
#include "platform/win32/unique_handle.h"

namespace tesvan::platform {
namespace {

std::unexpected<SystemError> last_error() { return std::unexpected(last_system_error()); }
std::unexpected<SystemError> error_code(DWORD code) {
    return std::unexpected(system_error_from_code(static_cast<int>(code)));
}

// Codes above INT_MAX (an NTSTATUS of a crash) come out negative, as the same bits.
int exit_code_of(const ExitStatus& status) { return static_cast<int>(status.code); }

// Reads until every writer has closed its end, or until the read is cancelled.
void read_to_end(HANDLE pipe, std::string& sink) {
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) sink.append(buffer, got);
}

// Drains one pipe on a thread of its own. The thread is a Win32 thread so that a read that a
// descendant of the child keeps open can be cancelled (CancelSynchronousIo needs its handle).
class PipeDrain {
public:
    explicit PipeDrain(HANDLE pipe) : pipe_(pipe) {}
    PipeDrain(const PipeDrain&) = delete;
    PipeDrain& operator=(const PipeDrain&) = delete;
    ~PipeDrain() { stop(0); }

    std::expected<void, SystemError> start() {
        thread_.reset(::CreateThread(nullptr, 0, &PipeDrain::run, this, 0, nullptr));
        if (!thread_) return last_error();
        return {};
    }

    // Returns the text read: all of it once the writers are gone, or what came within `wait_ms`.
    std::string finish(DWORD wait_ms) {
        stop(wait_ms);
        return std::move(text_);
    }

private:
    static DWORD WINAPI run(void* self) {
        auto* drain = static_cast<PipeDrain*>(self);
        read_to_end(drain->pipe_, drain->text_);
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

// Waits for the child's end until `deadline`; a child still running then is killed, and none is
// returned.
std::expected<std::optional<ExitStatus>, SystemError> wait_within(ChildProcess& child,
                                                                  std::chrono::steady_clock::time_point deadline) {
    DWORD waited = ::WaitForSingleObject(ChildAccess::process_handle(child), ms_until(deadline));
    if (waited == WAIT_TIMEOUT) {
        (void)child.kill_and_wait();
        return std::nullopt;
    }
    if (waited != WAIT_OBJECT_0) return last_error();
    auto status = child.wait();
    if (!status) return std::unexpected(status.error());
    return *status;
}

}  // namespace

std::expected<CapturedRun, SystemError> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto child = ChildProcess::start(program, args, {Stdio::null, Stdio::pipe, Stdio::pipe});
    if (!child) return std::unexpected(child.error());
    // Only the child holds the write ends, so the reads end when it does. When a reader thread
    // cannot be started, the run fails and the child is killed on the way out.
    PipeReader out = *child->take_stdout();
    PipeReader err = *child->take_stderr();
    PipeDrain out_drain(handle_cast<HANDLE>(out.native_handle()));
    PipeDrain err_drain(handle_cast<HANDLE>(err.native_handle()));
    if (auto started = out_drain.start(); !started) return std::unexpected(started.error());
    if (auto started = err_drain.start(); !started) return std::unexpected(started.error());

    auto status = wait_within(*child, deadline);
    if (!status) return std::unexpected(status.error());
    if (!*status) {
        out_drain.finish(0);
        err_drain.finish(0);
        return error_code(WAIT_TIMEOUT);
    }
    // Descendants that keep the pipes open get what is left of the limit.
    CapturedRun run;
    run.out = out_drain.finish(ms_until(deadline));
    run.err = err_drain.finish(ms_until(deadline));
    run.exit_code = exit_code_of(**status);
    return run;
}

std::expected<int, SystemError> run_inherited(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A stream the agent lacks, or one that cannot be copied, is left out: the child then runs
    // without it.
    auto child = ChildProcess::start(program, args, {Stdio::inherit, Stdio::inherit, Stdio::inherit});
    if (!child) return std::unexpected(child.error());
    auto status = wait_within(*child, deadline);
    if (!status) return std::unexpected(status.error());
    if (!*status) return error_code(WAIT_TIMEOUT);
    return exit_code_of(**status);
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

void exit_while_libraries_load(int code) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    // Not reached (a process that ends itself does not come back from TerminateProcess); there for
    // the compiler, which needs a call that does not return.
    ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace tesvan::platform
