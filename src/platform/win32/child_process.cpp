#include "platform/child_process.h"

#include <windows.h>

#include <utility>

#include "platform/win32/process_start.h"
#include "platform/win32/unique_handle.h"

namespace tesvan::platform {

struct PipeAccess {
    static PipeReader reader(HANDLE handle) {
        PipeReader r;
        r.handle_ = reinterpret_cast<std::intptr_t>(handle);
        return r;
    }
    static PipeWriter writer(HANDLE handle) {
        PipeWriter w;
        w.handle_ = reinterpret_cast<std::intptr_t>(handle);
        return w;
    }
};

namespace {

constexpr std::intptr_t no_handle = -1;

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

std::unexpected<SystemError> last_error() { return std::unexpected(last_system_error()); }

void close_handle(std::intptr_t& value) {
    if (value != no_handle && value != 0) ::CloseHandle(as_handle(value));
    value = no_handle;
}

// Chunks of one read or write: the calls take 32-bit sizes.
DWORD chunk(std::size_t size) { return size > 0x4000'0000 ? 0x4000'0000 : static_cast<DWORD>(size); }

}  // namespace

// --- pipes ------------------------------------------------------------------

PipeReader::PipeReader(PipeReader&& other) noexcept : handle_(std::exchange(other.handle_, no_handle)) {}
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, no_handle);
    }
    return *this;
}
PipeReader::~PipeReader() { close(); }
PipeReader::operator bool() const { return handle_ != no_handle; }
void PipeReader::close() { close_handle(handle_); }

std::expected<std::size_t, SystemError> PipeReader::read(std::span<std::uint8_t> buffer) {
    DWORD got = 0;
    if (!::ReadFile(as_handle(handle_), buffer.data(), chunk(buffer.size()), &got, nullptr)) {
        // The writers are gone: that is the end of the stream, as on the other platforms.
        if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
        return last_error();
    }
    return got;
}

PipeWriter::PipeWriter(PipeWriter&& other) noexcept : handle_(std::exchange(other.handle_, no_handle)) {}
PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, no_handle);
    }
    return *this;
}
PipeWriter::~PipeWriter() { close(); }
PipeWriter::operator bool() const { return handle_ != no_handle; }
void PipeWriter::close() { close_handle(handle_); }

std::expected<std::size_t, SystemError> PipeWriter::write(std::span<const std::uint8_t> data) {
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), data.data(), chunk(data.size()), &written, nullptr)) return last_error();
    return written;
}

bool is_interrupted(const SystemError& error) { return error.code == ERROR_OPERATION_ABORTED; }

std::expected<Pipe, SystemError> create_pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) return last_error();
    return Pipe{PipeAccess::reader(read), PipeAccess::writer(write)};
}

// --- child processes -----------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : started_(std::exchange(other.started_, false)),
      id_(std::exchange(other.id_, 0)),
      process_(std::exchange(other.process_, no_handle)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        started_ = std::exchange(other.started_, false);
        id_ = std::exchange(other.id_, 0);
        process_ = std::exchange(other.process_, no_handle);
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::exchange(other.stdin_, std::nullopt);
        stdout_ = std::exchange(other.stdout_, std::nullopt);
        stderr_ = std::exchange(other.stderr_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    if (started_) {
        (void)kill();
        (void)wait();
    }
    close_handle(process_);
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    started_ = false;
}

std::expected<ChildProcess, SystemError> ChildProcess::start(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args, ChildStdio stdio) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    const Stdio kinds[3] = {stdio.input, stdio.output, stdio.error};
    UniqueHandle child_ends[3];
    UniqueHandle own_ends[3];
    HANDLE self = ::GetCurrentProcess();
    for (int i = 0; i < 3; ++i) {
        switch (kinds[i]) {
            case Stdio::inherit: {
                // An inheritable copy, so that the agent's own handle keeps its flags; a stream the agent
                // does not have is left out.
                HANDLE own = ::GetStdHandle(ids[i]);
                HANDLE copy = nullptr;
                if (own != nullptr && own != INVALID_HANDLE_VALUE &&
                    ::DuplicateHandle(self, own, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
                    child_ends[i].reset(copy);
                }
                break;
            }
            case Stdio::null: {
                HANDLE null =
                    ::CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr);
                if (null == INVALID_HANDLE_VALUE) return last_error();
                child_ends[i].reset(null);
                break;
            }
            case Stdio::pipe: {
                HANDLE read = nullptr;
                HANDLE write = nullptr;
                if (!::CreatePipe(&read, &write, nullptr, 0)) return last_error();
                UniqueHandle r(read), w(write);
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

    auto process = start_with_handles(program, args, {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()});
    if (!process) return std::unexpected(process.error());

    ChildProcess child;
    child.started_ = true;
    child.id_ = ::GetProcessId(process->get());
    child.process_ = reinterpret_cast<std::intptr_t>(process->release());
    if (own_ends[0]) child.stdin_ = PipeAccess::writer(own_ends[0].release());
    if (own_ends[1]) child.stdout_ = PipeAccess::reader(own_ends[1].release());
    if (own_ends[2]) child.stderr_ = PipeAccess::reader(own_ends[2].release());
    return child;
}

std::optional<PipeWriter> ChildProcess::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<PipeReader> ChildProcess::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<PipeReader> ChildProcess::take_stderr() { return std::exchange(stderr_, std::nullopt); }

std::expected<std::optional<ExitStatus>, SystemError> ChildProcess::try_wait() {
    if (!started_) return std::unexpected(system_error_from_code(ERROR_INVALID_HANDLE));
    if (status_) return status_;
    DWORD waited = ::WaitForSingleObject(as_handle(process_), 0);
    if (waited == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (waited != WAIT_OBJECT_0) return last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(as_handle(process_), &code)) return last_error();
    status_ = ExitStatus{code, 0};
    return status_;
}

std::expected<void, SystemError> ChildProcess::kill() {
    if (!started_) return std::unexpected(system_error_from_code(ERROR_INVALID_HANDLE));
    if (status_) return {};
    if (!::TerminateProcess(as_handle(process_), 1)) {
        // A process that has already ended refuses with access denied: that is no failure.
        DWORD error = ::GetLastError();
        if (::WaitForSingleObject(as_handle(process_), 0) == WAIT_OBJECT_0) return {};
        return std::unexpected(system_error_from_code(static_cast<int>(error)));
    }
    return {};
}

std::expected<ExitStatus, SystemError> ChildProcess::wait() {
    if (!started_) return std::unexpected(system_error_from_code(ERROR_INVALID_HANDLE));
    if (status_) return *status_;
    if (::WaitForSingleObject(as_handle(process_), INFINITE) != WAIT_OBJECT_0) return last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(as_handle(process_), &code)) return last_error();
    status_ = ExitStatus{code, 0};
    return *status_;
}

}  // namespace tesvan::platform
