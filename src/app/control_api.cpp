/*
 * Builds the host's control-API requests. Each public call percent-encodes the machine or session
 * id as one path segment, joins the path to the configured base through api_endpoint, and hands
 * the method, URL, token and optional JSON body to the HttpClient. api_endpoint parses the base
 * with libcurl's URL API, accepts only http or https without a query or fragment, and strips
 * trailing slashes before appending. Failures during pairing and game registration that carry an
 * HTTP status gain a user-facing hint.
 */
#include "app/control_api.h"

#include <curl/curl.h>

#include <memory>

#include "core/form_encoding.h"

namespace tesvan::app {
namespace {

using nlohmann::json;

// Lets unique_ptr release a CURLU handle with curl_url_cleanup.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Lowers ASCII letters only and leaves other bytes alone, so the scheme check accepts the scheme
// in any letter case.
std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Stops with the join error before any request is made; read_json is passed through to the client,
// and callers that pass false ignore the answer.
Result<std::optional<json>> send(const HttpClient& client, HttpMethod method, std::string_view base,
                                 std::string_view path, std::string_view token, std::optional<json> body,
                                 bool read_json) {
    auto url = api_endpoint(base, path);
    if (!url) return std::unexpected(std::move(url.error()));
    return client.send(HttpRequest{method, std::move(*url), std::string(token), std::move(body)}, read_json);
}

// A failing status gets the context message; every other error passes unchanged.
Error with_status_context(Error error, const char* message) {
    if (error.http_status()) return std::move(error).context(message);
    return error;
}

}  // namespace

Result<std::string> api_endpoint(std::string_view base, std::string_view path) {
    // curl_url can return null; that case is reported as out of memory instead of being
    // dereferenced.
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    std::string text(base);
    // The flag lets curl parse schemes it does not support, so the check below decides; a parse
    // failure is wrapped in the http(s) message with curl's text as its cause.
    CURLUcode rc = parsed ? curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME)
                          : CURLUE_OUT_OF_MEMORY;
    if (rc != CURLUE_OK) return fail("API must be an http:// or https:// URL", Error(curl_url_strerror(rc)));
    // Starting at null means a get that sets nothing lowers to an empty string and is rejected.
    char* scheme = nullptr;
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
    std::string lowered = lower_ascii(scheme != nullptr ? scheme : "");
    curl_free(scheme);
    // Any '?' or '#' starts a query or fragment, an empty one included.
    if ((lowered != "http" && lowered != "https") || text.find_first_of("?#") != std::string::npos) {
        return fail("API URL must be an http(s) base URL without query or fragment");
    }
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text + std::string(path);
}

Result<> update_machine_specs(const HttpClient& client, std::string_view api, std::string_view machine_id,
                              std::string_view token, const std::string& gpu, const std::string& cpu,
                              std::uint32_t ram_gb) {
    json body = {{"cpu", cpu}, {"gpu", gpu}, {"ramGb", ram_gb}};
    // Encoding the id as one segment keeps a '/', '?' or '#' in it from changing the endpoint.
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
    const json& value = **answer;
    // "/installation/id" wins whenever it leads to a value; only then is the top-level "id" used.
    const json* id = nullptr;
    // A nested id is chosen whenever present, even if it is not a string:
    // {"installation":{"id":"a"},"id":"b"} gives "a", {"installation":{"id":5},"id":"b"} fails,
    // and {"id":"b"} gives "b".
    if (auto inst = value.is_object() ? value.find("installation") : value.end();
        inst != value.end() && inst->is_object() && inst->contains("id")) {
        id = &inst->at("id");
    } else if (value.is_object() && value.contains("id")) {
        id = &value.at("id");
    }
    // Numeric or null ids are rejected rather than converted.
    if (id == nullptr || !id->is_string()) return fail("API did not return an installation ID");
    return id->get<std::string>();
}

Result<> set_hosting_enabled(const HttpClient& client, const config::HostConfig& config, bool enabled) {
    // The answer body is not read; only success or the client's error matters.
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
    const json& value = **answer;
    // A non-object answer, a missing key and a non-boolean value all give the same failure, so an
    // unclear reply never reads as disabled.
    if (!value.is_object()) return fail("API did not return the host availability state");
    auto it = value.find("hostingEnabled");
    if (it == value.end() || !it->is_boolean()) return fail("API did not return the host availability state");
    return it->get<bool>();
}

Result<> report_session_end(const HttpClient& client, const config::HostConfig& config, std::string_view session_id,
                            const std::string& reason) {
    // The session id is encoded like machine ids, and the reason is sent verbatim in the JSON
    // body.
    auto answer =
        send(client, HttpMethod::Post, config.api_url, fmt::format("/sessions/{}/end", path_segment_encode(session_id)),
             config.token, json{{"reason", reason}}, false);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

}  // namespace tesvan::app
