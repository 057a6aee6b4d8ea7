#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tesvan::service {

// The relay WebSocket of the API at `api_url`: "ws" or "wss" (for "https"), the path
// "/ws/relay/host" under the API's path and the session in the query, form-encoded.
Result<std::string> relay_url(std::string_view api_url, std::string_view session_id);

}  // namespace tesvan::service
