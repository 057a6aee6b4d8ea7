#include "service/signalling_url.h"

#include "service/api_endpoint.h"
#include "service/websocket_url.h"

namespace tesvan::signalling {

Result<std::string> signalling_url(const config::HostConfig& config) {
    auto base = app::api_endpoint(config.api_url, "/ws/host");
    if (!base) return std::unexpected(std::move(base.error()));
    return app::websocket_url(*base, "machineId", config.machine_id, "Could not create WebSocket URL");
}
}  // namespace tesvan::signalling
