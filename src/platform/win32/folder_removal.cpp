#include "platform/folder_removal.h"

#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/win32/unique_handle.h"

namespace tesvan::platform {
namespace {

constexpr std::wstring_view kExtendedPrefix = L"\\\\?\\";

constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                                      FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool is_gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

std::unexpected<SystemError> error_code(DWORD code) {
    return std::unexpected(system_error_from_code(static_cast<int>(code)));
}

std::expected<void, SystemError> done_unless_failed(BOOL succeeded) {
    if (succeeded) return {};
    DWORD code = ::GetLastError();
    if (is_gone(code)) return {};
    return error_code(code);
}

RemovalEntry entry_of(std::wstring path, DWORD attributes) {
    return {std::filesystem::path(std::move(path)), (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0, (attributes & FILE_ATTRIBUTE_READONLY) != 0};
}

struct FindCloser {
    void operator()(HANDLE handle) const { ::FindClose(handle); }
};
using FindHandle = std::unique_ptr<void, FindCloser>;

// Every call takes the path as given: the removal hands them the extended-length form, which the
// system passes on without parsing it again.
class SystemRemovalCalls final : public RemovalCalls {
public:
    std::expected<std::optional<RemovalEntry>, SystemError> inspect(const std::filesystem::path& path) override {
        // The attributes of a link itself, not of its target.
        DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            DWORD code = ::GetLastError();
            if (is_gone(code)) return std::optional<RemovalEntry>();
            return error_code(code);
        }
        return entry_of(path.native(), attributes);
    }

    std::expected<std::vector<RemovalEntry>, SystemError> list(const std::filesystem::path& folder) override {
        std::wstring prefix = folder.native();
        if (!prefix.ends_with(L'\\')) prefix += L'\\';
        std::vector<RemovalEntry> entries;
        WIN32_FIND_DATAW found{};
        HANDLE first = ::FindFirstFileExW((prefix + L'*').c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                          nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (first == INVALID_HANDLE_VALUE) {
            DWORD code = ::GetLastError();
            if (is_gone(code)) return entries;
            return error_code(code);
        }
        FindHandle find(first);
        do {
            std::wstring_view name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            // The attributes the listing reports are those of the entry itself, also for a link.
            entries.push_back(entry_of(prefix + found.cFileName, found.dwFileAttributes));
        } while (::FindNextFileW(find.get(), &found));
        if (DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES) return error_code(code);
        return entries;
    }

    std::expected<void, SystemError> clear_read_only(const std::filesystem::path& path) override {
        // Through a handle on the entry itself, so that a link's own flag is changed, never its target's.
        UniqueHandle entry(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!entry) return done_unless_failed(FALSE);
        FILE_BASIC_INFO info{};
        if (!::GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &info, sizeof info)) {
            return done_unless_failed(FALSE);
        }
        // Times of zero are left as they are; attributes of zero would mean the same, so an entry with
        // no other attribute is given the normal one. Only the attributes that can be set are passed.
        FILE_BASIC_INFO change{};
        change.FileAttributes =
            info.FileAttributes & kSettableAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        return done_unless_failed(::SetFileInformationByHandle(entry.get(), FileBasicInfo, &change, sizeof change));
    }

    std::expected<void, SystemError> remove_file(const std::filesystem::path& path) override {
        return done_unless_failed(::DeleteFileW(path.c_str()));
    }

    // Also removes a junction or a link to a folder, and leaves its target alone.
    std::expected<void, SystemError> remove_folder(const std::filesystem::path& path) override {
        return done_unless_failed(::RemoveDirectoryW(path.c_str()));
    }
};

// The absolute, normalised path with the "\\?\" prefix ("\\?\UNC\" for a share), which lifts the
// classic length limit. A path the system cannot make absolute is left as it is, for the calls to
// report.
std::filesystem::path extended_form(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    if (text.starts_with(kExtendedPrefix)) return path;
    DWORD needed = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    DWORD length = ::GetFullPathNameW(text.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return path;
    full.resize(length);
    // The device namespace ("\\.\") is passed on unparsed already.
    if (full.starts_with(L"\\\\.\\")) return full;
    while (full.size() > 3 && full.ends_with(L'\\')) full.pop_back();
    if (full.starts_with(L"\\\\")) return std::wstring(kExtendedPrefix) + L"UNC\\" + full.substr(2);
    return std::wstring(kExtendedPrefix) + full;
}

}  // namespace

std::expected<void, SystemError> remove_folder_tree(const std::filesystem::path& root) {
    SystemRemovalCalls calls;
    return remove_tree(calls, extended_form(root));
}

}  // namespace tesvan::platform
