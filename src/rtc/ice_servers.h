#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "signalling/envelope.h"

namespace tesvan::rtc {

// The ICE servers in the form webrtcbin takes: one STUN server, any number of TURN servers.
struct IceSettings {
    std::optional<std::string> stun_server;  // "stun://host:port"
    std::vector<std::string> turn_servers;   // "turn://user:pass@host:port?transport=udp"
    std::vector<std::string> warnings;       // entries that could not be used, and why
};

// Turns a host name into an address text; an address is returned unchanged.
using HostResolver = std::function<Result<std::string>(const std::string& host)>;
Result<std::string> resolve_host(const std::string& host);

// Every URL of every entry, in order. A URL that does not read as stun:, turn: or turns: fails;
// a STUN URL beyond the first and a host that does not resolve are left out with a warning.
Result<IceSettings> webrtcbin_ice_settings(const std::vector<signalling::IceServer>& servers,
                                           const HostResolver& resolve);

}  // namespace tesvan::rtc
