#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../shared/child_process_contract.h"
#include "platform/process.h"

namespace tesvan::platform {
namespace contract {
namespace {

Command shell(std::string script) { return {"sh", {"-c", std::move(script)}}; }

Command reads_input() { return shell("if [ -n \"$(head -c 1)\" ]; then printf data; else printf eof; fi"); }
Command exits_with(std::uint32_t code) { return shell("exit " + std::to_string(code)); }
std::vector<std::uint32_t> exit_codes() { return {0, 3, 255}; }
std::vector<std::filesystem::path> missing_programs() { return {"/nonexistent/ffmpeg", "tesvan-no-such-program", ""}; }
bool is_missing_program(const SystemError& error) { return error.code == ENOENT; }
void expect_killed(const ExitStatus& status) {
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_EQ(status.code, 0u);
}
// Reaped by the destruction: the id no longer names a child of ours.
void expect_gone(std::uint32_t id) { EXPECT_NE(::kill(static_cast<pid_t>(id), 0), 0); }
void expect_broken_pipe(const SystemError& error) {
    EXPECT_EQ(error.code, EPIPE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the signal of the failed write is not left pending";
}

}  // namespace
}  // namespace contract

namespace {

using contract::read_all;

ChildProcess start_shell(const std::string& script, ChildStdio stdio) {
    return contract::start_child(contract::shell(script), stdio);
}

TEST(ChildProcess, PipesCarryInputAndOutputAndExitCodeComesBack) {
    auto child =
        start_shell("read line; echo \"got $line\"; echo err >&2; exit 7", {Stdio::pipe, Stdio::pipe, Stdio::pipe});
    auto in = child.take_stdin();
    ASSERT_TRUE(in && *in);
    EXPECT_FALSE(child.take_stdin()) << "a pipe end is handed out once";
    std::string line = "hello\n";
    ASSERT_TRUE(in->write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}));
    in->close();
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    EXPECT_EQ(read_all(*out), "got hello\n");
    EXPECT_EQ(read_all(*err), "err\n");
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 7u);
    EXPECT_EQ(status->signal, 0);
}

TEST(ChildProcess, NullStreamsGiveNoPipe) {
    auto child = start_shell("cat; exit 3", {Stdio::null, Stdio::null, Stdio::inherit});
    EXPECT_FALSE(child.take_stdin());
    EXPECT_FALSE(child.take_stdout());
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 3u) << "cat saw the end of the null device at once";
}

// The agent ignores SIGPIPE (so does this test while it runs); an ignored signal stays ignored
// across exec unless the starter puts the default back.
class IgnoredPipeSignal : public testing::Test {
protected:
    void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { std::signal(SIGPIPE, previous_); }

private:
    void (*previous_)(int) = SIG_DFL;
};

// The SigIgn mask of /proc/<pid>/status, in which signal N is bit N - 1.
std::uint64_t ignored_signals(const std::string& status) {
    auto at = status.find("SigIgn:");
    if (at == std::string::npos) return ~std::uint64_t{0};
    std::size_t begin = status.find_first_not_of(" \t", at + 7);
    std::uint64_t mask = ~std::uint64_t{0};
    std::from_chars(status.data() + begin, status.data() + status.size(), mask, 16);
    return mask;
}

TEST_F(IgnoredPipeSignal, ChildrenGetTheDefaultHandlingBack) {
    // A child writing into a pipe whose reader is gone dies by the signal, as under a shell.
    auto child = start_shell("exec yes", {Stdio::null, Stdio::pipe, Stdio::inherit});
    child.take_stdout()->close();
    auto status = child.wait();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->signal, SIGPIPE) << "ChildProcess::start";

    auto run = run_captured("cat", {"/proc/self/status"});
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(ignored_signals(run->out) & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << "run_captured\n" << run->out;

    // A shell keeps a signal ignored that was ignored when it started; with the default it dies.
    auto code = run_inherited("sh", {"-c", "kill -s PIPE $$; exit 0"});
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, -1) << "run_inherited: ended by the signal, not by its exit";
}

// The ids of this process's children that have not been reaped, from /proc.
std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == ::getpid()) ids.push_back(std::stoi(entry.path().filename()));
    }
    return ids;
}

TEST(RunProcess, HungChildIsKilledAtItsLimit) {
    for (bool captured : {true, false}) {
        SCOPED_TRACE(captured ? "run_captured" : "run_inherited");
        const auto limit = std::chrono::milliseconds(300);
        const auto started = std::chrono::steady_clock::now();
        std::optional<SystemError> error;
        if (captured) {
            if (auto run = run_captured("sleep", {"60"}, limit); !run) error = run.error();
        } else {
            if (auto code = run_inherited("sleep", {"60"}, limit); !code) error = code.error();
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, ETIME) << error->text();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(children_of_this_process(), std::vector<pid_t>()) << "the child is killed and reaped";
    }
}

TEST(ChildProcess, EndsWithTheAgent) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // A stand-in agent that starts a child and is then killed, leaving no destructor to run.
    pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        auto child = ChildProcess::start("sleep", {"60"}, {Stdio::null, Stdio::null, Stdio::inherit});
        std::uint32_t id = child ? child->id() : 0;
        (void)!::write(report[1], &id, sizeof id);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    std::uint32_t id = 0;
    ASSERT_EQ(::read(report[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    ::close(report[0]);
    ASSERT_NE(id, 0u);
    int child = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
    ASSERT_GE(child, 0);
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    pollfd ended{child, POLLIN, 0};
    bool gone = ::poll(&ended, 1, 10'000) == 1;
    if (!gone) ::syscall(SYS_pidfd_send_signal, child, SIGKILL, nullptr, 0);
    ::close(child);
    EXPECT_TRUE(gone) << "the child outlived the agent";
}

}  // namespace
}  // namespace tesvan::platform
