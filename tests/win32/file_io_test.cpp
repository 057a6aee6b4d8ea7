/*
 * Tests the file helpers against the real file system inside a scratch folder. They cover durable
 * whole-file writes, shared reads, replacing one file by another, an exclusive lock on a lock
 * file, and creation of nested folders. Results are read back or checked with the standard library
 * or raw system calls rather than with the code under test. Each failure is expected to carry the
 * system's error code, a message, and a text() that joins both.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "platform/win32/unique_handle.h"
#include "scratch_folder.h"

namespace tesvan::platform {
namespace {

namespace fs = std::filesystem;

// Read back with the standard library, not with the code under test.
std::string contents_of(const fs::path& file) {
    // Binary mode, so line ends, NUL and Ctrl+Z bytes come back exactly as stored.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only a file that nobody holds open can be opened without sharing.
bool nobody_holds(const fs::path& file) {
    // Share mode 0 fails while any other handle to the file is open, which is how a handle left
    // open by the code under test is caught.
    UniqueHandle alone(
        ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    return static_cast<bool>(alone);
}

void expect_system_error(const SystemError& error, int code) {
    // The text must be the message followed by the code: code 5 with message M must read "M (os
    // error 5)".
    EXPECT_EQ(error.code, code) << error.text();
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(error.text(), error.message + " (os error " + std::to_string(code) + ")");
}

std::string binary_bytes() {
    std::string bytes;
    // Bytes 0 through 255, once each, in order.
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
}

std::string large_bytes() {
    std::string bytes;
    // Appends decimal lines until the string reaches (3 << 20) + 17 = 3,145,745 bytes. The last
    // line may overshoot, so the result is at least that long.
    for (std::size_t i = 0; bytes.size() < (3u << 20) + 17; ++i) bytes += std::to_string(i * 7919) + '\n';
    return bytes;
}

TEST(FileIo, WriteAndReadRoundTripAnyBytes) {
    test::ScratchFolder scratch;
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"text", "{\"machineId\": \"m-1\"}\n"},
        // No text-mode translation of line ends, NUL or Ctrl+Z.
        {"line ends and control bytes", std::string("a\r\nb\nc\rd\0e\x1Az", 12)},
        {"every byte value", binary_bytes()},
        {"larger than one read", large_bytes()},
    };
    // One file with a non-ASCII name serves every case, so each write also replaces what the
    // previous case left, growing from empty up to megabytes.
    const fs::path file = scratch.path() / L"h\u00f6st \u20ac.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = write_file_durably(file, c.data);
        ASSERT_TRUE(written) << written.error().text();
        // Compared as a bool, so that a mismatch does not print megabytes of contents.
        EXPECT_TRUE(contents_of(file) == c.data) << "the file holds other bytes";
        auto read = read_file(file);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_TRUE(*read == c.data) << "read back other bytes";
        // Both the durable write and the read must have closed their handles by this point.
        EXPECT_TRUE(nobody_holds(file)) << "a handle stayed open";
    }
}

TEST(FileIo, WriteReplacesLongerContents) {
    test::ScratchFolder scratch;
    // Going from 10,000 bytes down to 3, the write must truncate the file rather than overwrite in
    // place.
    const fs::path file = scratch.make_file(L"host.json", std::string(10'000, 'o'));
    ASSERT_TRUE(write_file_durably(file, "new"));
    EXPECT_EQ(contents_of(file), "new");
}

TEST(FileIo, ReadSharesTheFileWithOtherWriters) {
    test::ScratchFolder scratch;
    const fs::path file = scratch.make_file(L"shared.json", "held");
    // This writer shares reading, writing and deleting. read_file must still open the file
    // alongside it, so it cannot demand access the writer's handle excludes.
    UniqueHandle writer(::CreateFileW(file.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
    ASSERT_TRUE(writer);
    auto read = read_file(file);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, "held");
}

TEST(FileIo, FailuresCarryTheSystemsError) {
    test::ScratchFolder scratch;
    const fs::path folder = scratch.make_folder(L"folder");
    const fs::path missing_folder = scratch.path() / L"absent";

    auto missing = read_file(scratch.path() / L"absent.json");
    ASSERT_FALSE(missing);
    expect_system_error(missing.error(), ERROR_FILE_NOT_FOUND);

    auto under_missing = read_file(missing_folder / L"host.json");
    ASSERT_FALSE(under_missing);
    // A missing parent folder gives a different code than a missing file.
    expect_system_error(under_missing.error(), ERROR_PATH_NOT_FOUND);

    auto of_folder = read_file(folder);
    ASSERT_FALSE(of_folder);
    // Opening a folder as if it were a file is refused with access denied.
    expect_system_error(of_folder.error(), ERROR_ACCESS_DENIED);

    auto write_under_missing = write_file_durably(missing_folder / L"host.json", "x");
    ASSERT_FALSE(write_under_missing);
    expect_system_error(write_under_missing.error(), ERROR_PATH_NOT_FOUND);
    // A failed write creates no parent folders on the way.
    EXPECT_FALSE(fs::exists(missing_folder));

    auto write_over_folder = write_file_durably(folder, "x");
    ASSERT_FALSE(write_over_folder);
    expect_system_error(write_over_folder.error(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(FileIo, ReplaceMovesTheNewFileOverTheOld) {
    test::ScratchFolder scratch;
    const fs::path target = scratch.make_file(L"host.json", "old contents, longer than the new");
    const fs::path temp = scratch.make_file(L"host.json.tmp", "new");

    // The temporary file is moved over the target, taking its name, so only the target path
    // remains.
    auto replaced = replace_file(temp, target);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(contents_of(target), "new");
    EXPECT_FALSE(fs::exists(temp));

    // No old file at all is fine too.
    const fs::path fresh = scratch.path() / L"fresh.json";
    const fs::path fresh_temp = scratch.make_file(L"fresh.json.tmp", "first");
    // Replacing works without an existing target too.
    ASSERT_TRUE(replace_file(fresh_temp, fresh));
    EXPECT_EQ(contents_of(fresh), "first");
    EXPECT_FALSE(fs::exists(fresh_temp));
}

TEST(FileIo, ReplaceFailuresLeaveTheTargetAlone) {
    test::ScratchFolder scratch;
    const fs::path target = scratch.make_file(L"host.json", "old");

    auto missing = replace_file(scratch.path() / L"absent.tmp", target);
    ASSERT_FALSE(missing);
    // A missing source fails before the target is touched.
    expect_system_error(missing.error(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(contents_of(target), "old");

    // A target held open without delete sharing cannot be replaced.
    const fs::path temp = scratch.make_file(L"host.json.tmp", "new");
    {
        // The holder shares reading only, not writing or deleting, so the target cannot be
        // replaced while it is open.
        UniqueHandle holder(
            ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holder);
        auto held = replace_file(temp, target);
        ASSERT_FALSE(held);
        // Either code is accepted for a replace blocked by an open handle.
        EXPECT_TRUE(held.error().code == ERROR_SHARING_VIOLATION || held.error().code == ERROR_ACCESS_DENIED)
            << held.error().text();
    }
    EXPECT_EQ(contents_of(target), "old");
    // The failed replace also leaves the new file in place.
    EXPECT_EQ(contents_of(temp), "new");
}

TEST(FileIo, WriteNeverFollowsAPlantedLink) {
    test::ScratchFolder scratch;
    const fs::path victim = scratch.make_file(L"victim.txt", "keep me");
    const fs::path temp = scratch.path() / L"host.json.tmp";
    // Creating a symbolic link can need rights the test run lacks; in that case the test is
    // skipped.
    if (!::CreateSymbolicLinkW(temp.c_str(), victim.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "no symbolic links here (error " << ::GetLastError() << ")";
    }
    // The write must replace the link itself instead of writing through it, so the file it pointed
    // to keeps its bytes.
    auto written = write_file_durably(temp, "new");
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(contents_of(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(temp));
    EXPECT_EQ(contents_of(temp), "new");
}

TEST(FileIo, LockIsExclusiveUntilReleased) {
    test::ScratchFolder scratch;
    const fs::path lock_file = scratch.path() / L"host.json.lock";
    auto first = lock_exclusively(lock_file);
    ASSERT_TRUE(first) << first.error().text();
    // Locking creates the lock file when it does not exist yet.
    EXPECT_TRUE(fs::exists(lock_file));

    // A second opener (a handle of its own, as another agent would have) waits for the release.
    auto second = std::async(std::launch::async, [&] { return lock_exclusively(lock_file); });
    // Being still blocked after 300 ms shows the second opener waits rather than failing.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    first->release();
    // Once the first lock is released, the waiting opener gets the lock within 10 s.
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto taken = second.get();
    ASSERT_TRUE(taken) << taken.error().text();

    // The lock file holds no data, so moving the lock on (and releasing it twice) is harmless.
    FileLock moved = std::move(*taken);
    moved.release();
    // A second release after the first must do nothing.
    moved.release();
    // The moved lock was released, so taking it again succeeds.
    EXPECT_TRUE(lock_exclusively(lock_file));

    auto under_missing = lock_exclusively(scratch.path() / L"absent" / L"host.json.lock");
    ASSERT_FALSE(under_missing);
    // Locking does not create missing parent folders.
    expect_system_error(under_missing.error(), ERROR_PATH_NOT_FOUND);
}

TEST(FileIo, CreateDirectoriesMakesEveryMissingLevel) {
    test::ScratchFolder scratch;
    // Three levels below the scratch folder, none of them existing yet, one with a non-ASCII name.
    const fs::path deepest = scratch.path() / L"tesvan" / L"Tesvan Host \u00fc" / L"config";
    ASSERT_FALSE(fs::exists(scratch.path() / L"tesvan"));

    auto made = platform::create_directories(deepest);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(fs::is_directory(deepest));

    // Existing folders, whole or in part, are fine.
    EXPECT_TRUE(platform::create_directories(deepest));
    EXPECT_TRUE(platform::create_directories(deepest.parent_path()));
    EXPECT_TRUE(platform::create_directories(deepest / L"more"));
    EXPECT_TRUE(fs::is_directory(deepest / L"more"));
    // Even the drive's root, which cannot be created, counts as already existing.
    EXPECT_TRUE(platform::create_directories(scratch.path().root_path()));

    const struct {
        const char* name;
        fs::path path;
    } spellings[] = {
        {"trailing separator", scratch.path() / L"trailing" / L"sub\\"},
        {"forward slashes", scratch.path().native() + L"/forward/sub"},
        {"through ..", scratch.path() / L"dots" / L".." / L"undotted" / L"sub"},
    };
    // Trailing separators, forward slashes and ".." segments must all end in real folders.
    for (const auto& c : spellings) {
        SCOPED_TRACE(c.name);
        auto spelled = platform::create_directories(c.path);
        ASSERT_TRUE(spelled) << spelled.error().text();
        EXPECT_TRUE(fs::is_directory(c.path));
    }

    test::CurrentFolder current(scratch.path());
    auto relative = platform::create_directories(fs::path(L"relative") / L"a" / L"b");
    ASSERT_TRUE(relative) << relative.error().text();
    // A relative path is resolved against the current folder, which CurrentFolder set to the
    // scratch folder above.
    EXPECT_TRUE(fs::is_directory(scratch.path() / L"relative" / L"a" / L"b"));
}

TEST(FileIo, CreateDirectoriesFailsOnAFileInTheWay) {
    test::ScratchFolder scratch;
    const fs::path file = scratch.make_file(L"config", "not a folder");
    const struct {
        const char* name;
        fs::path path;
    } cases[] = {
        {"the folder itself is a file", file},
        {"a level above is a file", file / L"sub" / L"deeper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = platform::create_directories(c.path);
        ASSERT_FALSE(made);
        // A file standing at or above the wanted folder is reported as already existing, and its
        // contents stay untouched.
        expect_system_error(made.error(), ERROR_ALREADY_EXISTS);
        EXPECT_EQ(contents_of(file), "not a folder");
    }
}

}  // namespace
}  // namespace tesvan::platform
