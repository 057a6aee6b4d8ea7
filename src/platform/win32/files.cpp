#include "platform/files.h"

#include <windows.h>

#include <string>

#include "platform/win32/unique_handle.h"

namespace tesvan::platform {

namespace {

std::expected<std::filesystem::path, SystemError> final_path_of_handle(HANDLE file) {
    std::wstring buffer(MAX_PATH, L'\0');
    // A call with too small a buffer returns the size it needs; the name may still change in between,
    // so the growth is tried a few times only.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD length =
            ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        if (length == 0) return std::unexpected(last_system_error());
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(std::move(buffer));
        }
        buffer.resize(length);
    }
    return std::unexpected(system_error_from_code(ERROR_INSUFFICIENT_BUFFER));
}

UniqueHandle open_for_attributes(const std::filesystem::path& path) {
    // Attribute access is enough for the name and conflicts with no other opener; backup semantics
    // let folders open too.
    return UniqueHandle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

std::expected<std::filesystem::path, SystemError> final_path_of(const std::filesystem::path& path) {
    UniqueHandle file = open_for_attributes(path);
    if (!file) return std::unexpected(last_system_error());
    return final_path_of_handle(file.get());
}

std::expected<ResolvedFile, SystemError> resolve_file(const std::filesystem::path& path) {
    UniqueHandle file = open_for_attributes(path);
    if (!file) return std::unexpected(last_system_error());
    auto final_path = final_path_of_handle(file.get());
    if (!final_path) return std::unexpected(final_path.error());
    // A disk file answers this; a folder says so in its attributes, and a device cannot answer at all.
    BY_HANDLE_FILE_INFORMATION info{};
    bool regular = ::GetFileType(file.get()) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file.get(), &info) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return ResolvedFile{std::move(*final_path), regular};
}

bool exists_and_is_not_folder(const std::filesystem::path& path) {
    UniqueHandle file = open_for_attributes(path);
    BY_HANDLE_FILE_INFORMATION info{};
    return file && ::GetFileInformationByHandle(file.get(), &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace tesvan::platform
