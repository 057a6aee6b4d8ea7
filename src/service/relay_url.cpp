#include "service/relay_url.h"

#include "service/websocket_url.h"

namespace tesvan::service {

Result<std::string> relay_url(std::string_view api_url, std::string_view session_id) {
    std::string base(api_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += "/ws/relay/host";
    return websocket_url(base, "sessionId", session_id, "Invalid relay URL");
}

}  // namespace tesvan::service
