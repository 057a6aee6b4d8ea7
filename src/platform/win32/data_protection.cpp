#include "platform/data_protection.h"

#include <windows.h>
// These need windows.h before them.
#include <dpapi.h>
#include <wincrypt.h>

#include <limits>
#include <memory>

namespace tesvan::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Owns the output of the data-protection calls, which the system allocates with LocalAlloc.
// The plain text of an unprotect is wiped before the memory goes back.
class OutputBlob {
public:
    explicit OutputBlob(bool wipe) : wipe_(wipe) {}
    OutputBlob(const OutputBlob&) = delete;
    OutputBlob& operator=(const OutputBlob&) = delete;
    ~OutputBlob() {
        if (blob_.pbData == nullptr) return;
        if (wipe_) ::SecureZeroMemory(blob_.pbData, blob_.cbData);
        ::LocalFree(blob_.pbData);
    }

    DATA_BLOB* get() { return &blob_; }
    Bytes copy() const { return blob_.pbData == nullptr ? Bytes{} : Bytes(blob_.pbData, blob_.pbData + blob_.cbData); }

private:
    DATA_BLOB blob_{};
    bool wipe_;
};

std::expected<DATA_BLOB, SystemError> input_blob(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > std::numeric_limits<DWORD>::max()) {
        return std::unexpected(system_error_from_code(ERROR_INVALID_PARAMETER));
    }
    // An empty span may have no address; the calls are given a valid one in any case.
    static BYTE empty = 0;
    BYTE* data = bytes.empty() ? &empty : const_cast<BYTE*>(bytes.data());
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), data};
}

}  // namespace

std::expected<Bytes, SystemError> protect_for_current_user(std::span<const std::uint8_t> plain) {
    auto input = input_blob(plain);
    if (!input) return std::unexpected(input.error());
    OutputBlob output(false);
    // No description, entropy or prompt, and no machine flag: the blob is bound to the current user.
    if (!::CryptProtectData(&*input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, output.get())) {
        return std::unexpected(last_system_error());
    }
    return output.copy();
}

std::expected<Bytes, SystemError> unprotect_for_current_user(std::span<const std::uint8_t> blob) {
    auto input = input_blob(blob);
    if (!input) return std::unexpected(input.error());
    OutputBlob output(true);
    if (!::CryptUnprotectData(&*input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, output.get())) {
        return std::unexpected(last_system_error());
    }
    return output.copy();
}

}  // namespace tesvan::platform
