/*
 * Tests remove_folder_tree on the real file system. A session tree holding read-only files and
 * folders, a hidden file, a path past the plain length limit and a name only the extended form
 * reaches must all go, while the parent folder stays. A second removal of the same tree succeeds.
 * A folder link inside the tree must not be followed, so the target's files stay. Under Wine the
 * link itself cannot be removed, and the removal reports ERROR_DIR_NOT_EMPTY. names_in lists
 * folders through FindFirstFileW because the C run time cannot list the extended form.
 */
#include "platform/folder_removal.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "planted_entries.h"
#include "scratch_folder.h"
#include "wine.h"

namespace tesvan::platform {
namespace {

namespace fs = std::filesystem;

// Through the system: the C run time cannot list an extended-length path.
std::vector<std::wstring> names_in(const fs::path& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    // The \* pattern matches every entry of the folder, addressed in its extended form.
    HANDLE find = ::FindFirstFileW((test::extended(folder) + L"\\*").c_str(), &found);
    // A missing or unreadable folder gives an empty list rather than an error.
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        // Drops the . and .. entries so only real children are compared.
        if (name != L"." && name != L"..") names.push_back(name);
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
    return names;
}

// Every kind of entry that a plain recursive delete trips over sits in one tree.
TEST(Win32FolderRemoval, ReadOnlyEntriesAndPathsPastTheLimitGo) {
    test::ScratchFolder scratch;
    fs::path session = scratch.make_folder(fs::path("tesvan-sessions") / "s1");
    fs::path roaming = scratch.make_folder(session / "Roaming");
    ASSERT_TRUE(test::make_file(roaming / "token.dat", FILE_ATTRIBUTE_READONLY));
    fs::path kept = scratch.make_folder(session / "Local" / "kept");
    ASSERT_TRUE(test::make_file(kept / "save.dat", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // The folder itself is read-only too, not just the files inside it.
    ASSERT_TRUE(::SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_READONLY));
    auto deep = test::make_deep_file(session / "Local", 300);
    ASSERT_TRUE(deep) << "error " << ::GetLastError();
    // A name that only the extended form reaches: the plain form drops the trailing dot.
    fs::path temp = scratch.make_folder(session / "Temp");
    ASSERT_TRUE(test::make_file(test::extended(temp) + L"\\trailing dot.")) << ::GetLastError();
    // Confirms that the file exists only under its extended spelling.
    ASSERT_FALSE(test::present((temp / "trailing dot.").native()));

    auto removed = remove_folder_tree(session);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_FALSE(test::present(test::extended(session)));
    EXPECT_TRUE(test::present(test::extended(session.parent_path())));
    // A tree that is already gone counts as removed.
    EXPECT_TRUE(remove_folder_tree(session)) << "already gone";
}

// The link points at a folder outside the session whose files must survive the removal.
TEST(Win32FolderRemoval, ALinkedFolderIsNeverEnteredAndItsTargetKeepsItsFiles) {
    test::ScratchFolder scratch;
    fs::path outside = scratch.make_folder("outside");
    scratch.make_file(fs::path("outside") / "keep.sav", "owner's");
    scratch.make_file(fs::path("outside") / "inner" / "keep.txt", "owner's");
    fs::path session = scratch.make_folder(fs::path("tesvan-sessions") / "s1");
    scratch.make_file(session / "Local" / "save.dat");
    fs::path link = session / "Local" / "linked";
    // Wine makes a Unix-side link; on Windows, a symbolic link made without privilege is tried,
    // and the test is skipped if that right is missing.
    if (test::running_under_wine()) {
        ASSERT_TRUE(test::make_unix_folder_link(outside, link));
    } else if (!::CreateSymbolicLinkW(link.c_str(), outside.c_str(),
                                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "no right to make a symbolic link: error " << ::GetLastError();
    }
    // Both bits must be set so that the removal meets a folder that is also a reparse point.
    DWORD link_folder = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    ASSERT_EQ(::GetFileAttributesW(link.c_str()) & link_folder, link_folder);

    auto removed = remove_folder_tree(session);
    // The target and its subfolder still hold exactly their files.
    EXPECT_EQ(names_in(outside), (std::vector<std::wstring>{L"inner", L"keep.sav"}));
    EXPECT_EQ(names_in(outside / "inner"), std::vector<std::wstring>{L"keep.txt"});
    if (test::running_under_wine()) {
        // Wine cannot remove a Unix link to a folder (RemoveDirectoryW says 145): it is all that stays.
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().code, ERROR_DIR_NOT_EMPTY) << removed.error().text();
        EXPECT_EQ(names_in(session), std::vector<std::wstring>{L"Local"});
        EXPECT_EQ(names_in(session / "Local"), std::vector<std::wstring>{L"linked"});
        EXPECT_TRUE(test::remove_unix_link(link));
    } else {
        EXPECT_TRUE(removed) << removed.error().text();
        EXPECT_FALSE(test::present(test::extended(session)));
    }
}

}  // namespace
}  // namespace tesvan::platform
