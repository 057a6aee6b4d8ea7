#pragma once

#include <windows.h>

namespace tesvan::test {

// Wine's ntdll exports its version; Windows' does not. Used only where Wine is known to fall short.
inline bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace tesvan::test
