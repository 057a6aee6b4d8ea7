#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <utility>

#include "platform/linux/unique_fd.h"

extern char** environ;

namespace tesvan::platform {
namespace {

struct Pipe {
    UniqueFd read, write;
};

std::expected<Pipe, SystemError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_system_error());
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

std::expected<pid_t, SystemError> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        const posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (name.empty()) return std::unexpected(system_error_from_code(ENOENT));
    pid_t pid = 0;
    // The agent ignores SIGPIPE; its children get the default back, as they would from a shell.
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF);
    // A bare name goes through the search path, a name with a folder is taken as it is.
    int rc = name.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, name.c_str(), actions, &attributes.attributes, argv.data(), environ)
                 : ::posix_spawn(&pid, name.c_str(), actions, &attributes.attributes, argv.data(), environ);
    if (rc != 0) return std::unexpected(system_error_from_code(rc));
    return pid;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::expected<CapturedRun, SystemError> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    SpawnActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa.actions, err->write.get(), STDERR_FILENO);
    auto pid = spawn(program, args, &fa.actions);
    out->write.reset();
    err->write.reset();
    if (!pid) return std::unexpected(pid.error());

    auto remaining_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    };
    CapturedRun run;
    std::array<pollfd, 2> fds{{{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}}};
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
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(*pid, &status, WNOHANG);
        if (done == *pid) {
            run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return run;
        }
        if (done < 0 && errno != EINTR) return std::unexpected(last_system_error());
        if (remaining_ms() == 0) break;
        ::usleep(10'000);
    }
    ::kill(*pid, SIGKILL);
    wait_exit_code(*pid);
    return std::unexpected(system_error_from_code(ETIME));
}

std::expected<int, SystemError> run_inherited(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) {
    auto pid = spawn(program, args, nullptr);
    if (!pid) return std::unexpected(pid.error());
    return wait_exit_code(*pid);
}

std::expected<std::filesystem::path, SystemError> current_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(system_error_from_code(ec.value()));
    return path;
}

}  // namespace tesvan::platform
