/*
 * Wraps each control-API call of the agent as one function. Each function builds the URL from the
 * configured API address and a path with the machine or session id segment-encoded, sends an
 * optional JSON body through the shared HttpClient, and turns the answer into a result. Every call
 * except the heartbeat goes through send, which joins base and path with api_endpoint. Pairing and
 * game registration add a user-facing context message to status failures; the other calls pass
 * errors through unchanged.
 */
#include "service/control_api.h"

#include "core/form_encoding.h"
#include "service/control_answers.h"

namespace tesvan::service {
namespace {

using nlohmann::json;

// Fails before any request when api_endpoint rejects the base address. With read_json false the
// client returns an empty optional, which callers that ignore the answer never look into.
Result<std::optional<json>> send(const HttpClient& client, HttpMethod method, std::string_view base,
                                 std::string_view path, std::string_view token, std::optional<json> body,
                                 bool read_json) {
    auto url = api_endpoint(base, path);
    if (!url) return std::unexpected(std::move(url.error()));
    return client.send(HttpRequest{method, std::move(*url), std::string(token), std::move(body)}, read_json);
}

// A failing status gets the context message; every other error passes unchanged.
Error with_status_context(Error error, const char* message) {
    // Only an error that carries an HTTP status, meaning a final 4xx or 5xx answer, gets the
    // message. Transport and URL errors keep their own text.
    if (error.http_status()) return std::move(error).context(message);
    return error;
}

}  // namespace

// Takes the API address, machine id and token separately instead of from a HostConfig. The answer
// is read as JSON and then discarded, so a body that is not one JSON value still fails the call.
Result<> update_machine_specs(const HttpClient& client, std::string_view api, std::string_view machine_id,
                              std::string_view token, const std::string& gpu, const std::string& cpu,
                              std::uint32_t ram_gb) {
    json body = {{"cpu", cpu}, {"gpu", gpu}, {"ramGb", ram_gb}};
    auto answer = send(client, HttpMethod::Patch, api,
                       fmt::format("/host/machines/{}", path_segment_encode(machine_id)), token, std::move(body), true);
    if (!answer) {
        return std::unexpected(with_status_context(std::move(answer.error()),
                                                   "Pairing failed. Check the machine ID, token, and API address."));
    }
    return {};
}

Result<std::string> register_installation(const HttpClient& client, const config::HostConfig& config,
                                          const std::string& game_id) {
    json body = {{"controllerSupported", true}, {"enabled", true},        {"gameId", game_id},
                 {"keyboardSupported", true},   {"mouseSupported", true}, {"type", "executable"}};
    auto answer = send(client, HttpMethod::Post, config.api_url,
                       fmt::format("/host/machines/{}/installations", path_segment_encode(config.machine_id)),
                       config.token, std::move(body), true);
    if (!answer) {
        return std::unexpected(with_status_context(
            std::move(answer.error()), "Game registration failed. The game must be rights-cleared and approved."));
    }
    // Because read_json was true, a successful send holds a JSON value.
    // installation_id_from_answer looks the id up in it.
    return installation_id_from_answer(**answer);
}

Result<> set_hosting_enabled(const HttpClient& client, const config::HostConfig& config, bool enabled) {
    // Sends a PATCH of hostingEnabled alone. The body is not read, so any final status below 400
    // counts as success.
    auto answer = send(client, HttpMethod::Patch, config.api_url,
                       fmt::format("/host/machines/{}", path_segment_encode(config.machine_id)), config.token,
                       json{{"hostingEnabled", enabled}}, false);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

Result<bool> fetch_hosting_enabled(const HttpClient& client, const config::HostConfig& config) {
    auto answer = send(client, HttpMethod::Get, config.api_url,
                       fmt::format("/host/machines/{}/agent-status", path_segment_encode(config.machine_id)),
                       config.token, std::nullopt, true);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // A missing or non-boolean hostingEnabled fails here even though the request itself succeeded.
    return hosting_enabled_from_answer(**answer);
}

Result<> report_session_end(const HttpClient& client, const config::HostConfig& config, std::string_view session_id,
                            const std::string& reason) {
    auto answer =
        send(client, HttpMethod::Post, config.api_url, fmt::format("/sessions/{}/end", path_segment_encode(session_id)),
             config.token, json{{"reason", reason}}, false);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

Result<HeartbeatReply> send_heartbeat(const HttpClient& client, const config::HostConfig& config,
                                      const std::optional<std::string>& session_id) {
    // Builds the request itself rather than going through send, with the same URL rules and
    // bearer. An absent session goes out as {"sessionId":null}, not as a missing key.
    auto url = api_endpoint(config.api_url,
                            fmt::format("/host/machines/{}/heartbeat", path_segment_encode(config.machine_id)));
    if (!url) return std::unexpected(std::move(url.error()));
    nlohmann::json body = {{"sessionId", session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr)}};
    auto answer = client.send(HttpRequest{HttpMethod::Post, *url, config.token, std::move(body)}, true);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Any JSON value is accepted here; read_heartbeat_reply keeps its defaults for fields that are
    // absent or not booleans.
    return read_heartbeat_reply(**answer);
}

}  // namespace tesvan::service
