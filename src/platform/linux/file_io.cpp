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
    // Someone who plants a new entry in between makes the creation fail, not redirect it.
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

std::expected<FileLock, SystemError> lock_exclusively(const std::filesystem::path& lock_file) {
    UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) return last_error();
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return last_error();
    }
    return FileLock(fd.release());
}

}  // namespace tesvan::platform
