#include "platform/file_io.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/win32/handle_cast.h"
#include "platform/win32/unique_handle.h"

namespace tesvan::platform {
namespace {

std::unexpected<SystemError> last_error() { return std::unexpected(last_system_error()); }
std::unexpected<SystemError> error_code(DWORD code) {
    return std::unexpected(system_error_from_code(static_cast<int>(code)));
}

bool is_folder(const std::filesystem::path& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::expected<std::string, SystemError> read_file(const std::filesystem::path& path) {
    // Others may read, write, rename or delete it meanwhile, as they could on any other system.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return last_error();
    std::string data;
    char buffer[65536];
    while (true) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return last_error();
        if (got == 0) break;
        data.append(buffer, got);
    }
    return data;
}

std::expected<void, SystemError> write_file_durably(const std::filesystem::path& path, std::string_view data) {
    // A link in the way is deleted itself, not its target.
    if (!::DeleteFileW(path.c_str())) {
        DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND) return error_code(code);
    }
    // Only a new file is opened (an entry that someone plants after the deletion makes this fail),
    // and nobody else can open it while it is only partly written.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return last_error();
    while (!data.empty()) {
        // One call writes at most what a DWORD counts.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.get(), data.data(), chunk, &written, nullptr)) return last_error();
        data.remove_prefix(written);
    }
    if (!::FlushFileBuffers(file.get())) return last_error();
    // Closed here so that a failing close is reported.
    if (!::CloseHandle(file.release())) return last_error();
    return {};
}

std::expected<void, SystemError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Write-through: the call returns once the move is on the disk.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
    }
    return {};
}

std::expected<void, SystemError> create_directories(const std::filesystem::path& path) {
    // Walks up to the first folder that exists; the missing ones are then made from the top down. A
    // file in the way is tried too, so that the system says why it cannot be a folder.
    std::vector<std::filesystem::path> levels;
    for (std::filesystem::path level = path; level.has_relative_path(); level = level.parent_path()) {
        DWORD attributes = ::GetFileAttributesW(level.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) levels.push_back(level);
            break;
        }
        levels.push_back(level);
    }
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        if (::CreateDirectoryW(level->c_str(), nullptr)) continue;
        DWORD code = ::GetLastError();
        // Someone else may have made it meanwhile.
        if (code == ERROR_ALREADY_EXISTS && is_folder(*level)) continue;
        return error_code(code);
    }
    return {};
}

void FileLock::release() {
    // Closing the handle drops the lock.
    if (handle_ != kNone) ::CloseHandle(handle_cast<HANDLE>(handle_));
    handle_ = kNone;
}

namespace {

// Shared opening so that every other agent can open it too and wait in LockFileEx; a link in its place
// is opened itself, not followed.
UniqueHandle open_lock_file(const std::filesystem::path& lock_file) {
    return UniqueHandle(::CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

std::expected<FileLock, SystemError> lock_waiting(const std::filesystem::path& lock_file, DWORD flags) {
    UniqueHandle file = open_lock_file(lock_file);
    if (!file) return last_error();
    // The handle is synchronous, so the call waits until the lock is granted.
    OVERLAPPED whole{};
    if (!::LockFileEx(file.get(), flags, 0, MAXDWORD, MAXDWORD, &whole)) return last_error();
    return FileLock(handle_cast<std::intptr_t>(file.release()));
}

}  // namespace

std::expected<FileLock, SystemError> lock_exclusively(const std::filesystem::path& lock_file) {
    return lock_waiting(lock_file, LOCKFILE_EXCLUSIVE_LOCK);
}

std::expected<FileLock, SystemError> lock_shared(const std::filesystem::path& lock_file) {
    return lock_waiting(lock_file, 0);
}

std::expected<std::optional<FileLock>, SystemError> try_lock_exclusively(const std::filesystem::path& lock_file) {
    UniqueHandle file = open_lock_file(lock_file);
    if (!file) return last_error();
    OVERLAPPED whole{};
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
        return error_code(code);
    }
    return std::optional<FileLock>(FileLock(handle_cast<std::intptr_t>(file.release())));
}

}  // namespace tesvan::platform
