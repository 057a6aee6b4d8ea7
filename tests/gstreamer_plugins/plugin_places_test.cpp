// Where the Windows program's GStreamer takes its modules from. A DLL that marks every load of
// itself is planted in each place GStreamer could scan: only the copy in the program's own plugin
// folder may be loaded. The program is this test's executable, in a folder of its own.
#include <glib.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "media/gstreamer_setup.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;

namespace {

fs::path own_folder() {
    std::wstring buffer(32'768, L'\0');
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return fs::path(buffer).parent_path();
}

std::optional<std::wstring> environment_variable(const wchar_t* name) {
    std::wstring value(32'768, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(length);
    return value;
}

// Copies the planted DLL into `folder` (made fresh), and names the mark its load would leave.
fs::path plant(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(own_folder() / "libgstplanted.dll", folder / "libgstplanted.dll");
    return folder / "libgstplanted.dll.loaded";
}

TEST(PluginPlaces, OnlyTheProgramsOwnPluginFolderIsScanned) {
    auto local = tesvan::platform::local_app_data_dir();
    ASSERT_TRUE(local.has_value());
    const fs::path own = own_folder() / "lib" / "gstreamer-1.0";
    const fs::path user = *local / "gstreamer-1.0" / "plugins";
    const fs::path from_environment = own_folder() / "from-environment";
    const fs::path registry = *local / "tesvan" / "TesvanHost" / "gstreamer-1.0" / "registry.bin";
    std::error_code ignored;

    const fs::path own_mark = plant(own);
    const fs::path user_mark = plant(user);
    const fs::path environment_mark = plant(from_environment);
    const std::wstring planted_path = from_environment.wstring();
    for (const wchar_t* name : {L"GST_PLUGIN_PATH", L"GST_PLUGIN_PATH_1_0", L"GST_PLUGIN_SYSTEM_PATH"}) {
        ::SetEnvironmentVariableW(name, planted_path.c_str());
    }

    auto ready = tesvan::media::init_gstreamer();
    ASSERT_TRUE(ready.has_value()) << ready.error().chain();

    EXPECT_TRUE(fs::exists(own_mark)) << "the program's own plugin folder was scanned";
    EXPECT_FALSE(fs::exists(user_mark)) << "the per-user plugin folder was scanned";
    EXPECT_FALSE(fs::exists(environment_mark)) << "the folder named by GST_PLUGIN_PATH was scanned";
    EXPECT_EQ(environment_variable(L"GST_PLUGIN_PATH"), std::nullopt);
    EXPECT_EQ(environment_variable(L"GST_PLUGIN_PATH_1_0"), std::nullopt);
    EXPECT_EQ(environment_variable(L"GST_REGISTRY_1_0"), registry.wstring());
    // A second call gives the first outcome and scans nothing again.
    fs::remove(own_mark);
    EXPECT_TRUE(tesvan::media::init_gstreamer().has_value());
    EXPECT_FALSE(fs::exists(own_mark));

    fs::remove_all(user, ignored);
    fs::remove_all(from_environment, ignored);
    fs::remove_all(own, ignored);
}

// Run by the test runner, the program has pipes and no console: GLib's own writer would then warn
// about the console's code page from inside itself and stop in a message box nobody answers.
TEST(PluginPlaces, MessagesWithoutAConsoleAreWrittenNotShownInABox) {
    ASSERT_TRUE(tesvan::media::init_gstreamer().has_value());
    EXPECT_STRNE(g_strerror(ENOENT), "");
    g_log("GStreamer", G_LOG_LEVEL_WARNING, "a warning of the stack");
}

}  // namespace
