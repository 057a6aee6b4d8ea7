#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "child_modes.h"
#include "platform/process.h"

namespace tesvan::platform {
namespace {

// A Ctrl+C outside the waits ends the agent as the console's default handler would.
TEST(Interrupt, EndsWithTheConsolesCtrlCStatus) {
    auto run = run_captured(test::test_program_path(), {test::kEndAsInterrupted});
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(static_cast<DWORD>(run->exit_code), static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
}

}  // namespace
}  // namespace tesvan::platform
