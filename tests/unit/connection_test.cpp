/*
 * Checks how the signalling WebSocket URL is built from the API base and machine id, and which
 * bases are refused.
 */
#include "signalling/connection.h"

#include <gtest/gtest.h>

namespace tesvan::signalling {
namespace {

// http becomes ws and https wss, the host is lowercased, /ws/host follows any base path, and the
// machine id is form-encoded: space to +, while &, /, ~ and non-ASCII bytes are percent-encoded
// and *-._ are kept.
TEST(SignallingUrl, SchemeQueryAndPath) {
    struct Case {
        const char* api;
        const char* machine;
        std::string expected;
    } cases[] = {
        {"https://api.example:8443/api/", "M", "wss://api.example:8443/api/ws/host?machineId=M"},
        {"http://127.0.0.1:9000", "a b&c", "ws://127.0.0.1:9000/ws/host?machineId=a+b%26c"},
        {"HTTPS://Host.Example", "x/\xc3\xa9*-._~", "wss://host.example/ws/host?machineId=x%2F%C3%A9*-._%7E"},
        {"https://api.example?x=1", "M", "API URL must be an http(s) base URL without query or fragment"},
        {"nonsense", "M", "API must be an http:// or https:// URL"},
    };
    for (const auto& c : cases) {
        config::HostConfig config{c.api, c.machine, "t", {}};
        auto url = service::signalling_url(config);
        EXPECT_EQ(url ? *url : url.error().message(), c.expected) << c.api;
    }
}

}  // namespace
}  // namespace tesvan::signalling
