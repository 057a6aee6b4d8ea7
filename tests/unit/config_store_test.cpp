/*
 * Exercises saving, loading and locking of the host pairing configuration under a test root that
 * holds config and data folders. A save goes through host.json.tmp before host.json changes and
 * protects the token with a per-user key file under the data folder. A failed save leaves the old
 * file in place. Loading reports failures as chained messages in a fixed order of checks.
 * lock_config makes a second caller wait until the first lock is released.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>

#include "config/host_config.h"
#include "core/base64.h"
#include "platform/file_io.h"
#include "test_home.h"

namespace tesvan::config {
namespace {

class ConfigStore : public testing::TestHome {
protected:
    std::filesystem::path host_json() { return root / "config" / "tesvan" / "TesvanHost" / "config" / "host.json"; }

    // Falls back to "<missing>" so an absent file shows up as a mismatching string instead of an
    // error to unwrap.
    std::string read(const std::filesystem::path& p) { return platform::read_file(p).value_or("<missing>"); }

    void write(const std::string& text) {
        std::filesystem::create_directories(host_json().parent_path());
        // Binary mode writes the bytes exactly as given, a leading byte order mark included, with
        // no line-end translation.
        std::ofstream(host_json(), std::ios::binary) << text;
    }

    std::string load_error() {
        auto loaded = load_config();
        // chain() joins the error with its causes using ": ", which is how the missing-file
        // message ends in the operating system's text.
        return loaded ? "ok" : loaded.error().chain();
    }

    HostConfig sample() {
        // inst-2 is listed before inst-1 so the round trip can check that the file orders
        // installations by id; the spaced machine id and non-ASCII token must come back unchanged.
        return HostConfig{"https://api.example",
                          " m1 ",
                          "s3cr3t-\xc3\xa9",
                          {{"inst-2", Installation{"/g/b.exe", "B", {"--x"}, "b.exe"}},
                           {"inst-1", Installation{"/g/a.exe", "A", {}, std::nullopt}}}};
    }
};

TEST_F(ConfigStore, PathLivesUnderTheRoamingFolder) {
    EXPECT_EQ(*config_path(), host_json());
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::unsetenv("HOME");
    // With both XDG variables and HOME gone there is no folder to derive, so config_path returns
    // an error.
    auto missing = config_path();
    // HOME is put back before the assertion because a failing ASSERT returns from the test at
    // once.
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Could not locate a per-user configuration directory");
}

TEST_F(ConfigStore, NoPairingYet) {
    EXPECT_EQ(load_error(), "No pairing found at " + host_json().string() +
                                ". Run `TesvanoHost connect` first.: No such file or directory (os error 2)");
}

TEST_F(ConfigStore, SaveThenLoadRoundTrips) {
    ASSERT_TRUE(save_config(sample()));
    auto loaded = load_config();
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(loaded->api_url, "https://api.example");
    EXPECT_EQ(loaded->machine_id, " m1 ");
    EXPECT_EQ(loaded->token, "s3cr3t-\xc3\xa9");
    EXPECT_EQ(loaded->installations, sample().installations);

    std::string first = read(host_json());
    EXPECT_EQ(first.back(), '}');
    EXPECT_EQ(first.find("s3cr3t"), std::string::npos) << "token stored in the clear";
    EXPECT_LT(first.find("\"inst-1\""), first.find("\"inst-2\""));
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(host_json().parent_path() / "host.json.tmp"));

    // A second save differs only in the protected token.
    ASSERT_TRUE(save_config(sample()));
    std::string second = read(host_json());
    auto without_token = [](std::string s) {
        // 22 is the length of the searched text (key, colon, space and opening quote), so start is
        // the first character of the token value and the erase stops at its closing quote.
        auto start = s.find("\"agent_token_dpapi\": \"") + 22;
        return s.erase(start, s.find('"', start) - start);
    };
    // Protecting the same token twice gives different text, so the files differ, but only inside
    // the token value.
    EXPECT_NE(first, second);
    EXPECT_EQ(without_token(first), without_token(second));
}

TEST_F(ConfigStore, TokenKeyIsPrivateToTheUser) {
    ASSERT_TRUE(save_config(sample()));
    struct stat st {};
    ASSERT_EQ(::stat((root / "data" / "tesvan" / "TesvanHost" / "data-protection.key").c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits; 0600 means only the owner may read or
    // write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(ConfigStore, LoadFailuresInOrder) {
    ASSERT_TRUE(save_config(sample()));
    std::string good = read(host_json());
    auto with_token = [&](const std::string& token) {
        auto start = good.find("\"agent_token_dpapi\": \"") + 22;
        std::string s = good;
        return s.replace(start, s.find('"', start) - start, token);
    };

    // The JSON escape \n becomes a newline byte (10) at offset 4 of the token text, which base64
    // decoding rejects.
    write(with_token("QUJD\\nREVG"));
    EXPECT_EQ(load_error(), "Invalid symbol 10, offset 4.");

    // Well-formed base64 that the key cannot open fails with EBADMSG (74) under the account
    // message.
    write(with_token("VFZQMQ=="));
    EXPECT_EQ(load_error(),
              "Could not read pairing token in this Windows account. Pair again: Bad message (os error 74)");

    // machine_id is empty here, yet the token error is reported, so the token is opened before the
    // machine id is checked.
    write("{\"api_url\":\"u\",\"machine_id\":\"\",\"agent_token_dpapi\":\"QUJD\"}");
    EXPECT_EQ(load_error(),
              "Could not read pairing token in this Windows account. Pair again: Bad message (os error 74)");

    HostConfig empty_machine = sample();
    empty_machine.machine_id = "";
    // With a token that opens, an empty machine id is the next failure.
    ASSERT_TRUE(save_config(empty_machine));
    EXPECT_EQ(load_error(), "Host configuration has no machine credentials. Pair this PC again.");

    // A UTF-8 byte order mark is not skipped, so parsing stops at column 1.
    write("\xEF\xBB\xBF" + good);
    EXPECT_EQ(load_error(), "Host configuration is invalid: expected value at line 1 column 1");
}

TEST_F(ConfigStore, TokenFromAnotherAccountFails) {
    ASSERT_TRUE(save_config(sample()));
    // Another account has its own key.
    std::filesystem::remove(root / "data" / "tesvan" / "TesvanHost" / "data-protection.key");
    HostConfig other = sample();
    std::string copied = read(host_json());
    // This save creates a fresh key, so the copied file's token no longer opens.
    ASSERT_TRUE(save_config(other));
    write(copied);
    EXPECT_EQ(load_error(),
              "Could not read pairing token in this Windows account. Pair again: Bad message (os error 74)");
}

TEST_F(ConfigStore, NonUtf8TokenIsRefused) {
    HostConfig config = sample();
    config.token = "ab\xff";
    // Saving accepts the non-UTF-8 token; the refusal comes on load, at index 2 where the 0xff
    // byte sits.
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(load_error(), "Pairing token is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
}

TEST_F(ConfigStore, FailedSaveLeavesTheOldFile) {
    ASSERT_TRUE(save_config(sample()));
    std::string before = read(host_json());
    // A folder in place of the temporary file makes the write fail.
    std::filesystem::create_directory(host_json().parent_path() / "host.json.tmp");
    auto saved = save_config(HostConfig{"x", "y", "z", {}});
    ASSERT_FALSE(saved);
    // Opening the temporary path fails with EISDIR (21), and host.json keeps its previous content.
    EXPECT_EQ(saved.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(read(host_json()), before);
}

TEST_F(ConfigStore, SaveReportsABlockedFolder) {
    std::filesystem::create_directories(root / "config" / "tesvan");
    // A regular file where the TesvanHost folder belongs makes the save fail with ENOTDIR (20).
    std::ofstream(root / "config" / "tesvan" / "TesvanHost") << "not a folder";
    auto saved = save_config(sample());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Not a directory (os error 20)");
}

TEST_F(ConfigStore, LockMakesConcurrentRunsTakeTurns) {
    auto first = lock_config();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(std::filesystem::exists(host_json().parent_path() / "host.json.lock"));
    auto second = std::async(std::launch::async, [] { return lock_config(); });
    // Still waiting after 300 ms shows the second lock blocks while the first is held; after
    // release it must finish within 10 s.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    first->release();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(second.get());
}

TEST_F(ConfigStore, SaveReplacesAPlantedTemporaryLinkInsteadOfFollowingIt) {
    ASSERT_TRUE(save_config(sample()));
    std::filesystem::path victim = root / "victim";
    std::ofstream(victim) << "keep me";
    std::filesystem::path temp = host_json().parent_path() / "host.json.tmp";
    std::filesystem::create_symlink(victim, temp);
    ASSERT_TRUE(save_config(sample()));
    EXPECT_EQ(read(victim), "keep me");
    // symlink_status examines the link itself, so this checks that no link is left at the
    // temporary path.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
    EXPECT_TRUE(load_config());

    // A lock file planted as a link is refused rather than followed.
    std::filesystem::create_symlink(victim, host_json().parent_path() / "host.json.lock");
    auto lock = lock_config();
    ASSERT_FALSE(lock);
    // Opening the linked lock file reports ELOOP (40) instead of locking the target.
    EXPECT_EQ(lock.error().message(), "Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace tesvan::config
