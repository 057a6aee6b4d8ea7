#pragma once

// What platform/child_process.h promises on every system, shared by the child-process tests of
// each: a test file includes it and defines the hooks below for its system.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace tesvan::platform::contract {
namespace {

struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// Reads its input once, writes "data" when bytes came or "eof" at the end of the input, exits 0.
Command reads_input();
Command exits_with(std::uint32_t code);
// Exit codes that must come back unchanged.
std::vector<std::uint32_t> exit_codes();
std::vector<std::filesystem::path> missing_programs();
// The error of starting one of the missing programs.
bool is_missing_program(const SystemError& error);
// The status of a child ended by kill().
void expect_killed(const ExitStatus& status);
// The id of a destroyed child names no live process.
void expect_gone(std::uint32_t id);
// The error of a write into a pipe without reader.
void expect_broken_pipe(const SystemError& error);

std::string read_all(PipeReader& reader) {
    std::string text;
    std::uint8_t buffer[4096];
    while (true) {
        auto n = reader.read(buffer);
        if (!n || *n == 0) return text;
        text.append(reinterpret_cast<char*>(buffer), *n);
    }
}

ChildProcess start_child(const Command& command, ChildStdio stdio) {
    auto child = ChildProcess::start(command.program, command.args, stdio);
    EXPECT_TRUE(child) << child.error().text();
    return std::move(*child);
}

TEST(ChildProcessContract, PipedInputReachesTheChildAndItsOutputComesBack) {
    auto child = start_child(reads_input(), {Stdio::pipe, Stdio::pipe, Stdio::null});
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

TEST(ChildProcessContract, ClosedInputIsTheEndOfTheChildsStream) {
    auto child = start_child(reads_input(), {Stdio::pipe, Stdio::pipe, Stdio::null});
    child.take_stdin()->close();
    auto out = child.take_stdout();
    EXPECT_EQ(read_all(*out), "eof");
}

TEST(ChildProcessContract, ExitCodesComeBackWholeAndTryWaitDoesNotBlock) {
    for (std::uint32_t code : exit_codes()) {
        auto child = start_child(exits_with(code), {Stdio::null, Stdio::null, Stdio::null});
        auto status = child.wait();
        ASSERT_TRUE(status) << status.error().text();
        EXPECT_EQ(status->code, code);
        EXPECT_EQ(status->signal, 0);
        auto again = child.try_wait();
        ASSERT_TRUE(again && again->has_value());
        EXPECT_TRUE(child.kill()) << "killing a child that has ended is no failure";
    }
}

TEST(ChildProcessContract, KillEndsARunningChildAndDestructionKillsIt) {
    auto child = start_child(reads_input(), {Stdio::pipe, Stdio::null, Stdio::null});
    auto running = child.try_wait();
    ASSERT_TRUE(running) << running.error().text();
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child.kill());
    auto status = child.wait();
    ASSERT_TRUE(status);
    expect_killed(*status);
    // After the end every call answers from what was seen, never touching a reused id.
    EXPECT_TRUE(child.kill());
    auto again = child.try_wait();
    ASSERT_TRUE(again && again->has_value());
    expect_killed(**again);

    std::uint32_t id = 0;
    {
        auto other = start_child(reads_input(), {Stdio::pipe, Stdio::null, Stdio::null});
        id = other.id();
        ASSERT_GT(id, 0u);
    }
    expect_gone(id);
}

TEST(ChildProcessContract, KillAndWaitEndsTheChildOnce) {
    auto child = start_child(reads_input(), {Stdio::pipe, Stdio::null, Stdio::null});
    auto status = child.kill_and_wait();
    ASSERT_TRUE(status) << status.error().text();
    expect_killed(*status);
    auto again = child.kill_and_wait();
    ASSERT_TRUE(again) << "a child that has ended is only reaped";
    expect_killed(*again);
}

TEST(ChildProcessContract, MissingProgramFailsWithTheSystemError) {
    for (const std::filesystem::path& program : missing_programs()) {
        auto child = ChildProcess::start(program, {}, {});
        ASSERT_FALSE(child) << program;
        EXPECT_TRUE(is_missing_program(child.error())) << program << ": " << child.error().text();
    }
}

TEST(PipeContract, WriteIntoAPipeWithoutReaderFails) {
    auto pipe = create_pipe();
    ASSERT_TRUE(pipe);
    pipe->read.close();
    std::uint8_t byte = 1;
    auto written = pipe->write.write({&byte, 1});
    ASSERT_FALSE(written);
    EXPECT_FALSE(is_interrupted(written.error()));
    expect_broken_pipe(written.error());
}

}  // namespace
}  // namespace tesvan::platform::contract
