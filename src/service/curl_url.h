#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace tesvan::service {

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A URL handle of curl's URL API, empty when curl has no memory for one.
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of `url`; none where it has none.
std::optional<std::string> url_part(const CurlUrl& url, CURLUPart which, unsigned flags = 0);

// The host of `url` in lower case: host names compare without case.
std::optional<std::string> lowered_host(const CurlUrl& url);

}  // namespace tesvan::service
