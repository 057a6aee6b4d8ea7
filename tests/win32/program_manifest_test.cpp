// The program's embedded manifest, read the way the system reads it when the program starts.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "child_modes.h"

namespace tesvan {
namespace {

using QueryActCtxSettingsFn = BOOL(WINAPI*)(DWORD, HANDLE, PCWSTR, PCWSTR, PWSTR, SIZE_T, SIZE_T*);

TEST(Win32Program, ManifestDeclaresPerMonitorDpiAwarenessAndLongPaths) {
    // The host program must be built into the same folder as this test program.
    std::wstring program = (test::test_program_path().parent_path() / L"TesvanoHost.exe").native();
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = program.c_str();
    // Resource id 1 holds the manifest that the loader applies to an executable when it starts.
    request.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE context = ::CreateActCtxW(&request);
    ASSERT_NE(context, INVALID_HANDLE_VALUE) << "no manifest resource: error " << ::GetLastError();
    auto query = reinterpret_cast<QueryActCtxSettingsFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "QueryActCtxSettingsW")));
    // A null result fails the test here rather than crashing at the first query.
    ASSERT_NE(query, nullptr);
    auto setting = [&](const wchar_t* space, const wchar_t* name) {
        wchar_t value[128] = {};
        SIZE_T written = 0;
        if (!query(0, context, space, name, value, 128, &written)) return std::wstring(L"<none>");
        return std::wstring(value);
    };
    // The manifest lists PerMonitorV2 first, then PerMonitor as the fallback.
    EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"),
              L"PerMonitorV2, PerMonitor");
    EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"), L"true/pm");
    EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"longPathAware"), L"true");
    ::ReleaseActCtx(context);
}

}  // namespace
}  // namespace tesvan
