/*
 * Declares the agent's control-API calls. Each takes the HttpClient by reference, and all but
 * update_machine_specs take the HostConfig for the API address, machine id and bearer token.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/host_config.h"
#include "core/error.h"
#include "service/api_endpoint.h"
#include "service/heartbeat_reply.h"
#include "service/http_client.h"

namespace tesvan::service {

Result<> update_machine_specs(const HttpClient& client, std::string_view api, std::string_view machine_id,
                              std::string_view token, const std::string& gpu, const std::string& cpu,
                              std::uint32_t ram_gb);
Result<std::string> register_installation(const HttpClient& client, const config::HostConfig& config,
                                          const std::string& game_id);
Result<> set_hosting_enabled(const HttpClient& client, const config::HostConfig& config, bool enabled);
Result<bool> fetch_hosting_enabled(const HttpClient& client, const config::HostConfig& config);
Result<> report_session_end(const HttpClient& client, const config::HostConfig& config, std::string_view session_id,
                            const std::string& reason);

// An empty session_id is sent as a JSON null.
Result<HeartbeatReply> send_heartbeat(const HttpClient& client, const config::HostConfig& config,
                                      const std::optional<std::string>& session_id);

}  // namespace tesvan::service
