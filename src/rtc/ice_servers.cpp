#include "rtc/ice_servers.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/ascii.h"
#include "core/form_encoding.h"
#include "runtime/waker.h"

namespace tesvan::rtc {
namespace {

namespace asio = boost::asio;

struct IceUrl {
    std::string scheme;  // "stun", "turn" or "turns"
    std::string host;
    unsigned port = 0;
    std::string query;  // "transport=udp", or empty
};

// Accepts scheme:[//]host[:port][?query], with stuns folded into stun. Bracketed hosts keep their
// inner text. Otherwise the last colon splits off the port, so turn:h:3479?transport=tcp gives
// host h, port 3479 and query transport=tcp.
Result<IceUrl> parse_ice_url(std::string_view url) {
    auto bad = [&] { return fail(fmt::format("Unsupported ICE server URL {}", url)); };
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return bad();
    IceUrl out;
    std::string_view scheme = url.substr(0, colon);
    if (ascii_equal_ignoring_case(scheme, "stun") || ascii_equal_ignoring_case(scheme, "stuns")) {
        out.scheme = "stun";
    } else if (ascii_equal_ignoring_case(scheme, "turn")) {
        out.scheme = "turn";
    } else if (ascii_equal_ignoring_case(scheme, "turns")) {
        out.scheme = "turns";
    } else {
        return bad();
    }
    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        out.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    std::string_view port_text;
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return bad();
        out.host = std::string(rest.substr(1, close - 1));
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return bad();
            port_text = after.substr(1);
        }
    } else {
        auto c = rest.rfind(':');
        out.host = std::string(rest.substr(0, c));
        // With no colon, substr(0, npos) keeps the whole rest as the host and port_text stays
        // empty.
        if (c != std::string_view::npos) port_text = rest.substr(c + 1);
    }
    // An empty host, as in stun::3478 or turn:[], fails here, as does a host holding whitespace, a
    // slash or an @.
    if (out.host.empty() || out.host.find_first_of(" \t\r\n/@") != std::string::npos) return bad();
    if (port_text.empty()) {
        out.port = out.scheme == "turns" ? 5349 : 3478;
    } else {
        // Five digits keep the sum well inside unsigned; 99999 passes the loop and is then
        // rejected as above 65535.
        if (port_text.size() > 5) return bad();
        unsigned port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return bad();
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return bad();
        out.port = port;
    }
    if (!out.query.empty() && out.query != "transport=udp" && out.query != "transport=tcp") return bad();
    return out;
}

// IPv6 addresses hold colons and get brackets: ::1 with 3478 gives [::1]:3478, while h gives
// h:3478.
std::string host_port(const std::string& address, unsigned port) {
    return address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                  : fmt::format("{}:{}", address, port);
}

}  // namespace

// A literal address is returned unchanged. Otherwise the call blocks on a synchronous lookup and
// returns the first IPv4 answer, falling back to the first IPv6 one.
Result<std::string> resolve_host(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    if (!ec) return host;
    asio::io_context io;
    asio::ip::udp::resolver resolver(io);
    auto results = resolver.resolve(host, "", ec);
    if (ec) return fail(fmt::format("Could not resolve {}", host), Error(ec.message()));
    std::optional<std::string> v6;
    for (const auto& entry : results) {
        auto address = entry.endpoint().address();
        if (address.is_v4()) return address.to_string();
        if (!v6) v6 = address.to_string();
    }
    if (v6) return *v6;
    return fail(fmt::format("Could not resolve {}", host), Error("no address"));
}

// Only names that parse and are not literal addresses are gathered, each once, in first-seen
// order; unparsable URLs are reported later by webrtcbin_ice_settings.
std::vector<std::string> ice_server_host_names(const std::vector<signalling::IceServer>& servers) {
    std::vector<std::string> hosts;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            auto parsed = parse_ice_url(url);
            if (!parsed) continue;
            boost::system::error_code ec;
            asio::ip::make_address(parsed->host, ec);
            if (!ec) continue;
            if (std::find(hosts.begin(), hosts.end(), parsed->host) == hosts.end()) hosts.push_back(parsed->host);
        }
    }
    return hosts;
}

