#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "runtime/runtime.h"

namespace tesvan::app {

// test-game: launches the game as a session would, captures its window and audio into two local
// tracks and passes when both produce RTP within 25 seconds.
boost::asio::awaitable<Result<>> run_test_game(runtime::Runtime& runtime, std::filesystem::path exe,
                                               std::vector<std::string> launch_args,
                                               std::optional<std::string> window_process, bool trusted_profile);

}  // namespace tesvan::app
