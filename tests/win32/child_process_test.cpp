#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "child_modes.h"

namespace tesvan::platform {
namespace {

std::string read_all(PipeReader& reader) {
    std::string text;
    std::uint8_t buffer[4096];
    while (true) {
        auto n = reader.read(buffer);
        if (!n || *n == 0) return text;
        text.append(reinterpret_cast<char*>(buffer), *n);
    }
}

ChildProcess start_child(std::vector<std::string> args, ChildStdio stdio) {
    auto child = ChildProcess::start(test::test_program_path(), args, stdio);
    EXPECT_TRUE(child) << child.error().text();
    return std::move(*child);
}

TEST(ChildProcess, PipedInputReachesTheChildAndItsOutputComesBack) {
    auto child = start_child({test::kReadInput}, {Stdio::pipe, Stdio::pipe, Stdio::null});
    auto in = child.take_stdin();
    ASSERT_TRUE(in && *in);
    EXPECT_FALSE(child.take_stdin()) << "a pipe end is handed out once";
    const std::uint8_t data[] = {'x', 'y'};
    auto written = in->write(data);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, 2u);
    auto out = child.take_stdout();
    ASSERT_TRUE(out);
    EXPECT_EQ(read_all(*out), "data");
    auto status = child.wait();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->code, 0u);
}

TEST(ChildProcess, ClosedInputIsTheEndOfTheChildsStream) {
    auto child = start_child({test::kReadInput}, {Stdio::pipe, Stdio::pipe, Stdio::null});
    child.take_stdin()->close();
    auto out = child.take_stdout();
    EXPECT_EQ(read_all(*out), "eof");
}

TEST(ChildProcess, ExitCodesComeBackWholeAndTryWaitDoesNotBlock) {
    for (const char* code : {"0", "3", "0xC0000005"}) {
        auto child = start_child({test::kExitWith, code}, {Stdio::null, Stdio::null, Stdio::null});
        auto status = child.wait();
        ASSERT_TRUE(status) << status.error().text();
        EXPECT_EQ(status->code, static_cast<std::uint32_t>(std::strtoul(code, nullptr, 0))) << code;
        auto again = child.try_wait();
        ASSERT_TRUE(again && again->has_value());
        EXPECT_TRUE(child.kill()) << "killing a child that has ended is no failure";
    }
}

TEST(ChildProcess, KillEndsARunningChildAndDestructionKillsIt) {
    auto child = start_child({test::kReadInput}, {Stdio::pipe, Stdio::null, Stdio::null});
    auto running = child.try_wait();
    ASSERT_TRUE(running) << running.error().text();
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child.kill());
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1u);

    DWORD id = 0;
    {
        auto other = start_child({test::kReadInput}, {Stdio::pipe, Stdio::null, Stdio::null});
        id = other.id();
    }
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process != nullptr) {
        // Wine may still open an id that has just ended; it must be signalled by now.
        EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0);
        ::CloseHandle(process);
    }
}

TEST(ChildProcess, MissingProgramFailsWithTheSystemError) {
    auto child = ChildProcess::start("C:\\tesvan-missing\\ffmpeg.exe", {}, {});
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().code == ERROR_FILE_NOT_FOUND || child.error().code == ERROR_PATH_NOT_FOUND)
        << child.error().text();
}

TEST(Pipe, WriteIntoAPipeWithoutReaderFails) {
    auto pipe = create_pipe();
    ASSERT_TRUE(pipe);
    pipe->read.close();
    std::uint8_t byte = 1;
    auto written = pipe->write.write({&byte, 1});
    ASSERT_FALSE(written);
    EXPECT_FALSE(is_interrupted(written.error()));
}

}  // namespace
}  // namespace tesvan::platform
