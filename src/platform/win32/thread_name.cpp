#include "platform/thread_name.h"

#include <windows.h>

#include "core/text.h"

namespace tesvan::platform {

void set_current_thread_name(std::string_view name) {
    // SetThreadDescription came with Windows 10 1607: look it up rather than require it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    auto set =
        reinterpret_cast<SetDescription>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (set == nullptr) return;
    std::wstring wide = wtf8_to_wide(name);
    set(::GetCurrentThread(), wide.c_str());
}

}  // namespace tesvan::platform
