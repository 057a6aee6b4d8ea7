#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace tesvan::test {

// A variable of this process's environment as the system holds it; none when unset, empty when set
// to nothing. Read with the system call, not with the code under test.
inline std::optional<std::wstring> environment_variable(const wchar_t* name) {
    std::wstring value(32'768, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (length >= value.size()) return std::nullopt;
    value.resize(length);
    return value;
}

// Sets (or, with none, removes) an environment variable of this process for one scope.
class EnvironmentOverride {
public:
    EnvironmentOverride(const wchar_t* name, const std::optional<std::wstring>& value)
        : name_(name), saved_(environment_variable(name)) {
        ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;
    ~EnvironmentOverride() { ::SetEnvironmentVariableW(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }

private:
    std::wstring name_;
    std::optional<std::wstring> saved_;
};

}  // namespace tesvan::test
