/*
 * Tests of remove_tree over an in-memory fake and of remove_folder_tree on the real file system.
 * Links are removed as entries and never followed, read-only flags are cleared first, and children
 * go before their folder. A missing root counts as success. A failure leaves behind what could not
 * be removed while the rest still goes, and the first failure's code is reported.
 */
#include "platform/folder_removal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_home.h"

namespace tesvan::platform {
namespace {

namespace fs = std::filesystem;

// Error codes the fake returns, matched by the tests against the error remove_tree reports.
constexpr int kAccessDenied = 5;
constexpr int kDirNotEmpty = 145;

// A file system in memory that refuses what Windows refuses (a read-only entry, a folder that still
// has contents) and records every call in order.
class FakeRemovalCalls final : public RemovalCalls {
public:
    // Keyed by full path; a folder's children are the entries whose parent_path equals it.
    std::map<fs::path, RemovalEntry> entries;
    std::map<fs::path, int> refusals;  // removals that fail with the code whatever the state
    std::set<fs::path> unlistable;
    std::vector<std::string> calls;

    // Adds or replaces one entry; no parent folder is created for it.
    void add(const fs::path& path, bool folder, bool link = false, bool read_only = false) {
        entries[path] = RemovalEntry{path, folder, link, read_only};
    }

    // A missing path reads as an empty optional, not as an error.
    std::expected<std::optional<RemovalEntry>, SystemError> inspect(const fs::path& path) override {
        calls.push_back("inspect " + path.string());
        auto found = entries.find(path);
        if (found == entries.end()) return std::optional<RemovalEntry>();
        return found->second;
    }

    // Children come out in path order, because entries is a sorted map.
    std::expected<std::vector<RemovalEntry>, SystemError> list(const fs::path& folder) override {
        calls.push_back("list " + folder.string());
        if (unlistable.contains(folder)) return std::unexpected(SystemError{kAccessDenied, "Access is denied."});
        std::vector<RemovalEntry> children;
        for (const auto& [path, entry] : entries) {
            if (path.parent_path() == folder) children.push_back(entry);
        }
        return children;
    }

    // Uses at(), so clearing a path that was never added throws.
    std::expected<void, SystemError> clear_read_only(const fs::path& path) override {
        calls.push_back("clear " + path.string());
        entries.at(path).read_only = false;
        return {};
    }

    std::expected<void, SystemError> remove_file(const fs::path& path) override {
        calls.push_back("remove file " + path.string());
        return remove(path);
    }

