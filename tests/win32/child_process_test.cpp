#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "../shared/child_process_contract.h"
#include "child_modes.h"

namespace tesvan::platform::contract {
namespace {

Command reads_input() { return {test::test_program_path(), {test::kReadInput}}; }
Command exits_with(std::uint32_t code) { return {test::test_program_path(), {test::kExitWith, std::to_string(code)}}; }
std::vector<std::uint32_t> exit_codes() { return {0, 3, 0xC0000005}; }
std::vector<std::filesystem::path> missing_programs() { return {"C:\\tesvan-missing\\ffmpeg.exe"}; }
bool is_missing_program(const SystemError& error) {
    return error.code == ERROR_FILE_NOT_FOUND || error.code == ERROR_PATH_NOT_FOUND;
}
void expect_killed(const ExitStatus& status) {
    EXPECT_EQ(status.code, 1u);
    EXPECT_EQ(status.signal, 0);
}
void expect_gone(std::uint32_t id) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process != nullptr) {
        // Wine may still open an id that has just ended; it must be signalled by now.
        EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0);
        ::CloseHandle(process);
    }
}
void expect_broken_pipe(const SystemError&) {}

}  // namespace
}  // namespace tesvan::platform::contract
