#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "game/game_session.h"

namespace tesvan::game {

inline constexpr std::uint64_t kIsolatedWindowTimeoutS = 30;
inline constexpr std::uint64_t kPersonalWindowTimeoutS = 60;
inline constexpr char kTestSessionId[] = "local-test";

// The values that a launch task owns and hands to the launch.
struct LaunchRequest {
    std::filesystem::path executable;
    std::vector<std::string> launch_args;
    std::optional<std::string> window_process;
    std::string session_id;
    bool trusted = false;  // the personal launch: the owner's own profile, a plain child process
};

// Starts an approved game and returns it once its window has been found and prepared. A failed
// window wait stops the game (and removes the per-session folder) before the error is returned.
Result<GameSession> launch_game(GamePlatform& platform, const std::filesystem::path& executable,
                                const std::vector<std::string>& launch_args,
                                const std::optional<std::string>& window_process, const std::string& session_id,
                                bool trusted);

// Removes the per-session folders that earlier runs left behind (files a stopped game still held, a
// launch that failed after making its folder). Nothing is removed while another isolated game runs.
void remove_left_session_folders(GamePlatform& platform);

// The blocking task of a session's launch.
Result<GameSession> run_session_launch(LaunchRequest request);
// The same for the local capture test, under the session id "local-test".
Result<GameSession> run_test_launch(LaunchRequest request);

// Refuses a session id that cannot name one folder inside the sessions folder.
Result<> check_session_id(std::string_view id);

// The environment of an isolated game, by upper-cased name: the agent's own without the "=" entries,
// with the profile variables pointed into the session folder.
std::map<std::string, std::string> isolated_environment(const std::vector<std::u16string>& agent_environment,
                                                        const std::filesystem::path& session_dir);

// The double-NUL-ended UTF-16 block of those entries.
std::u16string environment_block(const std::map<std::string, std::string>& environment);

}  // namespace tesvan::game
