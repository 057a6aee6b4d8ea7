#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/file_io.h"

namespace tesvan::config {

// One approved local game.
struct Installation {
    std::filesystem::path executable;  // canonical, as validate_game_exe returned it
    std::string title;
    std::vector<std::string> launch_args;
    std::optional<std::string> window_process;

    bool operator==(const Installation&) const = default;
};

// The configuration in memory; the token is in plain text and never leaves memory unprotected.
struct HostConfig {
    std::string api_url;
    std::string machine_id;
    std::string token;
    std::map<std::string, Installation> installations;  // by installation id, in byte order
};

// The form of HostConfig in host.json: the token replaced by its protected Base64 text.
struct DiskConfig {
    std::string api_url;
    std::string machine_id;
    std::string agent_token_dpapi;
    std::map<std::string, Installation> installations;
};

Result<std::filesystem::path> config_path();
Result<HostConfig> load_config();
Result<> save_config(const HostConfig& config);

// Commands that change host.json hold this lock (on "host.json.lock" beside it, made with its
// folder when missing) from before they read it until after they saved it, so that concurrent
// runs take turns instead of losing each other's changes.
Result<platform::FileLock> lock_config();

// The JSON text of host.json and back.
Result<DiskConfig> parse_disk_config(std::string_view text);
Result<std::string> write_disk_config(const DiskConfig& config);

}  // namespace tesvan::config
