/*
 * Finds, reads, locks and writes the per-user host configuration. load_config reads host.json,
 * parses it into a DiskConfig, Base64-decodes the protected token, unprotects it for the current
 * user and then requires it to be non-empty UTF-8. save_config runs the same path backwards: it
 * protects the token, builds the JSON text, writes it to a temporary file and replaces host.json
 * with it. lock_config takes an exclusive lock on a file beside host.json. All three start from
 * config_path and return its error when no per-user folder is found.
 */
#include <span>

#include "config/host_config.h"
#include "core/base64.h"
#include "core/text.h"
#include "platform/data_protection.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"

namespace tesvan::config {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::unexpected<Error> system_failure(const platform::SystemError& e) { return fail(e.text()); }

}  // namespace

// Fails unless both the local and the roaming folder are found, although the path itself is built
// only under the roaming one; a roaming folder R gives R/tesvan/TesvanHost/config/host.json.
Result<std::filesystem::path> config_path() {
    auto local = platform::local_app_data_dir();
    auto roaming = platform::roaming_app_data_dir();
    if (!local || !roaming) return fail("Could not locate a per-user configuration directory");
    return *roaming / "tesvan" / "TesvanHost" / "config" / "host.json";
}

Result<HostConfig> load_config() {
    auto path = config_path();
    if (!path) return std::unexpected(path.error());

    auto bytes = platform::read_file(*path);
    // A missing or unreadable file is reported as no pairing, and the read error is kept as the
    // cause.
    if (!bytes) {
        return fail(fmt::format("No pairing found at {}. Run `TesvanoHost connect` first.", path_display(*path)),
                    Error(bytes.error().text()));
    }

    auto disk = parse_disk_config(*bytes);
    if (!disk) return fail("Host configuration is invalid", std::move(disk.error()));

    // A Base64 error is passed up as it is, with no context message added.
    auto blob = base64_decode(disk->agent_token_dpapi);
    if (!blob) return std::unexpected(std::move(blob.error()));

    auto plain = platform::unprotect_for_current_user(*blob);
    if (!plain) {
        return fail(
            fmt::format("Could not read pairing token in this Windows account. Pair again: {}", plain.error().text()));
    }
    std::string token(plain->begin(), plain->end());
    if (auto problem = utf8_error_text(token)) return fail("Pairing token is not valid UTF-8", Error(*problem));

    // This runs after the token has been decoded, so a token that decodes cleanly but is empty
    // still fails here.
    if (disk->machine_id.empty() || token.empty()) {
        return fail("Host configuration has no machine credentials. Pair this PC again.");
    }
    return HostConfig{std::move(disk->api_url), std::move(disk->machine_id), std::move(token),
                      std::move(disk->installations)};
}

Result<platform::FileLock> lock_config() {
    auto path = config_path();
    if (!path) return std::unexpected(path.error());
    if (!path->has_parent_path()) return fail("Configuration path has no parent");
    if (auto made = platform::create_directories(path->parent_path()); !made) return system_failure(made.error());
    std::filesystem::path lock_file = *path;
    // replace_extension swaps ".json" for ".json.lock", so host.json gives host.json.lock in the
    // same folder.
    lock_file.replace_extension("json.lock");
    auto lock = platform::lock_exclusively(lock_file);
    if (!lock) return system_failure(lock.error());
    return std::move(*lock);
}

Result<> save_config(const HostConfig& config) {
    auto path = config_path();
    if (!path) return std::unexpected(path.error());
    if (!path->has_parent_path()) return fail("Configuration path has no parent");
    if (auto made = platform::create_directories(path->parent_path()); !made) return system_failure(made.error());

    std::filesystem::path temp = *path;
    // host.json.tmp sits in the same folder as the target, so the final replace stays inside one
    // directory.
    temp.replace_extension("json.tmp");

    // The token is protected before any text is built, so only the protected Base64 form ever goes
    // into DiskConfig.
    auto blob = platform::protect_for_current_user(as_bytes(config.token));
    if (!blob) return fail(fmt::format("Could not protect pairing token: {}", blob.error().text()));

    auto text =
        write_disk_config(DiskConfig{config.api_url, config.machine_id, base64_encode(*blob), config.installations});
    if (!text) return std::unexpected(std::move(text.error()));

    // The old file stays in force until the complete new one replaces it in one step. The temporary
    // file is made anew, so a stale one or a planted link never receives the configuration.
    if (auto written = platform::write_file_durably(temp, *text); !written) return system_failure(written.error());
    if (auto moved = platform::replace_file(temp, *path); !moved) return system_failure(moved.error());
    return {};
}

}  // namespace tesvan::config
