#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/linux/unique_fd.h"

extern char** environ;

namespace tesvan::platform {
namespace {

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// posix_spawnp's search: every folder of PATH (the system's default without it), an empty entry
// being the current folder; the first executable file found. Empty when there is none.
std::string search_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/bin:/usr/bin";
    std::string_view rest(folders);
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        std::string candidate = folder.empty() ? name : std::string(folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

void close_inherited_at_exec() {
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11 lack the flag: each descriptor the limit allows is marked instead.
    rlimit limit{};
    int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                   ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                   : 1 << 20;
    for (int fd = 3; fd < last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::expected<pid_t, SystemError> spawn_program_ended_with_agent(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& args,
                                                                 const int (&stdio)[3]) {
    std::string name = program.string();
    if (name.empty()) return std::unexpected(system_error_from_code(ENOENT));
    std::string file = name.find('/') == std::string::npos ? search_path(name) : name;
    if (file.empty()) return std::unexpected(system_error_from_code(ENOENT));
    std::vector<std::string> copies(args);
    std::vector<char*> argv{name.data()};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful one closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_system_error());
    UniqueFd report_read(report[0]), report_write(report[1]);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(last_system_error());
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec; signals as spawn_program leaves them.
        close_inherited_at_exec();
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The agent may have ended before the signal was asked for.
        if (::getppid() != parent) ::_exit(127);
        for (int fd = 0; fd < 3; ++fd) {
            if (stdio[fd] < 0) continue;
            // A descriptor already in place keeps its close-on-exec flag through dup2: clear it instead.
            if (stdio[fd] == fd ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(stdio[fd], fd) < 0) {
                int code = errno;
                (void)!::write(report_write.get(), &code, sizeof code);
                ::_exit(127);
            }
        }
        ::execve(file.c_str(), argv.data(), environ);
        int code = errno;
        (void)!::write(report_write.get(), &code, sizeof code);
        ::_exit(127);
    }
    report_write.reset();
    int code = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof code)) {
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(system_error_from_code(code));
    }
    return pid;
}

std::expected<pid_t, SystemError> spawn_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, SpawnActions& actions) {
    std::string name = program.string();
    if (name.empty()) return std::unexpected(system_error_from_code(ENOENT));
    std::vector<std::string> copies(args);
    std::vector<char*> argv{name.data()};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The agent ignores SIGPIPE, and an ignored signal stays ignored across exec: its children get
    // the default back, as they would from a shell, and start with no signal blocked.
    SpawnAttributes attributes;
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // After the caller's actions: what they make of descriptors 0 to 2 stays.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) {
        return std::unexpected(system_error_from_code(rc));
    }
    pid_t pid = 0;
    int rc = name.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, name.c_str(), actions.get(), attributes.get(), argv.data(), environ)
                 : ::posix_spawn(&pid, name.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (rc != 0) return std::unexpected(system_error_from_code(rc));
    return pid;
}

}  // namespace tesvan::platform
