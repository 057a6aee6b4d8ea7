#include "service/api_endpoint.h"

#include "core/ascii.h"
#include "service/curl_url.h"

namespace tesvan::service {
namespace {

// The scheme of an absolute URL in generic syntax (a letter, then letters, digits, "+", "-" or
// ".", then ':'), lowered; none when the text does not start with one.
std::optional<std::string> generic_scheme(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(text[0])) return std::nullopt;
    std::string scheme;
    for (char c : text.substr(0, colon)) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme += ascii_lower(c);
    }
    return scheme;
}

}  // namespace

Result<std::string> api_endpoint(std::string_view base, std::string_view path) {
    const char* not_base = "API URL must be an http(s) base URL without query or fragment";
    std::string text(base);
    // A URL of another scheme ("mailto:x", "ftp://h") is a URL, just not an API base; curl would
    // refuse some of them as malformed instead.
    if (auto scheme = generic_scheme(text); scheme && *scheme != "http" && *scheme != "https") return fail(not_base);
    CurlUrl parsed(curl_url());
    CURLUcode rc = parsed ? curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME)
                          : CURLUE_OUT_OF_MEMORY;
    if (rc != CURLUE_OK) return fail("API must be an http:// or https:// URL", Error(curl_url_strerror(rc)));
    std::string lowered = ascii_lowered(url_part(parsed, CURLUPART_SCHEME).value_or(std::string()));
    // Any '?' or '#' starts a query or fragment, an empty one included.
    if ((lowered != "http" && lowered != "https") || text.find_first_of("?#") != std::string::npos) {
        return fail(not_base);
    }
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text + std::string(path);
}

}  // namespace tesvan::service
