// Stand-in for the Windows process services: handles are pidfds, creation times come from
// /proc/<pid>/stat, and a job object is the game's own process group.
#include "platform/process_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/utf16.h"
#include "platform/linux/spawn.h"
#include "platform/linux/unique_fd.h"

extern char** environ;

namespace tesvan::platform {
namespace {

// Through the system calls themselves: the C library's header for them is not usable from C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

std::unexpected<SystemError> errno_error(int code = errno) { return std::unexpected(system_error_from_code(code)); }

struct Object {
    enum class Kind { process, thread, job };
    Object(Kind k, UniqueFd f, pid_t p) : kind(k), fd(std::move(f)), pid(p) {}

    Kind kind;
    UniqueFd fd;  // process: pidfd; thread: the write end of the start pipe
    pid_t pid = 0;
    std::uint64_t start_time = 0;
    bool start_time_known = false;
    bool child = false;  // ours to reap
    std::optional<std::uint32_t> exit_code;
    std::optional<std::uint32_t> terminated_with;
    // job
    pid_t group = 0;
    bool kill_on_close = false;
};

Object* object(Handle handle) { return reinterpret_cast<Object*>(handle); }
Handle handle_of(Object* o) { return reinterpret_cast<Handle>(o); }

struct StatFields {
    char state = '?';
    std::uint32_t parent = 0;
    pid_t group = 0;
    std::uint64_t start_time = 0;
    std::string comm;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22) ..."; comm may hold spaces and parentheses.
std::optional<StatFields> read_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    char buffer[1024];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatFields fields;
    fields.comm = std::string(text.substr(open + 1, close - open - 1));
    // Fields after the comm, starting with field 3 (state).
    std::string_view rest = text.substr(close + 1);
    int field = 2;
    std::size_t i = 0;
    while (i < rest.size() && field < 22) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t end = rest.find(' ', i);
        if (end == std::string_view::npos) end = rest.size();
        ++field;
        std::string_view word = rest.substr(i, end - i);
        if (field == 3 && !word.empty()) fields.state = word[0];
        if (field == 4) std::from_chars(word.data(), word.data() + word.size(), fields.parent);
        if (field == 5) std::from_chars(word.data(), word.data() + word.size(), fields.group);
        if (field == 22) std::from_chars(word.data(), word.data() + word.size(), fields.start_time);
        i = end;
    }
    if (field < 22) return std::nullopt;
    return fields;
}

std::string exe_name_of(pid_t pid, const std::string& comm) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    char target[4096];
    ssize_t n = ::readlink(path, target, sizeof target);
    // Another user's process or a kernel thread: the kernel's short name is all there is.
    if (n <= 0) return comm;
    std::string_view full(target, static_cast<std::size_t>(n));
    auto slash = full.rfind('/');
    std::string name(slash == std::string_view::npos ? full : full.substr(slash + 1));
    // A replaced executable reads "name (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    return name;
}

bool has_exited(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Reaps a child of the agent that has ended, keeping its exit code.
void reap(Object& o) {
    if (!o.child || o.exit_code) return;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(o.fd.get()), &info, WEXITED | WNOHANG) != 0) return;
    if (info.si_pid == 0) return;
    if (info.si_code == CLD_EXITED) {
        o.exit_code = static_cast<std::uint32_t>(info.si_status);
    } else {
        o.exit_code = o.terminated_with.value_or(1);
    }
}

std::expected<Object*, SystemError> open_pid(pid_t pid) {
    int fd = pidfd_open(pid);
    if (fd < 0) return errno_error();
    auto* o = new Object(Object::Kind::process, UniqueFd(fd), pid);
    if (auto stat = read_stat(pid)) {
        o->start_time = stat->start_time;
        o->start_time_known = true;
        o->child = stat->parent == static_cast<std::uint32_t>(::getpid());
    }
    return o;
}

