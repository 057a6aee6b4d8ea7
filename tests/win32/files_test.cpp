#include "platform/files.h"

#include <windows.h>

#include <cwctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/unique_handle.h"
#include "scratch_folder.h"

namespace tesvan::platform {
namespace {

namespace fs = std::filesystem;

const std::wstring kExtendedPrefix = L"\\\\?\\";

std::wstring upper_case(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

class FinalPath : public ::testing::Test {
protected:
    void SetUp() override {
        auto folder = final_path_of(scratch_.path());
        ASSERT_TRUE(folder) << folder.error().text();
        base_ = folder->native();
    }

    const fs::path& scratch() const { return scratch_.path(); }
    const test::ScratchFolder& folders() const { return scratch_; }
    // The final path of the scratch folder, which every expected name below starts with.
    const std::wstring& base() const { return base_; }

private:
    test::ScratchFolder scratch_;
    std::wstring base_;
};

TEST_F(FinalPath, FolderOpensAndGivesTheExtendedLengthForm) {
    EXPECT_EQ(base().substr(0, 4), kExtendedPrefix);
    EXPECT_NE(base().back(), L'\\');
    EXPECT_EQ(fs::path(base()).filename(), scratch().filename());
    EXPECT_TRUE(fs::equivalent(fs::path(base()), scratch()));

    auto with_separator = final_path_of(scratch().native() + L"\\");
    ASSERT_TRUE(with_separator) << with_separator.error().text();
    EXPECT_EQ(with_separator->native(), base());
}

TEST_F(FinalPath, DriveRootKeepsItsSeparator) {
    fs::path root = scratch().root_path();
    auto final = final_path_of(root);
    ASSERT_TRUE(final) << final.error().text();
    EXPECT_EQ(final->native(), kExtendedPrefix + root.native());
}

TEST_F(FinalPath, EverySpellingOfAFileGivesItsCanonicalName) {
    folders().make_file(L"Data Folder\\MixedCase.txt");
    folders().make_folder(L"Data Folder\\sub");
    const std::wstring expected = base() + L"\\Data Folder\\MixedCase.txt";
    const std::wstring s = scratch().native();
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
        SCOPED_TRACE(c.name);
        auto final = final_path_of(c.path);
        ASSERT_TRUE(final) << final.error().text();
        EXPECT_EQ(final->native(), expected);
    }
}

TEST_F(FinalPath, NonAsciiNameComesBackUnchanged) {
    // Includes a character outside the basic plane, which takes two UTF-16 units.
    const std::wstring name = L"\u00dcn\u00efc\u00f6d\u00e9 \u20ac \U0001F600.exe";
    fs::path file = folders().make_file(name);
    auto final = final_path_of(file);
    ASSERT_TRUE(final) << final.error().text();
    EXPECT_EQ(final->native(), base() + L"\\" + name);
}

// Removes a tree made with extended-length names, which the scratch folder's clean-up cannot reach.
class LongTree {
public:
    explicit LongTree(std::wstring root) { folders_.push_back(std::move(root)); }
    LongTree(const LongTree&) = delete;
    LongTree& operator=(const LongTree&) = delete;
    ~LongTree() {
        for (const std::wstring& file : files_) ::DeleteFileW(file.c_str());
        for (std::size_t i = folders_.size() - 1; i > 0; --i) ::RemoveDirectoryW(folders_[i].c_str());
    }

    bool add_folder(const std::wstring& name) {
        std::wstring folder = folders_.back() + L"\\" + name;
        if (!::CreateDirectoryW(folder.c_str(), nullptr)) return false;
        folders_.push_back(std::move(folder));
        return true;
    }

    std::wstring add_file(const std::wstring& name) {
        std::wstring file = folders_.back() + L"\\" + name;
        UniqueHandle created(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        if (!created) return {};
        files_.push_back(file);
        return file;
    }

private:
    std::vector<std::wstring> folders_;
    std::vector<std::wstring> files_;
};

TEST_F(FinalPath, NameLongerThanMaxPath) {
    // Built with the extended-length form, which is how such names are reached without long-path support.
    LongTree tree(kExtendedPrefix + scratch().native());
    std::wstring tail;
    for (wchar_t letter : {L'a', L'b', L'c'}) {
        std::wstring name(100, letter);
        ASSERT_TRUE(tree.add_folder(name)) << ::GetLastError();
        tail += L"\\" + name;
    }
    std::wstring file = tree.add_file(L"long.exe");
    ASSERT_FALSE(file.empty()) << ::GetLastError();
    tail += L"\\long.exe";

    auto final = final_path_of(file);
    ASSERT_TRUE(final) << final.error().text();
    EXPECT_GT(final->native().size(), static_cast<std::size_t>(MAX_PATH));
    EXPECT_EQ(final->native(), base() + tail);
}

TEST_F(FinalPath, LinkResolvesToItsTarget) {
    folders().make_file(L"game.bin");
    const std::wstring link = scratch().native() + L"\\game.exe";
    if (!::CreateSymbolicLinkW(link.c_str(), L"game.bin", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "no symbolic links here (error " << ::GetLastError() << ")";
    }
    auto final = final_path_of(link);
    ASSERT_TRUE(final) << final.error().text();
    EXPECT_EQ(final->native(), base() + L"\\game.bin");
}

TEST_F(FinalPath, FileHeldWithoutSharingStillResolves) {
    fs::path file = folders().make_file(L"locked.exe");
    UniqueHandle holder(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder) << ::GetLastError();
    auto final = final_path_of(file);
    ASSERT_TRUE(final) << final.error().text();
    EXPECT_EQ(final->native(), base() + L"\\locked.exe");
}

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
        auto final = final_path_of(c.path);
        ASSERT_FALSE(final) << final->string();
        EXPECT_EQ(final.error().code, c.code);
        EXPECT_FALSE(final.error().message.empty());
        EXPECT_EQ(final.error().text(), final.error().message + " (os error " + std::to_string(c.code) + ")");
    }
}

TEST_F(FinalPath, EmptyPathFails) {
    auto final = final_path_of(fs::path());
    ASSERT_FALSE(final) << final->string();
    EXPECT_TRUE(final.error().code == ERROR_FILE_NOT_FOUND || final.error().code == ERROR_PATH_NOT_FOUND)
        << final.error().text();
}

TEST_F(FinalPath, LeavesNoHandleOpen) {
    auto handle_count = [] {
        DWORD count = 0;
        return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? count : 0;
    };
    {
        DWORD before = handle_count();
        UniqueHandle probe(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (before == 0 || handle_count() != before + 1) GTEST_SKIP() << "handle count not reported";
    }
    fs::path file = folders().make_file(L"game.exe");
    const DWORD before = handle_count();
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(final_path_of(file));
        EXPECT_TRUE(final_path_of(scratch()));
        EXPECT_FALSE(final_path_of(scratch() / L"absent.exe"));
    }
    EXPECT_EQ(handle_count(), before);
}

}  // namespace
}  // namespace tesvan::platform
