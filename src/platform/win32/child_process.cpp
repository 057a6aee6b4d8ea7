/*
 * Runs child programs on Windows, with each standard stream inherited, sent to NUL or connected to
 * an anonymous pipe. start builds the three ends the child will hold and starts the program in the
 * agent's job through start_with_handles, keeping the agent's own pipe ends as PipeReader and
 * PipeWriter. try_wait, wait and kill share the stored process handle and cache the exit status in
 * status_, so once it is known no later call asks the system again. Native handles are held as
 * integers, where both 0 and -1 mean no handle.
 */
#include "platform/child_process.h"

#include <windows.h>

#include <utility>

#include "platform/child_process_native.h"
#include "platform/win32/handle_cast.h"
#include "platform/win32/process_start.h"
#include "platform/win32/unique_handle.h"

namespace tesvan::platform {

// Wraps a raw pipe handle in a reader or writer by storing it, converted to an integer, in the
// handle_ that those types keep.
struct PipeAccess {
    static PipeReader reader(HANDLE handle) {
        PipeReader r;
        r.handle_ = handle_cast<std::intptr_t>(handle);
        return r;
    }
    static PipeWriter writer(HANDLE handle) {
        PipeWriter w;
        w.handle_ = handle_cast<std::intptr_t>(handle);
        return w;
    }
};

namespace {

std::unexpected<SystemError> last_error() { return std::unexpected(last_system_error()); }

// Chunks of one read or write: the calls take 32-bit sizes.
DWORD chunk(std::size_t size) { return size > 0x4000'0000 ? 0x4000'0000 : static_cast<DWORD>(size); }

}  // namespace

HANDLE ChildAccess::process_handle(const ChildProcess& child) { return handle_cast<HANDLE>(child.process_); }

// Sets the value to -1 afterwards, so calling this a second time closes nothing.
void close_native_handle(std::intptr_t& value) {
    if (value != -1 && value != 0) ::CloseHandle(handle_cast<HANDLE>(value));
    value = -1;
}

// --- pipes ------------------------------------------------------------------

std::expected<std::size_t, SystemError> PipeReader::read(std::span<std::uint8_t> buffer) {
    DWORD got = 0;
    if (!::ReadFile(handle_cast<HANDLE>(handle_), buffer.data(), chunk(buffer.size()), &got, nullptr)) {
        // The writers are gone: that is the end of the stream, as on the other platforms.
        if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
        return last_error();
    }
    // May be fewer bytes than the buffer holds, since one call reads at most 0x4000'0000 bytes; 0
    // means the writers are gone.
    return got;
}

std::expected<std::size_t, SystemError> PipeWriter::write(std::span<const std::uint8_t> data) {
    DWORD written = 0;
    if (!::WriteFile(handle_cast<HANDLE>(handle_), data.data(), chunk(data.size()), &written, nullptr))
        return last_error();
    // May be fewer bytes than given, since one call writes at most 0x4000'0000 bytes, so the
    // caller loops over the rest.
    return written;
}

// A read or write whose I/O was cancelled fails with ERROR_OPERATION_ABORTED, which counts as
// interrupted rather than as an error.
bool is_interrupted(const SystemError& error) { return error.code == ERROR_OPERATION_ABORTED; }

std::expected<Pipe, SystemError> create_pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    // Neither end is inheritable here, because no security attributes are passed.
    if (!::CreatePipe(&read, &write, nullptr, 0)) return last_error();
    return Pipe{PipeAccess::reader(read), PipeAccess::writer(write)};
}

// --- child processes -----------------------------------------------------------

