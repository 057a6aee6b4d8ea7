#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>

#include "../shared/child_process_contract.h"
#include "child_modes.h"
#include "core/text.h"
#include "platform/process_services.h"
#include "scratch_folder.h"

namespace tesvan::platform::contract {
namespace {

Command reads_input() { return {test::test_program_path(), {test::kReadInput}}; }
Command exits_with(std::uint32_t code) { return {test::test_program_path(), {test::kExitWith, std::to_string(code)}}; }
// 0xC0000005 has the top bit set, so it checks that a code above INT_MAX survives as an unsigned
// 32-bit value.
std::vector<std::uint32_t> exit_codes() { return {0, 3, 0xC0000005}; }
std::vector<std::filesystem::path> missing_programs() { return {"C:\\tesvan-missing\\ffmpeg.exe"}; }
// Both codes count, since a missing folder gives the path error and a missing file in an existing
// folder gives the file error.
bool is_missing_program(const SystemError& error) {
    return error.code == ERROR_FILE_NOT_FOUND || error.code == ERROR_PATH_NOT_FOUND;
}
// A kill is expected to show as exit code 1 with no signal.
void expect_killed(const ExitStatus& status) {
    EXPECT_EQ(status.code, 1u);
    EXPECT_EQ(status.signal, 0);
}
// A failed OpenProcess means the id is already gone; only a process that can still be opened is
// checked.
void expect_gone(std::uint32_t id) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process != nullptr) {
        // Wine may still open an id that has just ended; it must be signalled by now.
        EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0);
        ::CloseHandle(process);
    }
}
// Any error is accepted; nothing particular is checked on this platform.
void expect_broken_pipe(const SystemError&) {}

}  // namespace
}  // namespace tesvan::platform::contract

namespace tesvan::platform {
namespace {

TEST(Win32ChildProcess, EndsWithTheAgent) {
    test::ScratchFolder scratch;
    std::filesystem::path id_file = scratch.path() / "child-id.txt";
    // A stand-in agent, started outside any job of ours, that starts a child and is then terminated.
    auto agent = system_processes().start_child(
        test::test_program_path(), {test::kStartChildAndHang, wide_to_wtf8(id_file.native())}, scratch.path());
    ASSERT_TRUE(agent) << agent.error().text();
    system_processes().close(agent->thread);
    std::string id;
    // Polls every 25 ms for up to 400 tries, about ten seconds; because the agent writes the file
    // by rename, an id that is read is whole.
    for (int i = 0; i < 400 && id.empty(); ++i) {
        ::Sleep(25);
        std::ifstream(id_file) >> id;
    }
    ASSERT_FALSE(id.empty()) << "the stand-in agent never started its child";
    HANDLE child = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(id));
    ASSERT_NE(child, nullptr);
    // The child must still be running before the agent is terminated, otherwise the later check
    // would prove nothing.
    EXPECT_EQ(::WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    system_processes().terminate(agent->process, 1);
    system_processes().wait(agent->process, 5000);
    system_processes().close(agent->process);
    bool ended = ::WaitForSingleObject(child, 10'000) == WAIT_OBJECT_0;
    // A surviving child is terminated here so that it does not linger through its minute-long
    // sleep.
    if (!ended) ::TerminateProcess(child, 1);
    ::CloseHandle(child);
    EXPECT_TRUE(ended) << "the child outlived the agent";
}

}  // namespace
}  // namespace tesvan::platform
