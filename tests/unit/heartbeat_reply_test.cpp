/*
 * Checks that read_heartbeat_reply accepts any JSON body: a body that is not an object, or a field
 * of the wrong type or null, leaves signaling_connected true and session_active unset, while a
 * real boolean is taken as it is.
 */
#include "service/heartbeat_reply.h"

#include <gtest/gtest.h>

namespace tesvan::service {
namespace {

TEST(HeartbeatReply, LenientReading) {
    using nlohmann::json;
    struct Case {
        const char* body;
        bool connected;
        std::optional<bool> active;
    } cases[] = {
        {"{}", true, std::nullopt},
        {"null", true, std::nullopt},
        {"[1]", true, std::nullopt},
        {R"({"signalingConnected":false,"sessionActive":true})", false, true},
        {R"({"signalingConnected":"false","sessionActive":0})", true, std::nullopt},
        {R"({"signalingConnected":null,"sessionActive":false})", true, false},
    };
    for (const auto& c : cases) {
        auto reply = read_heartbeat_reply(json::parse(c.body));
        EXPECT_EQ(reply.signaling_connected, c.connected) << c.body;
        EXPECT_EQ(reply.session_active, c.active) << c.body;
    }
}

}  // namespace
}  // namespace tesvan::service