std::expected<ChildProcess, SystemError> ChildProcess::start(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args, ChildStdio stdio) {
    // Used only for the NUL handles. Pipe ends are made inheritable one at a time, so the agent's
    // own end never reaches the child.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    const Stdio kinds[3] = {stdio.input, stdio.output, stdio.error};
    UniqueHandle child_ends[3];
    UniqueHandle own_ends[3];
    for (int i = 0; i < 3; ++i) {
        switch (kinds[i]) {
            case Stdio::inherit:
                // A stream the agent does not have is left out.
                child_ends[i] = inheritable_standard_handle(ids[i]);
                break;
            case Stdio::null: {
                HANDLE null =
                    ::CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr);
                // On any early return, the UniqueHandle arrays close the ends already made.
                if (null == INVALID_HANDLE_VALUE) return last_error();
                child_ends[i].reset(null);
                break;
            }
            case Stdio::pipe: {
                HANDLE read = nullptr;
                HANDLE write = nullptr;
                if (!::CreatePipe(&read, &write, nullptr, 0)) return last_error();
                UniqueHandle r(read), w(write);
                // Standard input (i == 0) is read by the child, so the child gets the read end;
                // for output and error it gets the write end.
                UniqueHandle& child_end = i == 0 ? r : w;
                if (!::SetHandleInformation(child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
                    return last_error();
                }
                child_ends[i] = std::move(child_end);
                own_ends[i] = i == 0 ? std::move(w) : std::move(r);
                break;
            }
        }
    }

    // Without the agent's job, nothing is started.
    auto job = agent_job();
    if (!job) return std::unexpected(job.error());
    auto started = start_with_handles(
        program, args, StandardHandles{child_ends[0].get(), child_ends[1].get(), child_ends[2].get()}, {}, *job);
    if (!started) return std::unexpected(started.error());

    ChildProcess child;
    child.started_ = true;
    child.id_ = started->id;
    child.process_ = handle_cast<std::intptr_t>(started->process.release());
    if (own_ends[0]) child.stdin_ = PipeAccess::writer(own_ends[0].release());
    if (own_ends[1]) child.stdout_ = PipeAccess::reader(own_ends[1].release());
    if (own_ends[2]) child.stderr_ = PipeAccess::reader(own_ends[2].release());
    // The child_ends close on return, so the agent holds only its own ends. Because of this, a
    // reader sees the end of the stream (ERROR_BROKEN_PIPE) once the child's copy of the write end
    // is gone.
    return child;
}

std::expected<std::optional<ExitStatus>, SystemError> ChildProcess::try_wait() {
    // A child that was never started reports ERROR_INVALID_HANDLE.
    if (!started_) return std::unexpected(system_error_from_code(ERROR_INVALID_HANDLE));
    if (status_) return status_;
    DWORD waited = ::WaitForSingleObject(handle_cast<HANDLE>(process_), 0);
    // A zero time-out that elapses means the process still runs, so the result is an empty
    // optional rather than an error.
    if (waited == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (waited != WAIT_OBJECT_0) return last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(handle_cast<HANDLE>(process_), &code)) return last_error();
    status_ = ExitStatus{code, 0};
    return status_;
}

std::expected<void, SystemError> ChildProcess::kill() {
    if (!started_) return std::unexpected(system_error_from_code(ERROR_INVALID_HANDLE));
    // Once an exit status is recorded, killing does nothing.
    if (status_) return {};
    // The process is ended with exit code 1.
    if (!::TerminateProcess(handle_cast<HANDLE>(process_), 1)) {
        // A process that has already ended refuses with access denied: that is no failure.
        DWORD error = ::GetLastError();
        if (::WaitForSingleObject(handle_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0) return {};
        return std::unexpected(system_error_from_code(static_cast<int>(error)));
    }
    return {};
}

std::expected<ExitStatus, SystemError> ChildProcess::wait() {
    if (!started_) return std::unexpected(system_error_from_code(ERROR_INVALID_HANDLE));
    if (status_) return *status_;
    // Anything but the process being signalled is reported with the thread's last error.
    if (::WaitForSingleObject(handle_cast<HANDLE>(process_), INFINITE) != WAIT_OBJECT_0) return last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(handle_cast<HANDLE>(process_), &code)) return last_error();
    status_ = ExitStatus{code, 0};
    return *status_;
}

}  // namespace tesvan::platform
