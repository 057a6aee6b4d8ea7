#include "platform/system_error.h"

#include <windows.h>

#include <memory>
#include <string_view>

#include "core/text.h"

namespace tesvan::platform {
namespace {

struct LocalFreeDeleter {
    void operator()(wchar_t* buffer) const noexcept { ::LocalFree(buffer); }
};

// The system's texts end with a line break; the caller appends " (os error N)" right after the text.
std::wstring_view trim_end(std::wstring_view text) {
    std::size_t last = text.find_last_not_of(L"\r\n ");
    return last == std::wstring_view::npos ? std::wstring_view{} : text.substr(0, last + 1);
}

}  // namespace

SystemError system_error_from_code(int code) {
    wchar_t* raw = nullptr;
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    std::unique_ptr<wchar_t, LocalFreeDeleter> owned(raw);
    std::wstring_view text = trim_end(std::wstring_view(raw, raw == nullptr ? 0 : length));
    // A code without a system text still needs a message that says something.
    if (text.empty()) return SystemError{code, "Unknown error " + std::to_string(code)};
    return SystemError{code, wide_to_wtf8(text)};
}

SystemError last_system_error() { return system_error_from_code(static_cast<int>(::GetLastError())); }

}  // namespace tesvan::platform
