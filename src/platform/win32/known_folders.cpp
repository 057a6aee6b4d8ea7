#include "platform/known_folders.h"

#include <windows.h>
// These need windows.h before them.
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>
#include <string>

namespace tesvan::platform {
namespace {

struct CoTaskMemFreeDeleter {
    void operator()(wchar_t* buffer) const noexcept { ::CoTaskMemFree(buffer); }
};

// Win32 codes wrapped in an HRESULT are reported as the plain code, as every other call reports them.
SystemError error_from_hresult(HRESULT result) {
    if (HRESULT_FACILITY(result) == FACILITY_WIN32) return system_error_from_code(HRESULT_CODE(result));
    return system_error_from_code(static_cast<int>(result));
}

std::expected<std::filesystem::path, SystemError> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* raw = nullptr;
    HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    // The buffer is the caller's to free whether or not the call succeeded.
    std::unique_ptr<wchar_t, CoTaskMemFreeDeleter> owned(raw);
    if (FAILED(result)) return std::unexpected(error_from_hresult(result));
    if (raw == nullptr) return std::unexpected(system_error_from_code(ERROR_PATH_NOT_FOUND));
    return std::filesystem::path(raw);
}

using GetTempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W (newer systems) gives processes running as SYSTEM a private folder; it is looked up
// at run time because older systems do not export it.
GetTempPathFn temp_path_function() {
    static const GetTempPathFn function = [] {
        HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
        FARPROC found = kernel32 == nullptr ? nullptr : ::GetProcAddress(kernel32, "GetTempPath2W");
        // Through void(*)(), which converts to any function type without a cast-function-type warning.
        return found != nullptr ? reinterpret_cast<GetTempPathFn>(reinterpret_cast<void (*)()>(found))
                                : &::GetTempPathW;
    }();
    return function;
}

}  // namespace

std::expected<std::filesystem::path, SystemError> roaming_app_data_dir() {
    return known_folder(FOLDERID_RoamingAppData);
}

std::expected<std::filesystem::path, SystemError> local_app_data_dir() { return known_folder(FOLDERID_LocalAppData); }

std::expected<std::filesystem::path, SystemError> temp_dir() {
    GetTempPathFn get_temp_path = temp_path_function();
    std::wstring buffer(MAX_PATH + 1, L'\0');
    // The answer fits in MAX_PATH + 1; a longer one is asked for again in the size the call gave,
    // a few times at most since the environment may change in between.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD length = get_temp_path(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) return std::unexpected(last_system_error());
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(std::move(buffer));
        }
        buffer.resize(length);
    }
    return std::unexpected(system_error_from_code(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace tesvan::platform
