#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

namespace tesvan::platform {
namespace {

using namespace std::chrono_literals;

std::string read_all(PipeReader& reader) {
    std::string text;
    std::uint8_t buffer[256];
    while (true) {
        auto n = reader.read(buffer);
        if (!n || *n == 0) return text;
        text.append(reinterpret_cast<char*>(buffer), *n);
    }
}

ChildProcess start_shell(const std::string& script, ChildStdio stdio) {
    auto child = ChildProcess::start("sh", {"-c", script}, stdio);
    EXPECT_TRUE(child) << child.error().text();
    return std::move(*child);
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

TEST(ChildProcess, TryWaitDoesNotBlockAndKillEndsTheChild) {
    auto child = start_shell("exec sleep 30", {Stdio::null, Stdio::null, Stdio::inherit});
    auto running = child.try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child.kill());
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // After the end every call answers from what was seen, never touching a reused id.
    EXPECT_TRUE(child.kill());
    auto again = child.try_wait();
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ((*again)->signal, SIGKILL);
}

TEST(ChildProcess, DestroyingTheHandleKillsTheChild) {
    pid_t pid = 0;
    {
        auto child = start_shell("exec sleep 30", {Stdio::null, Stdio::null, Stdio::inherit});
        pid = static_cast<pid_t>(child.id());
        ASSERT_GT(pid, 0);
    }
    // Reaped by the destruction: the id no longer names a child of ours.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcess, MissingProgramFailsWithTheSystemError) {
    for (const char* program : {"/nonexistent/ffmpeg", "tesvan-no-such-program", ""}) {
        auto child = ChildProcess::start(program, {}, {});
        ASSERT_FALSE(child) << program;
        EXPECT_EQ(child.error().code, ENOENT) << program;
    }
}

TEST(Pipe, WriteIntoAPipeWithoutReaderFailsWithoutSignal) {
    auto pipe = create_pipe();
    ASSERT_TRUE(pipe);
    pipe->read.close();
    std::uint8_t byte = 1;
    auto written = pipe->write.write({&byte, 1});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EPIPE);
    EXPECT_FALSE(is_interrupted(written.error()));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the signal of the failed write is not left pending";
}

}  // namespace
}  // namespace tesvan::platform
