// Test entry with an unhandled-exception filter: without it a crash under Wine prints a backtrace
// and may still exit with status 0, which ctest would count as a pass.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "child_modes.h"
#include "crash_exit.h"

namespace {

LONG WINAPI exit_on_unhandled_exception(EXCEPTION_POINTERS* info) {
    char line[96];
    int length = std::snprintf(line, sizeof line, "unhandled exception 0x%08lX, exiting with %lu\n",
                               info->ExceptionRecord->ExceptionCode, tesvan::test::kCrashExitCode);
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
    // The process may be in any state: end it at once, running nothing else of it.
    ::TerminateProcess(::GetCurrentProcess(), tesvan::test::kCrashExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
    ::SetUnhandledExceptionFilter(exit_on_unhandled_exception);
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Lets a test check that a crash really ends the program with a failure status.
    if (argc == 2 && std::strcmp(argv[1], tesvan::test::kCrashArgument) == 0) {
        ::RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        return 0;
    }
    // The process tests run this program as their child.
    if (std::optional<int> code = tesvan::test::run_child_mode(argc, argv)) return *code;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
