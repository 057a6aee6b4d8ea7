#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_error.h"

namespace tesvan::platform {

std::expected<std::string, SystemError> read_file(const std::filesystem::path& path);

// Writes all of `data` into a file made anew at `path` and flushes it to the disk. Whatever was
// there (a stale file, a planted link) is removed first, never followed, and the new file is
// created exclusively, so the data never ends up anywhere but in the one new file.
std::expected<void, SystemError> write_file_durably(const std::filesystem::path& path, std::string_view data);

// Moves `from` over `to`, replacing it in one step.
std::expected<void, SystemError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder and every missing folder above it; an existing folder is fine.
std::expected<void, SystemError> create_directories(const std::filesystem::path& path);

// A lock on a lock file, held until the value is destroyed or the process ends.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = other.handle_;
            other.handle_ = kNone;
        }
        return *this;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    void release();

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;  // a descriptor or a HANDLE
};

// Opens (or creates) the lock file, without following a link in its place, and waits until this
// process holds its exclusive lock; other processes asking for it wait meanwhile.
std::expected<FileLock, SystemError> lock_exclusively(const std::filesystem::path& lock_file);

// The same for a shared lock, which any number of holders may have at once while nobody holds the
// exclusive one.
std::expected<FileLock, SystemError> lock_shared(const std::filesystem::path& lock_file);

// The exclusive lock without waiting: none while anybody else holds the lock.
std::expected<std::optional<FileLock>, SystemError> try_lock_exclusively(const std::filesystem::path& lock_file);

}  // namespace tesvan::platform
