#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"

namespace tesvan::service {

enum class HttpMethod { Get, Post, Patch };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::string token;                   // sent as "Authorization: Bearer <token>"
    std::optional<nlohmann::json> body;  // sent compact with keys in byte order
};

// The control API's HTTP client: one connection pool shared by every copy, HTTP/1.1, a
// whole-request limit of 15 s, redirects (at most 10, the bearer kept to the original host
// and port), proxies from the environment and TLS 1.2+ against the built-in root list.
class HttpClient {
public:
    // Sends one request. A final status from 400 to 599 fails with the status error, which
    // carries the status. With `read_json` the answer body must be one JSON value.
    Result<std::optional<nlohmann::json>> send(const HttpRequest& request, bool read_json) const;

    struct State;

private:
    friend Result<HttpClient> http_client();
    explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

Result<HttpClient> http_client();

// The reason phrase that a status error shows beside the status code.
std::string_view reason_phrase(long status);

// Checks that a bearer header can carry the token: no control character other than TAB.
bool is_valid_header_value(std::string_view value);

}  // namespace tesvan::service
