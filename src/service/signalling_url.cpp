#include "service/signalling_url.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "core/form_encoding.h"
#include "service/control_api.h"

namespace tesvan::signalling {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

Result<std::string> signalling_url(const config::HostConfig& config) {
    auto base = app::api_endpoint(config.api_url, "/ws/host");
    if (!base) return std::unexpected(std::move(base.error()));
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (CURLUcode rc = url ? curl_url_set(url.get(), CURLUPART_URL, base->c_str(), CURLU_NON_SUPPORT_SCHEME)
                           : CURLUE_OUT_OF_MEMORY;
        rc != CURLUE_OK) {
        return fail(curl_url_strerror(rc));
    }
    char* scheme = nullptr;
    curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
    bool secure = scheme != nullptr && std::string_view(scheme) == "https";
    curl_free(scheme);
    // Host names compare without case; written in lower case as URL parsers do.
    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        std::string lowered = host;
        for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        curl_url_set(url.get(), CURLUPART_HOST, lowered.c_str(), 0);
    }
    curl_free(host);
    char* text = nullptr;
    if (curl_url_set(url.get(), CURLUPART_SCHEME, secure ? "wss" : "ws", CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
        return fail("Could not create WebSocket URL");
    }
    std::string out = text;
    curl_free(text);
    return out + "?machineId=" + form_urlencode(config.machine_id);
}
}  // namespace tesvan::signalling
