#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/host_config.h"
#include "runtime/queues.h"
#include "service/http_client.h"
#include "signalling/envelope.h"
#include "signalling/session_services.h"

namespace tesvan::signalling {

constexpr std::size_t kMaxQueuedCandidates = 64;

struct ActiveSession {
    std::string id;
    std::unique_ptr<LaunchedGame> game;
    std::unique_ptr<RtcSession> rtc;
    std::unique_ptr<RelayTask> relay;
    std::vector<IceServer> ice_servers;
    std::vector<nlohmann::json> queued_candidates;
};

// The part of a connection's state that the session control works on.
struct SessionContext {
    const service::HttpClient& client;
    const config::HostConfig& config;
    SessionServices& services;
    boost::asio::any_io_executor blocking;
    Queue<Envelope>::Sender outgoing;
    Queue<SessionEvent>::Sender events;
    std::optional<ActiveSession> session;
};

boost::asio::awaitable<void> handle_envelope(SessionContext& ctx, Envelope envelope);

// Applies one text taken from the session event queue: an end reason of the active session ends
// it, one of another session is dropped. True for "stop_hosting", after which the connection ends.
boost::asio::awaitable<bool> handle_session_event(SessionContext& ctx, SessionEvent event);

// Ends the active session, if any: stops the game, sends "stop", reports the end.
boost::asio::awaitable<void> end_session(SessionContext& ctx, std::string_view reason);

}  // namespace tesvan::signalling
