/*
 * Copies parts of a parsed curl URL handle into std::string and frees curl's own copy.
 */
#include "service/curl_url.h"

#include "core/ascii.h"

namespace tesvan::service {

std::optional<std::string> url_part(const CurlUrl& url, CURLUPart which, unsigned flags) {
    char* text = nullptr;
    // Any curl error, including a part the URL does not have, becomes nullopt. text is freed only
    // after a success, when curl has allocated it.
    if (curl_url_get(url.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
}

std::optional<std::string> lowered_host(const CurlUrl& url) {
    auto host = url_part(url, CURLUPART_HOST);
    if (host) {
        *host = ascii_lowered(*host);
    }
    return host;
}

}  // namespace tesvan::service
