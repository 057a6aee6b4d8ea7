#include <fmt/format.h>
#include <gst/gst.h>

#include <mutex>
#include <string_view>

#include "core/console.h"
#include "media/gstreamer_setup.h"
#include "platform/console.h"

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
    // If the folder cannot be made, the only harm is that GStreamer cannot keep its registry and
    // scans the plugins at every start.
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

std::string_view level_name(GLogLevelFlags level) {
    if (level & G_LOG_LEVEL_ERROR) return "error";
    if (level & G_LOG_LEVEL_CRITICAL) return "critical";
    if (level & G_LOG_LEVEL_WARNING) return "warning";
    return "message";
}

// GLib's own writer converts each message to the console's character set, and on Windows it asks
// the console for it: without a console (output to pipes) that query can itself warn, the warning
// inside the writer is a recursion, and GLib treats that as fatal and shows a message box that
// nobody answers, since this is a console program. This writer takes the message as UTF-8, as every
// other line of the agent, and logs nothing itself. Informational and debug messages are left out,
// as GLib does by default. A fatal message is still written and GLib still aborts.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE))) {
        return G_LOG_WRITER_HANDLED;
    }
    std::string_view domain = "GLib", message;
    for (gsize i = 0; i < count; ++i) {
        std::string_view key = fields[i].key;
        if (!fields[i].value || (key != "GLIB_DOMAIN" && key != "MESSAGE")) continue;
        const char* text = static_cast<const char*>(fields[i].value);
        std::string_view value = fields[i].length < 0 ? std::string_view(text)
                                                      : std::string_view(text, static_cast<size_t>(fields[i].length));
        (key == "MESSAGE" ? message : domain) = value;
    }
    platform::print_err(fmt::format("{} {}: {}", console_escaped(domain), level_name(level), console_escaped(message)));
    return G_LOG_WRITER_HANDLED;
}

Result<> initialise() {
    g_log_set_writer_func(write_log, nullptr, nullptr);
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
    // Never destroyed: the first start may still be writing it while the process exits.
    static Result<>& outcome = *new Result<>();
    std::call_once(once, [] {
        outcome = initialise();
        if (!outcome) outcome = fail("GStreamer could not be initialised", std::move(outcome.error()));
    });
    return outcome;
}

}  // namespace tesvan::media
