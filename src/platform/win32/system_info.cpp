#include "platform/system_info.h"

#include <windows.h>

#include <string>

#include "core/text.h"

namespace tesvan::platform {
namespace {

// The variable's raw value, none when it is unset.
std::optional<std::wstring> variable(const char* name) {
    if (name == nullptr) return std::nullopt;
    const std::wstring wide_name = wtf8_to_wide(name);
    std::wstring value(256, L'\0');
    // Another thread may grow the value between the calls, so the size is asked for again until it fits.
    while (true) {
        // An empty value is reported as 0 characters without an error of its own.
        ::SetLastError(ERROR_SUCCESS);
        DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        // Too small: `length` is the size needed, terminator included.
        value.resize(length);
    }
}

}  // namespace

std::optional<std::uint64_t> total_physical_memory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
    return status.ullTotalPhys;
}

std::optional<std::string> environment_text(const char* name) {
    std::optional<std::wstring> value = variable(name);
    if (!value) return std::nullopt;
    // WTF-8 keeps an unpaired surrogate, which then fails the UTF-8 check: such a value is no text.
    std::string text = wide_to_wtf8(*value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::filesystem::path> environment_path(const char* name) {
    std::optional<std::wstring> value = variable(name);
    if (!value) return std::nullopt;
    return std::filesystem::path(std::move(*value));
}

bool environment_has(const char* name) { return variable(name).has_value(); }

}  // namespace tesvan::platform
