#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace tesvan::test {

// The "\\?\" form of an absolute path, for the calls that go past the classic path limit.
inline std::wstring extended(const std::filesystem::path& absolute) { return L"\\\\?\\" + absolute.native(); }

inline bool present(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline bool make_file(const std::wstring& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool wrote = ::WriteFile(file, "saved", 5, &written, nullptr) && written == 5;
    return ::CloseHandle(file) && wrote;
}

// Folders nested under `folder` until a file at the bottom has a path longer than `length`, made as a
// game makes them, through the extended form (the C run time stops at the limit). Returns the file's
// extended path, or none when the system refused.
inline std::optional<std::wstring> make_deep_file(const std::filesystem::path& folder, std::size_t length) {
    std::wstring path = extended(folder);
    while (path.size() - 4 < length) {
        path += L"\\a folder the game made";
        if (!::CreateDirectoryW(path.c_str(), nullptr)) return std::nullopt;
    }
    path += L"\\save.dat";
    if (!make_file(path)) return std::nullopt;
    return path;
}

// Runs a Unix program under Wine and waits, bounded, until `done` holds: Wine gives no handle that
// signals the end of a Unix program.
template <typename Done>
bool run_unix_program(const std::wstring& program, std::wstring command_line, Done done) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &info)) {
        return false;
    }
    if (info.hThread != nullptr) ::CloseHandle(info.hThread);
    if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

// The Unix name of a path, as Wine maps it; empty outside Wine.
inline std::wstring unix_name(const std::filesystem::path& path) {
    using UnixNameFn = char*(CDECL*)(const wchar_t*);
    auto to_unix = reinterpret_cast<UnixNameFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix == nullptr) return {};
    char* name = to_unix(path.c_str());
    if (name == nullptr) return {};
    std::wstring wide(MAX_PATH * 4, L'\0');
    int length = ::MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), static_cast<int>(wide.size()));
    ::HeapFree(::GetProcessHeap(), 0, name);
    wide.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
    return wide;
}

// A directory link at `link` (in an existing folder) to the existing folder `target`, made with Unix
// ln: a Windows program under Wine 8 cannot make one. Windows programs then see it as a folder that is
// a reparse point.
inline bool make_unix_folder_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::wstring from = unix_name(target);
    std::wstring at = unix_name(link.parent_path());
    if (from.empty() || at.empty()) return false;
    // Wine hands the arguments over as they are written: the names must need no quoting.
    if (from.find(L' ') != std::wstring::npos || at.find(L' ') != std::wstring::npos) return false;
    return run_unix_program(L"Z:\\bin\\ln", L"ln -s " + from + L" " + at + L"/" + link.filename().native(),
                            [&] { return present(link.native()); });
}

// Removes such a link with Unix rm, which removes the link alone.
inline bool remove_unix_link(const std::filesystem::path& link) {
    std::wstring at = unix_name(link);
    if (at.empty()) return false;
    return run_unix_program(L"Z:\\bin\\rm", L"rm -f " + at, [&] { return !present(link.native()); });
}

}  // namespace tesvan::test
