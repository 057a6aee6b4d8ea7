/*
 * Implements the control-API HTTP client on libcurl. http_client() initialises curl once per
 * process and creates a share handle whose connection, DNS and TLS-session caches are guarded by
 * one mutex per lock kind. It also reads proxy settings from the environment once, and every
 * HttpClient copy holds that State through a shared_ptr. send() creates a fresh easy handle for
 * each hop and follows redirects itself under one overall deadline. It streams the body through
 * collect_body into a capped buffer and maps curl errors, failing statuses and JSON parse failures
 * to Error values.
 */
#include "service/http_client.h"

#include <curl/curl.h>

#include <array>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/json_reader.h"
#include "platform/system_info.h"
#include "service/ca_bundle.h"
#include "service/curl_url.h"

namespace tesvan::service {
namespace {

// One deadline covers the whole send, every redirect hop included; each hop gets only what is left
// of it.
constexpr long kRequestTimeoutMs = 15000;
// Counts redirects followed: at the eleventh, redirects is 10, so 10 + 1 > 10 and send fails.
constexpr long kMaxRedirects = 10;
// Control-API answers are small; a larger body is refused rather than held in memory.
constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

// The lower-case name is tried first. A variable set to empty text counts as unset, so an empty
// http_proxy falls through to HTTP_PROXY.
std::optional<std::string> proxy_variable(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        auto value = platform::environment_text(name);
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

// Receive state of one hop, shared with collect_body through CURLOPT_WRITEDATA. easy lets the
// callback ask for the status of the answer being received.
struct Body {
    CURL* easy = nullptr;
    bool keep = false;  // only a body that is read as JSON is kept
    std::string data;
    bool too_large = false;
    bool failed_status = false;
};

// Returning less than n makes curl abort the transfer with a write error. send tells the causes
// apart through failed_status and too_large. The status is read on each chunk, because body data
// only arrives once the status line is in.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(body->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && status <= 599) {
        // The body of a failing answer is never read.
        body->failed_status = true;
        return 0;
    }
    // The body of a redirect is dropped, and so is any body that nothing reads.
    if (!body->keep || (status >= 300 && status <= 399)) return n;
    // The check runs before append, so data never exceeds kMaxBodyBytes. For example, with 10
    // bytes of room left, a 16-byte chunk sets too_large and stops the transfer.
    if (body->data.size() + n > kMaxBodyBytes) {
        body->too_large = true;
        return 0;
    }
    body->data.append(data, n);
    return n;
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Shared by every HttpClient copy. Each send holds its client, so State outlives every easy handle
// that uses share. locks holds one mutex for each curl_lock_data kind, indexed by the value curl
// passes in.
struct HttpClient::State {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::optional<std::string> http_proxy, https_proxy, all_proxy, no_proxy;

    // The share handle is cleaned up when the last client copy releases State.
    ~State() {
        if (share != nullptr) curl_share_cleanup(share);
    }

