/*
 * Reads the two flags of a heartbeat answer. A non-object body, or any field that is absent or not
 * a boolean, keeps the struct defaults: signalling connected and session state unknown.
 */
#include "service/heartbeat_reply.h"

namespace tesvan::service {

HeartbeatReply read_heartbeat_reply(const nlohmann::json& body) {
    HeartbeatReply reply;
    if (!body.is_object()) return reply;
    if (auto it = body.find("signalingConnected"); it != body.end() && it->is_boolean()) {
        reply.signaling_connected = it->get<bool>();
    }
    if (auto it = body.find("sessionActive"); it != body.end() && it->is_boolean()) {
        reply.session_active = it->get<bool>();
    }
    return reply;
}

}  // namespace tesvan::service
