/*
 * Builds the WebSocket address of an HTTP-style URL with the curl URL parser. It parses the URL,
 * lowers the host and swaps the scheme, then reads the whole URL back and appends one form-encoded
 * query pair by hand.
 */
#include "service/websocket_url.h"

#include "core/form_encoding.h"
#include "service/curl_url.h"

namespace tesvan::service {

Result<std::string> websocket_url(const std::string& url, std::string_view name, std::string_view value,
                                  std::string_view refused) {
    CurlUrl parsed(curl_url());
    CURLUcode rc = parsed ? curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME)
                          : CURLUE_OUT_OF_MEMORY;
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    auto scheme = url_part(parsed, CURLUPART_SCHEME);
    auto host = lowered_host(parsed);
    // A URL with no scheme or an empty host is refused before its scheme is touched.
    if (!scheme || !host || host->empty()) return fail(std::string(refused));
    const char* ws_scheme = *scheme == "https" ? "wss" : "ws";
    curl_url_set(parsed.get(), CURLUPART_HOST, host->c_str(), 0);
    if (curl_url_set(parsed.get(), CURLUPART_SCHEME, ws_scheme, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return fail(std::string(refused));
    }
    auto text = url_part(parsed, CURLUPART_URL);
    if (!text) return fail(std::string(refused));
    bool has_query = url_part(parsed, CURLUPART_QUERY).has_value();
    // Appended as written: the URL parser would change the case of the escapes.
    return *text + (has_query ? "&" : "?") + std::string(name) + "=" + form_urlencode(value);
}

}  // namespace tesvan::service
