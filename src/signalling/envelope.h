#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tesvan::signalling {

// One signalling message in either direction.
struct Envelope {
    std::string type;
    std::optional<std::string> session_id;
    nlohmann::json payload;  // null when absent

    bool operator==(const Envelope&) const = default;
};

// One entry of the "iceServers" list of a session start.
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;

    bool operator==(const IceServer&) const = default;
};

// Reads the text of one frame; the error's message carries the line and column.
Result<Envelope> parse_envelope(std::string_view text);

// Compact JSON with the keys "type", "sessionId" (left out when none), "payload".
std::string write_envelope(const Envelope& envelope);

Envelope new_envelope(std::string_view type, std::string_view session_id, nlohmann::json payload);
Envelope stop_envelope(std::string_view session_id, std::string_view reason);
Envelope status_envelope(std::string_view session_id, std::string_view status);

// The "iceServers" value as a list; any element that does not read as an IceServer fails.
Result<std::vector<IceServer>> read_ice_servers(const nlohmann::json& value);

}  // namespace tesvan::signalling
