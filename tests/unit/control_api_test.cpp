/*
 * Checks the control API helpers: joining an API base with a request path, reason phrases for HTTP
 * status codes, and the header value check.
 */
#include "service/control_api.h"

#include <gtest/gtest.h>

#include "service/http_client.h"

namespace tesvan::service {
namespace {

// Extra trailing slashes on the base merge with the path's leading slash, the base's letter case
// and the path's space are kept, and even an empty query or fragment marker refuses the base.
TEST(ApiEndpoint, JoinsOrRefuses) {
    const std::string not_url = "API must be an http:// or https:// URL";
    const std::string not_base = "API URL must be an http(s) base URL without query or fragment";
    struct Case {
        const char* base;
        const char* path;
        std::string expected;
    } cases[] = {
        {"https://api.example///", "/host/machines/m", "https://api.example/host/machines/m"},
        {"HTTPS://Api.Example/v1/", "/x", "HTTPS://Api.Example/v1/x"},
        {"http://127.0.0.1:8080", "/sessions/s 1/end", "http://127.0.0.1:8080/sessions/s 1/end"},
        {"https://api.example/?", "/x", not_base},
        {"https://api.example/#", "/x", not_base},
        {"https://api.example/?a=1", "/x", not_base},
        {"ftp://api.example", "/x", not_base},
        // URLs of other schemes, including those without an authority, are URLs but not API bases.
        {"mailto:x", "/x", not_base},
        {"javascript:alert(1)", "/x", not_base},
        {"urn:isbn:0451450523", "/x", not_base},
        {"http://", "/x", not_url},
        {"http://h:99999", "/x", not_url},
        {"api.example", "/x", not_url},
        {"", "/x", not_url},
    };
    for (const auto& c : cases) {
        auto r = api_endpoint(c.base, c.path);
        EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.base;
    }
    auto no_scheme = api_endpoint("api.example", "/x");
    ASSERT_FALSE(no_scheme);
    // Text that does not parse as a URL carries the parser's error as its one cause, while a
    // parsed URL of the wrong scheme is refused with no cause.
    EXPECT_EQ(no_scheme.error().causes().size(), 1u) << "the parser's error is the cause";
    EXPECT_TRUE(api_endpoint("ftp://x", "/").error().causes().empty());
    EXPECT_TRUE(api_endpoint("mailto:x", "/").error().causes().empty());
}

// Codes without a registered phrase, including 420, 444 and 499 inside the client error range, get
// the placeholder text.
TEST(HttpStatus, ReasonPhrases) {
    const std::pair<long, std::string_view> cases[] = {
        {404, "Not Found"},
        {429, "Too Many Requests"},
        {451, "Unavailable For Legal Reasons"},
        {511, "Network Authentication Required"},
        {418, "I'm a teapot"},
        {444, "<unknown status code>"},
        {499, "<unknown status code>"},
        {599, "<unknown status code>"},
        {420, "<unknown status code>"},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

// Tab and bytes from 0x80 up pass, while newline, DEL and an embedded NUL are refused; the length
// argument keeps the NUL that a plain literal would cut off.
TEST(HeaderValue, RefusesControlCharactersButTab) {
    EXPECT_TRUE(is_valid_header_value("Bearer a\tb\xc3\xa9"));
    for (const std::string& bad : {std::string("Bearer a\nb"), std::string("Bearer \x7f"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(is_valid_header_value(bad)) << bad;
    }
}

}  // namespace
}  // namespace tesvan::service
