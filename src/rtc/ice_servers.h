#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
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
// The system's resolver; it blocks, for as long as the system's resolver takes.
Result<std::string> resolve_host(const std::string& host);

// How long a session's set-up waits for the ICE servers' host names.
constexpr std::chrono::seconds kIceHostLimit{3};

// The host names of the URLs that read as ICE server URLs, each once; addresses are left out.
std::vector<std::string> ice_server_host_names(const std::vector<signalling::IceServer>& servers);

// Resolves `hosts` with the blocking `resolve`, each on a thread of its own, while the calling task
// waits on its executor for at most `limit` altogether. The returned resolver looks up what was
// resolved; a host that was not resolved in time gives an error (its thread is detached).
boost::asio::awaitable<HostResolver> resolve_hosts(std::vector<std::string> hosts, HostResolver resolve,
                                                   std::chrono::milliseconds limit);

// Every URL of every entry, in order. A URL that does not read as stun:, turn: or turns: fails;
// a STUN URL beyond the first and a host that does not resolve are left out with a warning.
Result<IceSettings> webrtcbin_ice_settings(const std::vector<signalling::IceServer>& servers,
                                           const HostResolver& resolve);

}  // namespace tesvan::rtc
