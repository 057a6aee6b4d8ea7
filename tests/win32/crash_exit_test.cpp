#include "crash_exit.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/win32/unique_handle.h"

namespace tesvan::platform {
namespace {

// A crash must reach ctest as a failure; the notes warn that Wine may otherwise exit with 0.
TEST(CrashExit, CrashEndsTheTestProgramWithFailureStatus) {
    wchar_t self[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));

    std::wstring command = L"\"" + std::wstring(self, length) + L"\" ";
    for (const char* c = test::kCrashArgument; *c != '\0'; ++c) command += static_cast<wchar_t>(*c);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // The crash report goes to a discarded stderr so that it does not look like this test's failure.
    startup.dwFlags = STARTF_USESTDHANDLES;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle null_device(
        ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(null_device);
    startup.hStdInput = null_device.get();
    startup.hStdOutput = null_device.get();
    startup.hStdError = null_device.get();

    PROCESS_INFORMATION started{};
    ASSERT_TRUE(
        ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started))
        << ::GetLastError();
    UniqueHandle process(started.hProcess);
    UniqueHandle thread(started.hThread);

    DWORD waited = ::WaitForSingleObject(process.get(), 60'000);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.get(), 1);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    DWORD exit_code = 0;
    ASSERT_TRUE(::GetExitCodeProcess(process.get(), &exit_code));
    EXPECT_EQ(exit_code, test::kCrashExitCode);
}

}  // namespace
}  // namespace tesvan::platform
