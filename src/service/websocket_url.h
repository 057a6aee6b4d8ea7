#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tesvan::service {

// The WebSocket address of `url`: "wss" for "https" and "ws" for any other scheme, the host in
// lower case, and `name`=`value` (form-encoded) added to its query. A text that does not parse
// fails with the parser's error; a URL whose scheme cannot change (one without a host, such as
// "mailto:") fails with `refused`.
Result<std::string> websocket_url(const std::string& url, std::string_view name, std::string_view value,
                                  std::string_view refused);

}  // namespace tesvan::service