    // Refuses while any entry still has this path as its parent.
    std::expected<void, SystemError> remove_folder(const fs::path& path) override {
        calls.push_back("remove folder " + path.string());
        for (const auto& [other, entry] : entries) {
            if (other.parent_path() == path) return std::unexpected(SystemError{kDirNotEmpty, "not empty"});
        }
        return remove(path);
    }

private:
    // A scripted refusal takes precedence over the entry's state. Otherwise a read-only entry is
    // refused, and only then is the entry dropped. at() throws for a path that was never added.
    std::expected<void, SystemError> remove(const fs::path& path) {
        if (auto refused = refusals.find(path); refused != refusals.end()) {
            return std::unexpected(SystemError{refused->second, "refused"});
        }
        if (entries.at(path).read_only) return std::unexpected(SystemError{kAccessDenied, "Access is denied."});
        entries.erase(path);
        return {};
    }
};

// Map order puts "s/Local" before the lowercase names, so it is handled first: its read-only flag
// is cleared before it is listed, and its file goes before the folder. Each link is removed by
// remove_file or remove_folder according to its folder flag and is never listed. The root goes
// last.
TEST(RemoveTree, LinksAreRemovedAsThemselvesReadOnlyIsClearedFirstAndFoldersGoLast) {
    FakeRemovalCalls fake;
    fake.add("s", true);
    fake.add("s/a.sav", false, false, true);
    fake.add("s/folder link", true, true);
    fake.add("s/file link", false, true);
    fake.add("s/Local", true, false, true);
    fake.add("s/Local/token", false);
    // What the links point at lies outside and must never be asked about.
    fake.add("outside", true);
    fake.add("outside/keep", false);

    auto removed = remove_tree(fake, "s");
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(fake.calls, (std::vector<std::string>{
                              "inspect s",
                              "list s",
                              "clear s/Local",
                              "list s/Local",
                              "remove file s/Local/token",
                              "remove folder s/Local",
                              "clear s/a.sav",
                              "remove file s/a.sav",
                              "remove file s/file link",
                              "remove folder s/folder link",
                              "remove folder s",
                          }));
    // Only "outside" and its file are left.
    EXPECT_EQ(fake.entries.size(), 2u);
    EXPECT_TRUE(fake.entries.contains("outside/keep"));
}

// In both cases the removable entries go, and the root stays because it still has contents. The
// reported code is that of the first failure, and the link is never listed, whether it refuses or
// not.
TEST(RemoveTree, WhatCannotBeRemovedStaysAndTheRestGoes) {
    const struct {
        const char* name;
        bool refuse_link;
        bool unlistable;
        std::vector<fs::path> left;
        int error;
    } cases[] = {
        // As under Wine, where a link to a folder cannot be removed: it is the one thing left.
        {"a link that refuses", true, false, {"s", "s/link"}, kDirNotEmpty},
        {"a folder that cannot be listed", false, true, {"s", "s/b", "s/b/c"}, kAccessDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRemovalCalls fake;
        fake.add("s", true);
        fake.add("s/a", false);
        fake.add("s/b", true);
        fake.add("s/b/c", false);
        fake.add("s/link", true, true);
        if (c.refuse_link) fake.refusals["s/link"] = kDirNotEmpty;
        if (c.unlistable) fake.unlistable.insert("s/b");

        auto removed = remove_tree(fake, "s");
        std::vector<fs::path> left;
        // Entries iterate in sorted order, so left is compared against a sorted list.
        for (const auto& [path, entry] : fake.entries) left.push_back(path);
        EXPECT_EQ(left, c.left);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().code, c.error) << "the first failure";
        for (const std::string& call : fake.calls) EXPECT_NE(call, "list s/link");
    }
}

// A missing root ends after one inspect and counts as success. A root that is itself a link is
// removed with remove_folder and never listed.
TEST(RemoveTree, ARootThatIsALinkOrNothingIsNeverListed) {
    FakeRemovalCalls fake;
    EXPECT_TRUE(remove_tree(fake, "gone"));
    EXPECT_EQ(fake.calls, std::vector<std::string>{"inspect gone"});
    fake.calls.clear();
    fake.add("s", true, true);
    EXPECT_TRUE(remove_tree(fake, "s"));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"inspect s", "remove folder s"}));
}

// The same removal over the system's own calls.
struct RemoveFolderTree : tesvan::testing::TestHome {};

// Builds a session folder holding a read-only file, a path longer than 300 characters, links to a
// folder and a file outside it, and a link to a path that does not exist. It then checks that only
// the session goes.
TEST_F(RemoveFolderTree, ReadOnlyAndDeepEntriesGoAndALinkedFolderIsNotEntered) {
    fs::path session = root / "tesvan-sessions" / "s1";
    fs::path outside = root / "outside";
    fs::create_directories(outside / "inner");
    std::ofstream(outside / "keep.sav") << "owner's";
    std::ofstream(outside / "inner" / "keep.txt") << "owner's";

    fs::create_directories(session / "Roaming");
    fs::path read_only = session / "Roaming" / "token.dat";
    std::ofstream(read_only) << "secret";
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::path deep = session / "Local";
    while (deep.string().size() <= 300) deep /= "a-folder-of-the-game";
    fs::create_directories(deep);
    std::ofstream(deep / "save.dat") << "x";
    fs::create_directory_symlink(outside, session / "Local" / "linked folder");
    fs::create_symlink(outside / "keep.sav", session / "linked file");
    fs::create_directory_symlink(root / "nowhere", session / "dangling");

    auto removed = remove_folder_tree(session);
    ASSERT_TRUE(removed) << removed.error().text();
    // symlink_status counts a leftover link as existing, even a dangling one, so no link may
    // survive.
    EXPECT_FALSE(fs::exists(fs::symlink_status(session)));
    EXPECT_TRUE(fs::exists(root / "tesvan-sessions"));
    EXPECT_TRUE(fs::exists(outside / "keep.sav"));
    EXPECT_TRUE(fs::exists(outside / "inner" / "keep.txt"));
    // A second removal of a path that is already gone succeeds.
    EXPECT_TRUE(remove_folder_tree(session)) << "already gone";
}

// The link itself is removed, while the folder it points at and that folder's file stay.
TEST_F(RemoveFolderTree, ALinkAsTheRootIsRemovedItself) {
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "keep") << "x";
    fs::create_directory_symlink(root / "outside", root / "s");
    ASSERT_TRUE(remove_folder_tree(root / "s"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "s")));
    EXPECT_TRUE(fs::exists(root / "outside" / "keep"));
}

}  // namespace
}  // namespace tesvan::platform
