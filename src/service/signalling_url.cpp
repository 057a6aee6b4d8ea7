/*
 * Builds the signalling WebSocket URL by joining "/ws/host" to the configured API address with
 * api_endpoint, whose validation errors are returned as they are, then passing it to websocket_url
 * with the machine id as the "machineId" query value.
 */
#include "service/signalling_url.h"

#include "service/api_endpoint.h"
#include "service/websocket_url.h"

namespace tesvan::service {

Result<std::string> signalling_url(const config::HostConfig& config) {
    auto base = api_endpoint(config.api_url, "/ws/host");
    if (!base) return std::unexpected(std::move(base.error()));
    return websocket_url(*base, "machineId", config.machine_id, "Could not create WebSocket URL");
}
}  // namespace tesvan::service
