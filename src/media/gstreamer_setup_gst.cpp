#include <gst/gst.h>

#include <mutex>

#include "media/gstreamer_setup.h"

#ifdef _WIN32
#include <filesystem>
#include <system_error>

#include "core/text.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#endif

namespace tesvan::media {
namespace {

#ifdef _WIN32
// Modules come from the program's folder alone. Left alone, GStreamer would also load plugins
// named by GST_PLUGIN_PATH, found in the user's own plugin folder or in the folder the libraries
// were built for (a path that names no folder of this PC, which anyone may then create), and run
// a scanner program named by GST_PLUGIN_SCANNER; GLib would load GIO modules named by
// GIO_EXTRA_MODULES and GIO_MODULE_DIR.
Result<> confine_modules() {
    auto exe = platform::current_executable_path();
    if (!exe) return fail("Could not locate the program's own folder", Error(exe.error().text()));
    auto local = platform::local_app_data_dir();
    if (!local) return fail("Could not locate the per-user data folder", Error(local.error().text()));
    std::filesystem::path registry_dir = *local / "tesvan" / "TesvanHost" / "gstreamer-1.0";
    // Without the folder GStreamer only cannot keep its registry, and scans the plugins each start.
    std::error_code ignored;
    std::filesystem::create_directories(registry_dir, ignored);
    auto plugins = path_to_utf8(exe->parent_path() / "lib" / "gstreamer-1.0");
    auto registry = path_to_utf8(registry_dir / "registry.bin");
    if (!plugins || !registry) return fail("The program's folders have names GStreamer cannot take");
    g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", plugins->c_str(), TRUE);
    g_setenv("GST_REGISTRY_1_0", registry->c_str(), TRUE);
    for (const char* name : {"GST_PLUGIN_PATH_1_0", "GST_PLUGIN_PATH", "GST_PLUGIN_SCANNER_1_0", "GST_PLUGIN_SCANNER",
                             "GIO_EXTRA_MODULES", "GIO_MODULE_DIR"}) {
        g_unsetenv(name);
    }
    return {};
}
#endif

Result<> initialise() {
#ifdef _WIN32
    if (auto confined = confine_modules(); !confined) return confined;
#endif
    GError* error = nullptr;
    if (gst_init_check(nullptr, nullptr, &error)) return {};
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(std::move(text));
}

}  // namespace

Result<> init_gstreamer() {
    static std::once_flag once;
    static Result<> outcome;
    std::call_once(once, [] {
        outcome = initialise();
        if (!outcome) outcome = fail("GStreamer could not be initialised", std::move(outcome.error()));
    });
    return outcome;
}

}  // namespace tesvan::media
