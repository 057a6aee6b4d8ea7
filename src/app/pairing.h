#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tesvan::app {

// Pairs this PC with a machine record of the service and stores host.json.
Result<> run_connect(const std::string& api, const std::string& machine_id, const std::string& token);

// Approves a local executable for one of the service's game listings.
Result<> run_add_game(const std::string& game_id, const std::filesystem::path& exe,
                      const std::optional<std::string>& title, const std::vector<std::string>& launch_args,
                      const std::optional<std::string>& window_process);

// Marks the machine unavailable.
Result<> run_off();

// Shows what is approved on this PC, without asking the service.
Result<> list_installations();

}  // namespace tesvan::app
