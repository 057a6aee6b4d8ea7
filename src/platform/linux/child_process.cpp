#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/child_process_native.h"
#include "platform/linux/spawn.h"
#include "platform/linux/unique_fd.h"

namespace tesvan::platform {

struct PipeAccess {
    static PipeReader reader(int fd) {
        PipeReader r;
        r.handle_ = fd;
        return r;
    }
    static PipeWriter writer(int fd) {
        PipeWriter w;
        w.handle_ = fd;
        return w;
    }
};

namespace {

std::unexpected<SystemError> errno_error() { return std::unexpected(last_system_error()); }

ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) return ExitStatus{0, WTERMSIG(status)};
    return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(status)), 0};
}

}  // namespace

void close_native_handle(std::intptr_t& fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
    fd = -1;
}

// --- pipes ------------------------------------------------------------------

std::expected<std::size_t, SystemError> PipeReader::read(std::span<std::uint8_t> buffer) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n < 0) return errno_error();
    return static_cast<std::size_t>(n);
}

std::expected<std::size_t, SystemError> PipeWriter::write(std::span<const std::uint8_t> data) {
    // A write into a pipe without a reader raises SIGPIPE for the writing thread, which would end
    // the agent: the signal is blocked during the write, and a SIGPIPE that the write left pending
    // is taken before the signal mask is restored.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    int saved = errno;
    if (n < 0 && saved == EPIPE) {
        timespec none{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (n < 0) return std::unexpected(system_error_from_code(saved));
    return static_cast<std::size_t>(n);
}

bool is_interrupted(const SystemError& error) { return error.code == EINTR; }

std::expected<Pipe, SystemError> create_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error();
    return Pipe{PipeAccess::reader(fds[0]), PipeAccess::writer(fds[1])};
}

// --- child processes -----------------------------------------------------------

std::expected<ChildProcess, SystemError> ChildProcess::start(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args, ChildStdio stdio) {
    int targets[3] = {-1, -1, -1};
    // The child's ends of the pipes and the null device; closed here once the child holds its copies.
    std::optional<Pipe> pipes[3];
    UniqueFd null_device;
    const Stdio kinds[3] = {stdio.input, stdio.output, stdio.error};
    for (int fd = 0; fd < 3; ++fd) {
        switch (kinds[fd]) {
            case Stdio::inherit:
                break;
            case Stdio::null:
                if (null_device.get() < 0) {
                    null_device = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
                    if (null_device.get() < 0) return errno_error();
                }
                targets[fd] = null_device.get();
                break;
            case Stdio::pipe: {
                auto pipe = create_pipe();
                if (!pipe) return std::unexpected(pipe.error());
                targets[fd] = fd == 0 ? static_cast<int>(pipe->read.native_handle())
                                      : static_cast<int>(pipe->write.native_handle());
                pipes[fd] = std::move(*pipe);
                break;
            }
        }
    }

    auto pid = spawn_program_ended_with_agent(program, args, targets);
    if (!pid) return std::unexpected(pid.error());

    ChildProcess child;
    child.started_ = true;
    child.id_ = static_cast<std::uint32_t>(*pid);
    if (pipes[0]) child.stdin_ = std::move(pipes[0]->write);
    if (pipes[1]) child.stdout_ = std::move(pipes[1]->read);
    if (pipes[2]) child.stderr_ = std::move(pipes[2]->read);
    return child;
}

std::expected<std::optional<ExitStatus>, SystemError> ChildProcess::try_wait() {
    if (!started_) return std::unexpected(system_error_from_code(ECHILD));
    if (status_) return status_;
    int status = 0;
    pid_t got = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (got < 0) return errno_error();
    if (got == 0) return std::optional<ExitStatus>();
    status_ = decode(status);
    return status_;
}

std::expected<void, SystemError> ChildProcess::kill() {
    if (!started_) return std::unexpected(system_error_from_code(ECHILD));
    // Once reaped, the id may belong to another process.
    if (status_) return {};
    if (::kill(static_cast<pid_t>(id_), SIGKILL) != 0 && errno != ESRCH) return errno_error();
    return {};
}

std::expected<ExitStatus, SystemError> ChildProcess::wait() {
    if (!started_) return std::unexpected(system_error_from_code(ECHILD));
    if (status_) return *status_;
    int status = 0;
    while (::waitpid(static_cast<pid_t>(id_), &status, 0) < 0) {
        if (errno != EINTR) return errno_error();
    }
    status_ = decode(status);
    return *status_;
}

}  // namespace tesvan::platform
