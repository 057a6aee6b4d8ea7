// Stand-in for the Windows data-protection service: AES-256-GCM under a random key that
// belongs to the user (a 0600 file in the local data folder). Data protected under another
// account's key fails to unprotect, as it does on Windows.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/linux/unique_fd.h"

namespace tesvan::platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::array<std::uint8_t, 4> kMagic{'T', 'V', 'P', '1'};

using Key = std::array<std::uint8_t, kKeySize>;
using Bytes = std::vector<std::uint8_t>;

std::unexpected<SystemError> os_error(int code) { return std::unexpected(system_error_from_code(code)); }

std::expected<std::filesystem::path, SystemError> key_path() {
    auto local = local_app_data_dir();
    if (!local) return std::unexpected(local.error());
    return *local / "tesvan" / "TesvanHost" / "data-protection.key";
}

std::expected<Key, SystemError> read_key(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(last_system_error());
    Key key{};
    std::size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_system_error());
        if (n == 0) return os_error(EBADMSG);
        got += static_cast<std::size_t>(n);
    }
    return key;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The key is written whole to a private temporary file and linked into place, so a
// concurrent first use or a crash never leaves a partial key behind.
std::expected<Key, SystemError> read_or_create_key() {
    auto path = key_path();
    if (!path) return std::unexpected(path.error());
    if (auto key = read_key(*path); key || key.error().code != ENOENT) return key;

    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return os_error(ec.value());

    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return os_error(EIO);
    std::string temp = path->string() + ".XXXXXX";
    int raw = ::mkstemp(temp.data());
    if (raw < 0) return std::unexpected(last_system_error());
    UniqueFd fd(raw);
    bool written =
        ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), key.data(), key.size()) && ::fsync(fd.get()) == 0;
    int link_result = written ? ::link(temp.c_str(), path->c_str()) : -1;
    int saved = errno;
    ::unlink(temp.c_str());
    if (!written) return os_error(saved);
    if (link_result != 0) {
        if (saved == EEXIST) return read_key(*path);
        return os_error(saved);
    }
    return key;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

std::expected<Bytes, SystemError> protect_for_current_user(std::span<const std::uint8_t> plain) {
    auto key = read_or_create_key();
    if (!key) return std::unexpected(key.error());

    Bytes blob(kMagic.size() + kNonceSize + plain.size() + kTagSize);
    std::memcpy(blob.data(), kMagic.data(), kMagic.size());
    std::uint8_t* nonce = blob.data() + kMagic.size();
    std::uint8_t* cipher = nonce + kNonceSize;
    std::uint8_t* tag = cipher + plain.size();
    if (RAND_bytes(nonce, kNonceSize) != 1) return os_error(EIO);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
        return os_error(EIO);
    }
    return blob;
}

std::expected<Bytes, SystemError> unprotect_for_current_user(std::span<const std::uint8_t> blob) {
    if (blob.size() < kMagic.size() + kNonceSize + kTagSize ||
        std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) {
        return os_error(EBADMSG);
    }
    auto path = key_path();
    if (!path) return std::unexpected(path.error());
    auto key = read_key(*path);
    // Without this user's key the data was protected by another account.
    if (!key) return os_error(key.error().code == ENOENT ? EBADMSG : key.error().code);

    const std::uint8_t* nonce = blob.data() + kMagic.size();
    const std::uint8_t* cipher = nonce + kNonceSize;
    std::size_t cipher_size = blob.size() - kMagic.size() - kNonceSize - kTagSize;
    Bytes tag(cipher + cipher_size, cipher + cipher_size + kTagSize);
    Bytes plain(cipher_size);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(cipher_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
        return os_error(EBADMSG);
    }
    return plain;
}

}  // namespace tesvan::platform
