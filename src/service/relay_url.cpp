#include "service/relay_url.h"

#include <curl/curl.h>

#include <memory>

#include "core/form_encoding.h"

namespace tesvan::relay {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

}  // namespace

Result<std::string> relay_url(std::string_view api_url, std::string_view session_id) {
    std::string base(api_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += "/ws/relay/host";

    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return fail("out of memory");
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return fail(curl_url_strerror(rc));
    }
    CurlText scheme;
    CurlText host;
    // A URL without a host (such as "mailto:") cannot become a WebSocket address.
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || *host.text == '\0') {
        return fail("Invalid relay URL");
    }
    const char* ws_scheme = std::string_view(scheme.text) == "https" ? "wss" : "ws";
    if (curl_url_set(url.get(), CURLUPART_SCHEME, ws_scheme, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return fail("Invalid relay URL");
    }
    CurlText text;
    CurlText query;
    if (curl_url_get(url.get(), CURLUPART_URL, &text.text, 0) != CURLUE_OK) return fail("Invalid relay URL");
    bool has_query = curl_url_get(url.get(), CURLUPART_QUERY, &query.text, 0) == CURLUE_OK;
    // Appended as written: the URL parser would change the case of the escapes.
    return std::string(text.text) + (has_query ? "&" : "?") + "sessionId=" + form_urlencode(session_id);
}

}  // namespace tesvan::relay