    // curl passes the user data set in http_client(), which is this State. The access kind is
    // ignored, so shared and exclusive access take the same mutex.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<State*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<State*>(user)->locks[data].unlock(); }
};

// Uses Beast's reason phrases except for the few codes where Beast has a different phrase or none.
std::string_view reason_phrase(long status) {
    // For example, 404 gives Beast's "Not Found". 444, 499 and 599 give "<unknown status code>"
    // instead of Beast's names, as does any code Beast does not know.
    constexpr std::string_view kUnknown = "<unknown status code>";
    switch (status) {
        case 418:
            return "I'm a teapot";
        case 444:  // Beast has names for these server-specific codes; they have no registered phrase
        case 499:
        case 599:
            return kUnknown;
        default:
            break;
    }
    auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
    // Beast's marker for codes it does not know is replaced by the client's own text.
    return reason == "<unknown-status>" ? kUnknown : std::string_view(reason.data(), reason.size());
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        // DEL and every byte below 0x20 except TAB make the value invalid, while bytes from 0x80
        // up pass. So a token containing CR or LF is refused.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

Result<HttpClient> http_client() {
    // The static makes curl_global_init run once per process, on the first call. Its result is
    // kept, so a failure is returned again on every later call.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return fail(curl_easy_strerror(global));
    auto state = std::make_shared<HttpClient::State>();
    state->share = curl_share_init();
    if (state->share == nullptr) return fail("Could not create the HTTP connection pool");
    // The raw State pointer is the user data; ~State cleans up the share, so the share never
    // outlives it.
    curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, &HttpClient::State::lock);
    curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, &HttpClient::State::unlock);
    curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
    // Connections, DNS answers and TLS sessions are reused across requests and across client
    // copies; nothing else is shared.
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Proxy variables are read once here, so later changes to the environment do not affect an
    // existing client.
    state->http_proxy = proxy_variable("http_proxy", "HTTP_PROXY");
    state->https_proxy = proxy_variable("https_proxy", "HTTPS_PROXY");
    state->all_proxy = proxy_variable("all_proxy", "ALL_PROXY");
    state->no_proxy = proxy_variable("no_proxy", "NO_PROXY");
    return HttpClient(std::move(state));
}

namespace {

// Host and port (the scheme's default when none is written), which decide whether the bearer
// may go along on a redirect.
std::optional<std::pair<std::string, std::string>> origin_of(const std::string& url) {
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto host = lowered_host(parsed);
    auto port = url_part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || !port) return std::nullopt;
    return std::pair(std::move(*host), std::move(*port));
}

// The redirect codes send() follows. 300, 304 and 305 are treated as final answers.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<std::optional<nlohmann::json>> HttpClient::send(const HttpRequest& request, bool read_json) const {
    // The token is checked first, so a bad one fails with a builder error before any network
    // traffic.
    std::string authorization = "Bearer " + request.token;
    if (!is_valid_header_value(authorization)) return fail("builder error", Error("failed to parse header value"));

