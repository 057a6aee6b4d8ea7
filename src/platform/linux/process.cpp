#include "platform/process.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/child_process.h"

namespace tesvan::platform {
namespace {

int exit_code_of(const ExitStatus& status) { return status.signal != 0 ? -1 : static_cast<int>(status.code); }

// Waits for the child's end until `deadline`; a child still running then is killed, and none is
// returned.
std::expected<std::optional<ExitStatus>, SystemError> wait_within(ChildProcess& child,
                                                                  std::chrono::steady_clock::time_point deadline) {
    while (true) {
        auto done = child.try_wait();
        if (!done && done.error().code != EINTR) return std::unexpected(done.error());
        if (done && *done) return *done;
        if (std::chrono::steady_clock::now() >= deadline) break;
        ::usleep(10'000);
    }
    (void)child.kill_and_wait();
    return std::nullopt;
}

}  // namespace

std::expected<CapturedRun, SystemError> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    auto child = ChildProcess::start(program, args, {Stdio::null, Stdio::pipe, Stdio::pipe});
    if (!child) return std::unexpected(child.error());
    PipeReader out = *child->take_stdout();
    PipeReader err = *child->take_stderr();

    auto remaining_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    };
    CapturedRun run;
    std::array<pollfd, 2> fds{
        {{static_cast<int>(out.native_handle()), POLLIN, 0}, {static_cast<int>(err.native_handle()), POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    int open = 2;
    char buffer[65536];
    // A child that outlives its limit is killed; so is one whose descendants keep the pipes open.
    while (open > 0 && remaining_ms() > 0) {
        int ready = ::poll(fds.data(), fds.size(), remaining_ms());
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    auto status = wait_within(*child, deadline);
    if (!status) return std::unexpected(status.error());
    if (!*status) return std::unexpected(system_error_from_code(ETIME));
    run.exit_code = exit_code_of(**status);
    return run;
}

std::expected<int, SystemError> run_inherited(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto child = ChildProcess::start(program, args, {Stdio::inherit, Stdio::inherit, Stdio::inherit});
    if (!child) return std::unexpected(child.error());
    auto status = wait_within(*child, deadline);
    if (!status) return -1;
    if (!*status) return std::unexpected(system_error_from_code(ETIME));
    return exit_code_of(**status);
}

std::expected<std::filesystem::path, SystemError> current_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(system_error_from_code(ec.value()));
    return path;
}

void exit_while_libraries_load(int code) { std::exit(code); }

}  // namespace tesvan::platform