// The C run time's splitting of a Windows command line into arguments.
std::vector<std::string> split_command_line(std::u16string_view line) {
    std::vector<std::u16string> args;
    std::size_t i = 0;
    // The program name: up to the next space, or quoted without escapes.
    std::u16string first;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        char16_t c = line[i];
        if (c == u'"') {
            quoted = !quoted;
        } else if (!quoted && (c == u' ' || c == u'\t')) {
            break;
        } else {
            first += c;
        }
    }
    args.push_back(first);
    while (true) {
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
        if (i >= line.size()) break;
        std::u16string arg;
        quoted = false;
        while (i < line.size()) {
            char16_t c = line[i];
            if (c == u'\\') {
                std::size_t count = 0;
                while (i < line.size() && line[i] == u'\\') ++count, ++i;
                if (i < line.size() && line[i] == u'"') {
                    arg.append(count / 2, u'\\');
                    if (count % 2 == 1) {
                        arg += u'"';
                        ++i;
                    }
                } else {
                    arg.append(count, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg += u'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && (c == u' ' || c == u'\t')) break;
            arg += c;
            ++i;
        }
        args.push_back(arg);
    }
    std::vector<std::string> out;
    for (const auto& a : args) out.push_back(utf16_to_utf8_lossy(a));
    return out;
}

std::string without_nul(const std::u16string& text) {
    return utf16_to_utf8_lossy(std::u16string_view(text).substr(0, text.find(u'\0')));
}

std::vector<std::string> split_environment(const std::u16string& block) {
    std::vector<std::string> entries;
    std::size_t i = 0;
    while (i < block.size() && block[i] != u'\0') {
        std::size_t end = block.find(u'\0', i);
        if (end == std::u16string::npos) end = block.size();
        entries.push_back(utf16_to_utf8_lossy(std::u16string_view(block).substr(i, end - i)));
        i = end + 1;
    }
    return entries;
}

class LinuxProcesses final : public ProcessServices {
public:
    std::vector<ProcessEntry> snapshot() override {
        std::vector<ProcessEntry> entries;
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) return entries;
        while (dirent* entry = ::readdir(dir)) {
            std::uint32_t pid = 0;
            const char* name = entry->d_name;
            auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
            if (ec != std::errc() || *end != '\0') continue;
            auto stat = read_stat(static_cast<pid_t>(pid));
            if (!stat) continue;
            entries.push_back(ProcessEntry{pid, stat->parent, exe_name_of(static_cast<pid_t>(pid), stat->comm)});
        }
        ::closedir(dir);
        return entries;
    }

    std::expected<Handle, SystemError> open_process(std::uint32_t, std::uint32_t pid) override {
        if (pid == 0) return errno_error(EINVAL);
        auto o = open_pid(static_cast<pid_t>(pid));
        if (!o) return std::unexpected(o.error());
        return handle_of(*o);
    }

    std::expected<std::uint64_t, SystemError> creation_time(Handle handle) override {
        Object* o = object(handle);
        if (o == nullptr || o->kind != Object::Kind::process) return errno_error(EBADF);
        if (!o->start_time_known) return errno_error(ESRCH);
        return o->start_time;
    }

    std::expected<std::uint32_t, SystemError> exit_code(Handle handle) override {
        Object* o = object(handle);
        if (o == nullptr || o->kind != Object::Kind::process) return errno_error(EBADF);
        if (o->exit_code) return *o->exit_code;
        if (!has_exited(o->fd.get())) return kStillActive;
        reap(*o);
        // A process that is not the agent's child leaves no exit code to read: all that is known is
        // that it ended.
        return o->exit_code.value_or(o->terminated_with.value_or(0));
    }

    bool terminate(Handle handle, std::uint32_t code) override {
        Object* o = object(handle);
        if (o == nullptr || o->kind != Object::Kind::process) return false;
        if (pidfd_kill(o->fd.get()) != 0) return false;
        if (!o->terminated_with) o->terminated_with = code;
        return true;
    }

    WaitResult wait(Handle handle, std::uint32_t timeout_ms) override {
        Object* o = object(handle);
        if (o == nullptr || o->kind != Object::Kind::process) return WaitResult::failed;
        pollfd p{o->fd.get(), POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(timeout_ms));
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) return WaitResult::failed;
        if (rc == 0) return WaitResult::timed_out;
        reap(*o);
        return WaitResult::signaled;
    }

    void close(Handle handle) override {
        Object* o = object(handle);
        if (o == nullptr) return;
        if (o->kind == Object::Kind::job && o->kill_on_close && o->group > 0) ::kill(-o->group, SIGKILL);
        if (o->kind == Object::Kind::process && o->child && !o->exit_code) {
            // A child killed a moment ago is still on its way out: give it a little time to be reaped.
            pollfd p{o->fd.get(), POLLIN, 0};
            if (::poll(&p, 1, o->terminated_with ? 500 : 0) > 0) reap(*o);
        }
        delete o;
    }

    std::expected<Handle, SystemError> create_job() override {
        return handle_of(new Object(Object::Kind::job, UniqueFd(), 0));
    }

    std::expected<void, SystemError> set_job_kill_on_close(Handle handle) override {
        Object* job = object(handle);
        if (job == nullptr || job->kind != Object::Kind::job) return errno_error(EBADF);
        job->kill_on_close = true;
        return {};
    }

    std::expected<void, SystemError> assign_to_job(Handle job_handle, Handle process_handle) override {
        Object* job = object(job_handle);
        Object* process = object(process_handle);
        if (job == nullptr || job->kind != Object::Kind::job || process == nullptr ||
            process->kind != Object::Kind::process) {
            return errno_error(EBADF);
        }
        // The job is the process group that the new process leads; one group per job.
        if (::getpgid(process->pid) != process->pid) return errno_error(EPERM);
        if (job->group != 0 && job->group != process->pid) return errno_error(EPERM);
        job->group = process->pid;
        return {};
    }

    std::expected<std::uint32_t, SystemError> job_active_processes(Handle handle) override {
        Object* job = object(handle);
        if (job == nullptr || job->kind != Object::Kind::job) return errno_error(EBADF);
        if (job->group <= 0) return 0u;
        // Members of the group that have not ended; a zombie has ended and only waits to be reaped.
        std::uint32_t active = 0;
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) return errno_error();
        while (dirent* entry = ::readdir(dir)) {
            pid_t pid = 0;
            const char* name = entry->d_name;
            auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
            if (ec != std::errc() || *end != '\0') continue;
            auto stat = read_stat(pid);
            if (stat && stat->group == job->group && stat->state != 'Z' && stat->state != 'X') ++active;
        }
        ::closedir(dir);
        return active;
    }

    bool terminate_job(Handle handle, std::uint32_t) override {
        Object* job = object(handle);
        if (job == nullptr || job->kind != Object::Kind::job || job->group <= 0) return false;
        return ::kill(-job->group, SIGKILL) == 0;
    }

    std::expected<CreatedProcess, SystemError> create_suspended_process(const std::u16string& application,
                                                                        std::u16string& command_line,
                                                                        const std::u16string& environment,
                                                                        const std::u16string& folder) override {
        std::string program = without_nul(application);
        std::string cwd = without_nul(folder);
        if (::access(program.c_str(), X_OK) != 0) return errno_error();
        std::vector<std::string> args =
            split_command_line(std::u16string_view(command_line).substr(0, command_line.find(u'\0')));
        std::vector<std::string> env = split_environment(environment);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int start[2];
        if (::pipe2(start, O_CLOEXEC) != 0) return errno_error();
        UniqueFd start_read(start[0]), start_write(start[1]);
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) return errno_error();
        if (pid == 0) {
            // Only async-signal-safe calls from here to the exec. A game starts with default signal handling.
            close_inherited_at_exec();
            // The child's copy of the creator's end: without it, the read below would never see the end of a
            // creator that drops the thread without resuming it.
            start_write.reset();
            ::signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            char go = 0;
            ssize_t n;
            do {
                n = ::read(start_read.get(), &go, 1);
            } while (n < 0 && errno == EINTR);
            if (n != 1) ::_exit(127);  // the creator went away without resuming
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        // The parent sets the group too, so that it exists before the job is assigned, whichever of
        // parent and child runs first.
        ::setpgid(pid, pid);
        start_read.reset();
        auto process = open_pid(pid);
        if (!process) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::unexpected(process.error());
        }
        (*process)->child = true;
        auto* thread = new Object(Object::Kind::thread, std::move(start_write), pid);
        return CreatedProcess{handle_of(*process), handle_of(thread), static_cast<std::uint32_t>(pid)};
    }

    void resume_thread(Handle handle) override {
        Object* thread = object(handle);
        if (thread == nullptr || thread->kind != Object::Kind::thread || thread->fd.get() < 0) return;
        char go = 1;
        while (::write(thread->fd.get(), &go, 1) < 0 && errno == EINTR) {
        }
        thread->fd.reset();
    }

    std::expected<CreatedProcess, SystemError> start_child(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           const std::filesystem::path& folder) override {
        SpawnActions actions;
        posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str());
        auto spawned = spawn_program(program, args, actions);
        if (!spawned) return std::unexpected(spawned.error());
        pid_t pid = *spawned;
        auto process = open_pid(pid);
        if (!process) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::unexpected(process.error());
        }
        (*process)->child = true;
        return CreatedProcess{handle_of(*process), 0, static_cast<std::uint32_t>(pid)};
    }

    std::vector<std::u16string> environment_strings() override {
        std::vector<std::u16string> entries;
        for (char** e = environ; *e != nullptr; ++e) entries.push_back(utf8_to_utf16(*e));
        return entries;
    }
};

}  // namespace

ProcessServices& system_processes() {
    static LinuxProcesses services;
    return services;
}

}  // namespace tesvan::platform