    CurlUrl parsed(curl_url());
    if (!parsed) return fail("builder error");
    // CURLU_URLENCODE lets curl percent-encode characters such as spaces. The URL is then read
    // back in curl's normalised form, or kept as given if curl cannot print it.
    if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), CURLU_URLENCODE);
        rc != CURLUE_OK) {
        return fail("builder error", Error(curl_url_strerror(rc)));
    }
    std::string url = url_part(parsed, CURLUPART_URL).value_or(request.url);

    // Redirects are followed here rather than by curl, which would repeat a PATCH after a 301 to 303
    // with an empty body, and keep our content type on a POST it turned into a GET.
    HttpMethod method = request.method;
    // These change across hops: method and with_body when a 301 to 303 turns the request into a
    // GET, and with_bearer once a hop changes origin.
    bool with_body = request.body.has_value();
    bool with_bearer = true;
    // Serialised once, so every hop that repeats the body sends the same bytes.
    std::string payload = request.body ? request.body->dump() : std::string();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    // curl_blob needs a non-const pointer, but with CURL_BLOB_NOCOPY curl only reads the embedded
    // bundle in place.
    curl_blob ca{const_cast<char*>(embedded_ca_bundle().data()), embedded_ca_bundle().size(), CURL_BLOB_NOCOPY};

    for (long redirects = 0;; ++redirects) {
        // For example, if the first hop took 12 s, the second hop gets a curl timeout of about
        // 3000 ms. At zero or below the call fails without another attempt.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return fail(fmt::format("error sending request for url ({})", url), Error("operation timed out"));
        }
        bool https = url.starts_with("https:");
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) return fail(fmt::format("error sending request for url ({})", url));
        CURL* c = easy.get();
        char error_text[CURL_ERROR_SIZE] = {};
        // Each hop has a new handle that starts from curl's defaults, so options from the previous
        // hop, such as POSTFIELDS, do not carry into a redirected GET.
        Body body{c, read_json, {}, false, false};

        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_SHARE, state_->share);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // Only http and https are allowed, TLS below 1.2 is refused, and both host and peer are
        // verified.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // Clearing CAINFO and CAPATH keeps curl from using its default CA file or directory, so
        // the embedded bundle is the only set of roots.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

        // Proxies come from the conventional variables alone, in either case.
        const auto& scheme_proxy = https ? state_->https_proxy : state_->http_proxy;
        // The scheme's own proxy wins over all_proxy. The scheme is checked on each hop, so a
        // redirect from http to https can switch proxies.
        const auto& proxy = scheme_proxy ? scheme_proxy : state_->all_proxy;
        // An empty string tells curl to use no proxy, instead of leaving curl to pick one up from
        // the environment on its own.
        curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
        if (state_->no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, state_->no_proxy->c_str());

        std::unique_ptr<curl_slist, SlistDeleter> headers;
        auto add_header = [&](const std::string& line) {
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        };
        if (with_bearer) add_header("Authorization: " + authorization);
        add_header("Accept: */*");
        // The empty "Expect:" header keeps curl from sending "Expect: 100-continue" and waiting
        // before larger bodies.
        add_header("Expect:");
        switch (method) {
            case HttpMethod::Get:
                curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
                break;
            case HttpMethod::Post:
                curl_easy_setopt(c, CURLOPT_POST, 1L);
                break;
            case HttpMethod::Patch:
                curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PATCH");
                break;
        }
        if (with_body) {
            add_header("Content-Type: application/json");
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
        } else if (method != HttpMethod::Get) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

        CURLcode rc = curl_easy_perform(c);
        // A write error caused by collect_body refusing a 4xx or 5xx body is not a transport
        // failure, so the code goes on to the status checks below.
        if (rc != CURLE_OK && !body.failed_status) {
            if (body.too_large) return fail("error decoding response body", Error("response body is too large"));
            // A timeout gets a fixed text. Otherwise curl's detailed error buffer is preferred
            // over the generic description of the code.
            std::string cause = rc == CURLE_OPERATION_TIMEDOUT ? "operation timed out"
                                : error_text[0] != '\0'        ? error_text
                                                               : curl_easy_strerror(rc);
            return fail(fmt::format("error sending request for url ({})", url), Error(cause));
        }

        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        // A redirect status without a Location falls through and is treated as a final answer.
        if (is_redirect(status) && location != nullptr) {
            std::string next = location;
            if (redirects + 1 > kMaxRedirects) {
                return fail(fmt::format("error following redirect for url ({})", url), Error("too many redirects"));
            }
            // CURLINFO_REDIRECT_URL is already resolved against the current URL, so this check
            // also covers relative Locations.
            if (!next.starts_with("http://") && !next.starts_with("https://")) {
                return fail(fmt::format("error following redirect for url ({})", url),
                            Error("URL scheme is not allowed"));
            }
            // 301, 302 and 303 turn any request but GET into a GET without body or content type;
            // 307 and 308 repeat it as it was.
            if (status <= 303 && method != HttpMethod::Get) {
                // A POST or PATCH becomes a GET without a body, so the next hop sends no payload
                // and no JSON content type.
                method = HttpMethod::Get;
                with_body = false;
            }
            // Once a redirect has led to another host or port, the bearer is not sent again, even
            // when a later redirect leads back.
            if (origin_of(next) != origin_of(url)) with_bearer = false;
            url = std::move(next);
            continue;
        }
        // For example, a final 503 becomes "HTTP status server error (503 Service Unavailable) for
        // url (...)" carrying status 503, which with_status_context checks for.
        if (status >= 400 && status <= 599) {
            auto kind = status < 500 ? "client" : "server";
            return std::unexpected(Error(fmt::format("HTTP status {} error ({} {}) for url ({})", kind, status,
                                                     reason_phrase(status), url))
                                       .with_http_status(static_cast<int>(status)));
        }
        // Without read_json the body was never collected, and an empty optional means success.
        if (!read_json) return std::optional<nlohmann::json>();
        auto value = json::Reader::document<nlohmann::json>(body.data, [](json::Reader& r) { return r.any(); });
        if (!value) return fail("error decoding response body", std::move(value.error()));
        return std::optional<nlohmann::json>(std::move(*value));
    }
}

}  // namespace tesvan::service
