/*
 * Tests final_path_of, which turns a path in any spelling (absolute or relative, any letter case,
 * doubled or forward separators, dots, already extended-length) into the system's canonical
 * extended-length name, or fails with the system's error code. The FinalPath fixture resolves the
 * scratch folder once in SetUp and keeps the result as base_. Each expected name is therefore
 * base() plus the entry's on-disk spelling. same_file compares volume serial and file index to
 * confirm identity. open_handle_count reads the system handle list so one test can check that
 * repeated resolution leaves no handle behind.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cwctype>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/win32/unique_handle.h"
#include "scratch_folder.h"
#include "wine.h"

namespace tesvan::platform {
namespace {

namespace fs = std::filesystem;

// Compared against the first four characters of a resolved name to check that it is
// extended-length.
const std::wstring kExtendedPrefix = L"\\\\?\\";

// Maps each UTF-16 unit through towupper on its own, to spell an existing path in another letter
// case.
std::wstring upper_case(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// Same volume and file index: the same file, whatever the spelling. (std::filesystem::equivalent of the
// mingw run time says false for an extended-length name and its plain form.)
bool same_file(const std::wstring& a, const std::wstring& b) {
    // Only FILE_READ_ATTRIBUTES is asked for. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW
    // open a folder as well as a file. UniqueHandle closes the handle when the lambda returns.
    auto identity = [](const std::wstring& path) {
        BY_HANDLE_FILE_INFORMATION info{};
        UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        // A failed open or query yields the default tuple, which the caller treats as "no
        // identity".
        if (!file || !::GetFileInformationByHandle(file.get(), &info)) return std::tuple<DWORD, DWORD, DWORD>{};
        return std::tuple{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    };
    auto first = identity(a);
    // Requiring a non-default first identity stops two missing paths from comparing equal as two
    // default tuples.
    return first != std::tuple<DWORD, DWORD, DWORD>{} && first == identity(b);
}

// The number of handles this process holds, from the system's handle list (GetProcessHandleCount
// always reports 0 under Wine). None when the list is not available.
std::optional<std::size_t> open_handle_count() {
    // Only process_id is read from each entry; the other fields keep the stride between entries
    // right.
    struct Entry {
        void* object;
        ULONG_PTR process_id;
        ULONG_PTR handle;
        ULONG granted_access;
        USHORT creator_back_trace_index;
        USHORT object_type_index;
        ULONG attributes;
        ULONG reserved;
    };
    // A count followed by that many entries; entries[1] is a trailing array that is indexed up to
    // count inside the buffer.
    struct List {
        ULONG_PTR count;
        ULONG_PTR reserved;
        Entry entries[1];
    };
    using QueryFn = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
    constexpr int kExtendedHandleInformation = 64;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

    // Looked up at run time through GetProcAddress; with no such entry point there is no count.
    FARPROC found = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation");
    if (found == nullptr) return std::nullopt;
    // Going through void(*)() converts the FARPROC to the query's own signature.
    auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void (*)()>(found));
    std::vector<std::byte> buffer(1 << 20);
    // The list can grow between calls, so there are at most five tries. A length mismatch grows
    // the buffer to the larger of twice its size and needed plus 64 KiB. For example, 1 MiB with
    // needed at 3 MiB becomes 3 MiB + 64 KiB.
    for (int attempt = 0; attempt < 5; ++attempt) {
        ULONG needed = 0;
        LONG status = query(kExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) {
            buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 65536));
            continue;
        }
        // Any other nonzero status means no count rather than a wrong one.
        if (status != 0) return std::nullopt;
        const auto* list = reinterpret_cast<const List*>(buffer.data());
        std::size_t mine = 0;
        // The bool comparison adds 1 for each entry owned by this process and 0 otherwise.
        for (ULONG_PTR i = 0; i < list->count; ++i) mine += list->entries[i].process_id == ::GetCurrentProcessId();
        return mine;
    }
    return std::nullopt;
}

// ASSERT_TRUE inside SetUp ends the test before its body runs if the scratch folder cannot be
// resolved.
class FinalPath : public ::testing::Test {
protected:
    void SetUp() override {
        auto folder = final_path_of(scratch_.path());
        ASSERT_TRUE(folder) << folder.error().text();
        base_ = folder->native();
    }

    const fs::path& scratch() const { return scratch_.path(); }
    const test::ScratchFolder& folders() const { return scratch_; }
    // The resolved path of the scratch folder, which every expected name below starts with.
    const std::wstring& base() const { return base_; }

private:
    test::ScratchFolder scratch_;
    std::wstring base_;
};

// The result must carry the prefix, have no trailing separator, keep the folder's last name and be
// the same file. Adding a trailing separator to the input must not change the result.
TEST_F(FinalPath, FolderOpensAndGivesTheExtendedLengthForm) {
    EXPECT_EQ(base().substr(0, 4), kExtendedPrefix);
    EXPECT_NE(base().back(), L'\\');
    EXPECT_EQ(fs::path(base()).filename(), scratch().filename());
    EXPECT_TRUE(same_file(base(), scratch().native()));

    auto with_separator = final_path_of(scratch().native() + L"\\");
    ASSERT_TRUE(with_separator) << with_separator.error().text();
    EXPECT_EQ(with_separator->native(), base());
}

TEST_F(FinalPath, DriveRootKeepsItsSeparator) {
    fs::path root = scratch().root_path();
    auto resolved = final_path_of(root);
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(resolved->native(), kExtendedPrefix + root.native());
}

// One file reached by nine spellings, each of which must yield exactly the same name, including
// the letter case stored on disk.
TEST_F(FinalPath, EverySpellingOfAFileGivesItsCanonicalName) {
    folders().make_file(L"Data Folder\\MixedCase.txt");
    folders().make_folder(L"Data Folder\\sub");
    const std::wstring expected = base() + L"\\Data Folder\\MixedCase.txt";
    const std::wstring s = scratch().native();
    // Relative cases start from Data Folder\sub, so ..\MixedCase.txt and ..\..\data FOLDER\...
    // both name the file.
    test::CurrentFolder current(scratch() / L"Data Folder" / L"sub");

    const struct {
        const char* name;
        std::wstring path;
    } cases[] = {
        {"absolute", s + L"\\Data Folder\\MixedCase.txt"},
        {"relative to the current folder", L"..\\MixedCase.txt"},
        {"relative with forward slashes", L"../MixedCase.txt"},
        {"relative with dots", L".\\..\\.\\MixedCase.txt"},
        {"absolute through ..", s + L"\\Data Folder\\sub\\..\\MixedCase.txt"},
        {"doubled separators", s + L"\\\\Data Folder\\\\MixedCase.txt"},
        {"different letter case", upper_case(s) + L"\\DATA FOLDER\\mixedcase.TXT"},
        {"relative in different letter case", L"..\\..\\data FOLDER\\MIXEDcase.txt"},
        {"already extended-length", kExtendedPrefix + s + L"\\Data Folder\\MixedCase.txt"},
    };
    for (const auto& c : cases) {
        // Tags each failure with the case's name, since all cases share one loop.
        SCOPED_TRACE(c.name);
        auto resolved = final_path_of(c.path);
        ASSERT_TRUE(resolved) << resolved.error().text();
        EXPECT_EQ(resolved->native(), expected);
    }
}

TEST_F(FinalPath, NonAsciiNameComesBackUnchanged) {
    // Includes a character outside the basic plane, which takes two UTF-16 units.
    const std::wstring name = L"\u00dcn\u00efc\u00f6d\u00e9 \u20ac \U0001F600.exe";
    fs::path file = folders().make_file(name);
    auto resolved = final_path_of(file);
    ASSERT_TRUE(resolved) << resolved.error().text();
    // The resolved name must keep every UTF-16 unit, the surrogate pair included.
    EXPECT_EQ(resolved->native(), base() + L"\\" + name);
}

// Share mode 0 denies every other open for reading or writing, yet resolution must still succeed.
TEST_F(FinalPath, FileHeldWithoutSharingStillResolves) {
    fs::path file = folders().make_file(L"locked.exe");
    UniqueHandle holder(
        ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder) << ::GetLastError();
    auto resolved = final_path_of(file);
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(resolved->native(), base() + L"\\locked.exe");
}

// Each failure carries the system code, a non-empty message, and text() in the form message + "
// (os error N)".
TEST_F(FinalPath, MissingPathsFailWithTheSystemsError) {
    test::CurrentFolder current(scratch());
    const struct {
        const char* name;
        std::wstring path;
        int code;
    } cases[] = {
        {"missing file", scratch().native() + L"\\absent.exe", ERROR_FILE_NOT_FOUND},
        {"missing relative file", L"absent.exe", ERROR_FILE_NOT_FOUND},
        {"file under a missing folder", scratch().native() + L"\\absent\\game.exe", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = final_path_of(c.path);
        // On an unexpected success, prints the path that was resolved.
        ASSERT_FALSE(resolved) << resolved->string();
        EXPECT_EQ(resolved.error().code, c.code);
        EXPECT_FALSE(resolved.error().message.empty());
        EXPECT_EQ(resolved.error().text(), resolved.error().message + " (os error " + std::to_string(c.code) + ")");
    }
}

TEST_F(FinalPath, EmptyPathFails) {
    auto resolved = final_path_of(fs::path());
    ASSERT_FALSE(resolved) << resolved->string();
    // Either code is accepted for an empty path.
    EXPECT_TRUE(resolved.error().code == ERROR_FILE_NOT_FOUND || resolved.error().code == ERROR_PATH_NOT_FOUND)
        << resolved.error().text();
}

// First checks that counting works at all. Opening one event must raise the count by exactly one,
// otherwise the test is skipped. Then 60 resolutions, successful and failing, must leave the count
// unchanged.
TEST_F(FinalPath, LeavesNoHandleOpen) {
    {
        std::optional<std::size_t> before = open_handle_count();
        // probe is closed at the end of this block, so the count taken below does not include it.
        UniqueHandle probe(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::optional<std::size_t> during = open_handle_count();
        if (!before || !during || *during != *before + 1) GTEST_SKIP() << "the system's handle list is not available";
    }
    fs::path file = folders().make_file(L"game.exe");
    const std::optional<std::size_t> before = open_handle_count();
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(final_path_of(file));
        EXPECT_TRUE(final_path_of(scratch()));
        EXPECT_FALSE(final_path_of(scratch() / L"absent.exe"));
    }
    EXPECT_EQ(open_handle_count(), before);
}

}  // namespace
}  // namespace tesvan::platform
