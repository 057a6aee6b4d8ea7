#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/linux/unique_fd.h"

namespace tesvan::platform {
namespace {

std::unexpected<SystemError> last_error() { return std::unexpected(last_system_error()); }

}  // namespace

std::expected<std::string, SystemError> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    std::string data;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

std::expected<void, SystemError> write_file_durably(const std::filesystem::path& path, std::string_view data) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    // An entry that someone plants after the removal makes the creation fail instead of redirecting
    // it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) return last_error();
    while (!data.empty()) {
        ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0 || !fd.close()) return last_error();
    return {};
}

std::expected<void, SystemError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    // Make the rename itself durable.
    UniqueFd dir(::open(to.parent_path().empty() ? "." : to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

std::expected<void, SystemError> create_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(system_error_from_code(ec.value()));
    return {};
}

void FileLock::release() {
    // Closing the descriptor drops the lock.
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

namespace {

// Read access is enough for a lock; the file may be another user's.
std::expected<UniqueFd, SystemError> open_lock_file(const std::filesystem::path& lock_file, int access) {
    UniqueFd fd(::open(lock_file.c_str(), access | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) return last_error();
    return fd;
}

std::expected<FileLock, SystemError> lock_waiting(const std::filesystem::path& lock_file, int access, int operation) {
    auto fd = open_lock_file(lock_file, access);
    if (!fd) return std::unexpected(fd.error());
    while (::flock(fd->get(), operation) != 0) {
        if (errno != EINTR) return last_error();
    }
    return FileLock(fd->release());
}

}  // namespace

std::expected<FileLock, SystemError> lock_exclusively(const std::filesystem::path& lock_file) {
    return lock_waiting(lock_file, O_RDWR, LOCK_EX);
}

std::expected<FileLock, SystemError> lock_shared(const std::filesystem::path& lock_file) {
    return lock_waiting(lock_file, O_RDONLY, LOCK_SH);
}

std::expected<std::optional<FileLock>, SystemError> try_lock_exclusively(const std::filesystem::path& lock_file) {
    auto fd = open_lock_file(lock_file, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<FileLock>();
        if (errno != EINTR) return last_error();
    }
    return std::optional<FileLock>(FileLock(fd->release()));
}

}  // namespace tesvan::platform