asio::awaitable<HostResolver> resolve_hosts(std::vector<std::string> hosts, HostResolver resolve,
                                            std::chrono::milliseconds limit) {
    // Shared with the resolving threads, which may outlive the wait.
    struct Lookups {
        std::mutex mutex;
        std::map<std::string, Result<std::string>> done;
        std::function<void()> wake;
    };
    auto lookups = std::make_shared<Lookups>();
    auto waker = runtime::Waker::create(co_await asio::this_coro::executor);
    lookups->wake = waker->notifier();
    for (const auto& host : hosts) {
        // The wake is copied under the lock and called outside it; once the wait has cleared wake,
        // later answers are only stored.
        auto record = [lookups, host](Result<std::string> result) {
            std::function<void()> wake;
            {
                std::lock_guard lock(lookups->mutex);
                lookups->done.emplace(host, std::move(result));
                wake = lookups->wake;
            }
            if (wake) wake();
        };
        try {
            std::thread([resolve, host, record] { record(resolve(host)); }).detach();
        } catch (const std::system_error& e) {
            record(fail(fmt::format("Could not resolve {}", host), Error(e.what())));
        }
    }
    auto deadline = runtime::Waker::Clock::now() + limit;
    while (runtime::Waker::Clock::now() < deadline) {
        {
            std::lock_guard lock(lookups->mutex);
            if (lookups->done.size() == hosts.size()) break;
        }
        co_await waker->wait_until(deadline);
    }
    std::map<std::string, Result<std::string>> results;
    {
        // A thread that answers later must not touch the executor, which may be gone by then.
        std::lock_guard lock(lookups->mutex);
        lookups->wake = nullptr;
        results = lookups->done;
    }
    auto seconds = std::chrono::duration<double>(limit).count();
    // A host with no answer passes through if it is a literal address. Otherwise it fails naming
    // the limit, so 1500 ms reads "no answer within 1.5 s".
    co_return [results = std::move(results), seconds](const std::string& host) -> Result<std::string> {
        if (auto found = results.find(host); found != results.end()) return found->second;
        boost::system::error_code ec;
        asio::ip::make_address(host, ec);
        if (!ec) return host;
        return fail(fmt::format("Could not resolve {}", host), Error(fmt::format("no answer within {} s", seconds)));
    };
}

// An unparsable URL fails everything. Unresolved hosts and STUN URLs after the first kept one are
// only warnings, and a STUN URL that fails to resolve leaves the slot for a later one.
Result<IceSettings> webrtcbin_ice_settings(const std::vector<signalling::IceServer>& servers,
                                           const HostResolver& resolve) {
    IceSettings settings;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            auto parsed = parse_ice_url(url);
            if (!parsed) return fail(std::move(parsed.error()));
            if (parsed->scheme == "stun" && settings.stun_server) {
                settings.warnings.push_back(fmt::format("only one STUN server is used, {} left out", url));
                continue;
            }
            auto address = resolve(parsed->host);
            if (!address) {
                settings.warnings.push_back(fmt::format("ICE server {} left out: {:#}", url, address.error()));
                continue;
            }
            std::string where = host_port(*address, parsed->port);
            if (parsed->scheme == "stun") {
                settings.stun_server = "stun://" + where;
            } else {
                // Percent-encoding keeps an @ or : in the credentials from breaking the
                // user:password@host form.
                std::string turn = fmt::format("{}://{}:{}@{}", parsed->scheme, percent_encode(server.username),
                                               percent_encode(server.credential), where);
                if (!parsed->query.empty()) turn += "?" + parsed->query;
                settings.turn_servers.push_back(std::move(turn));
            }
        }
    }
    return settings;
}

}  // namespace tesvan::rtc
