/*
 * Tests the platform's known-folder lookups against what Windows itself reports. The roaming and
 * local app-data folders must exist, be absolute, match APPDATA and LOCALAPPDATA, and differ from
 * each other. The temporary folder must exist, end with a backslash, and follow a TMP value set
 * for the test's scope. The expected values come from direct Win32 calls, not from the code under
 * test.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "environment_override.h"
#include "scratch_folder.h"

namespace tesvan::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::wstring> environment(const wchar_t* name) {
    // 32,768 wide characters is the most an environment variable can hold, so any value fits.
    wchar_t value[32'768];
    DWORD length = ::GetEnvironmentVariableW(name, value, static_cast<DWORD>(std::size(value)));
    // Zero means unset or empty, and a length at or above the buffer size is the size needed
    // rather than the count copied, so both give none.
    if (length == 0 || length >= std::size(value)) return std::nullopt;
    return std::wstring(value, length);
}

using test::EnvironmentOverride;

void expect_existing_absolute_folder(const fs::path& folder) {
    EXPECT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
}

TEST(KnownFolders, AppDataFoldersAreTheUsersExistingFolders) {
    const struct {
        const char* name;
        std::expected<fs::path, SystemError> (*lookup)();
        const wchar_t* variable;  // the environment's name for the same folder
    } cases[] = {
        {"roaming", &roaming_app_data_dir, L"APPDATA"},
        {"local", &local_app_data_dir, L"LOCALAPPDATA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = c.lookup();
        ASSERT_TRUE(folder) << folder.error().text();
        expect_existing_absolute_folder(*folder);
        std::optional<std::wstring> from_environment = environment(c.variable);
        ASSERT_TRUE(from_environment);
        // equivalent compares the folders on disk, so the two spellings may differ in case or a
        // trailing separator.
        EXPECT_TRUE(fs::equivalent(*folder, fs::path(*from_environment))) << *folder;
    }
}

TEST(KnownFolders, RoamingAndLocalAreDifferentFolders) {
    auto roaming = roaming_app_data_dir();
    auto local = local_app_data_dir();
    ASSERT_TRUE(roaming && local);
    EXPECT_FALSE(fs::equivalent(*roaming, *local)) << *roaming << " " << *local;
}

TEST(KnownFolders, TempFolderExistsAndEndsWithASeparator) {
    auto temp = temp_dir();
    ASSERT_TRUE(temp) << temp.error().text();
    expect_existing_absolute_folder(*temp);
    ASSERT_FALSE(temp->native().empty());
    EXPECT_EQ(temp->native().back(), L'\\') << *temp;
}

// The user's TMP setting wins, as it does for every other program.
TEST(KnownFolders, TempFolderFollowsTheEnvironment) {
    test::ScratchFolder scratch;
    fs::path chosen = scratch.make_folder(L"chosen temp");
    EnvironmentOverride tmp(L"TMP", chosen.native());
    auto temp = temp_dir();
    ASSERT_TRUE(temp) << temp.error().text();
    // The TMP value has no trailing backslash, so temp_dir must add exactly one.
    EXPECT_EQ(temp->native(), chosen.native() + L"\\");
}

}  // namespace
}  // namespace tesvan::platform
