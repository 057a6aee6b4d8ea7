#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/http_client.h"
#include "config/host_config.h"
#include "signalling/envelope.h"
#include "signalling/queues.h"

namespace tesvan::signalling {

// A launched game as the session sees it; destroying it stops the game.
class LaunchedGame {
public:
    virtual ~LaunchedGame() = default;
    // False once the watched process has exited (or its state cannot be read).
    virtual bool still_running() = 0;
};

// What the session control asks of the game side. The launch blocks (it waits for the
// game's window), so the connection runs it on the pool for blocking work.
class SessionServices {
public:
    virtual ~SessionServices() = default;
    virtual Result<std::unique_ptr<LaunchedGame>> launch(const config::Installation& installation,
                                                         const std::string& session_id, bool personal) = 0;
};

// The services of this build: the game launch is not there yet.
SessionServices& default_session_services();

constexpr std::size_t kMaxQueuedCandidates = 64;

struct ActiveSession {
    std::string id;
    std::unique_ptr<LaunchedGame> game;
    std::vector<IceServer> ice_servers;
    std::vector<nlohmann::json> queued_candidates;
};

// The part of a connection's state that the session control works on.
struct SessionContext {
    const app::HttpClient& client;
    const config::HostConfig& config;
    SessionServices& services;
    boost::asio::any_io_executor blocking;
    Queue<Envelope>::Sender outgoing;
    Queue<std::string>::Sender events;
    std::optional<ActiveSession> session;
};

boost::asio::awaitable<void> handle_envelope(SessionContext& ctx, Envelope envelope);

// Ends the active session, if any: stops the game, sends "stop", reports the end.
boost::asio::awaitable<void> end_session(SessionContext& ctx, std::string_view reason);

}  // namespace tesvan::signalling
