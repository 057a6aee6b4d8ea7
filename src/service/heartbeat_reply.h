#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace tesvan::service {

// What the agent reads from a heartbeat answer.
struct HeartbeatReply {
    bool signaling_connected = true;
    std::optional<bool> session_active;
};

// Read leniently: anything but a JSON boolean leaves the default.
HeartbeatReply read_heartbeat_reply(const nlohmann::json& body);

}  // namespace tesvan::service
