#include "platform/files.h"

#include <windows.h>

#include <string>

#include "platform/win32/unique_handle.h"

namespace tesvan::platform {

std::expected<std::filesystem::path, SystemError> final_path_of(const std::filesystem::path& path) {
    // Attribute access is enough for the name and conflicts with no other opener; backup semantics
    // let folders open too.
    UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::unexpected(last_system_error());

    std::wstring buffer(MAX_PATH, L'\0');
    // A call with too small a buffer returns the size it needs; the name may still change in between,
    // so the growth is tried a few times only.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD length = ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED);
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
