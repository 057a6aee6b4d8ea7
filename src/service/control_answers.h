#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/error.h"

namespace tesvan::service {

// What the agent reads from control-API answers, apart from the requests that fetch them.

// The new installation id: the text at "/installation/id" whenever that pointer leads to a value,
// otherwise the text at the top-level "id".
Result<std::string> installation_id_from_answer(const nlohmann::json& answer);

// The boolean "hostingEnabled" of an agent-status answer.
Result<bool> hosting_enabled_from_answer(const nlohmann::json& answer);

}  // namespace tesvan::service
