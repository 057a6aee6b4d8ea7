/*
 * Handles signalling envelopes and local session events for the one session a SessionContext may
 * hold. "session_start" launches the game on the blocking executor and records an ActiveSession.
 * After that, "offer" starts WebRTC, "ice" applies or queues remote candidates, "relay_start"
 * replaces WebRTC with a relay, and "stop" or a session event ends the session. end_session does
 * all teardown: it clears ctx.session, stops media and the game, then sends "stop" and reports the
 * end to the service.
 */
#include "signalling/session_control.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/console.h"
#include "platform/console.h"
#include "service/control_api.h"

namespace tesvan::signalling {
namespace {

namespace asio = boost::asio;

// Requires ctx.session to be set; the event sender is tagged with the session id so its events
// reach handle_session_event for this session only.
MediaStart media_for(const SessionContext& ctx) {
    const ActiveSession& session = *ctx.session;
    return MediaStart{session.id, session.game->window_owner_pid(), session.game->window_handle(), ctx.outgoing,
                      SessionEventSender(ctx.events, session.id)};
}

asio::awaitable<void> accept_offer(SessionContext& ctx, const std::string& sdp) {
    ActiveSession& session = *ctx.session;
    MediaStart media = media_for(ctx);
    auto started = co_await ctx.services.start_rtc(sdp, session.ice_servers, std::move(media));
    if (!started) {
        // The error chain can quote the service's ICE URLs, so it is escaped.
        platform::print_err(
            fmt::format("WebRTC/capture setup failed: {}", console_escaped(fmt::format("{:#}", started.error()))));
        ctx.outgoing.send(new_envelope("transport_failed", session.id, {{"reason", "rtc_setup_failed"}}));
        co_return;
    }
    ctx.outgoing.send(new_envelope("answer", session.id, {{"sdp", started->answer_sdp}}));
    // Candidates that came before the session existed, in arrival order; a bad one is dropped.
    std::vector<nlohmann::json> queued = std::move(session.queued_candidates);
    session.queued_candidates.clear();
    for (auto& candidate : queued) (void)co_await started->session->add_remote_candidate(std::move(candidate));
    // rtc is stored only on success; after a failed setup it stays null, so a later "offer" for
    // the same session is accepted again.
    session.rtc = std::move(started->session);
}

asio::awaitable<void> start_relay(SessionContext& ctx) {
    ActiveSession& session = *ctx.session;
    // Any WebRTC session is closed before the relay starts; queued candidates are left unused.
    if (auto rtc = std::move(session.rtc)) co_await rtc->close();
    session.relay = ctx.services.start_relay(ctx.config, media_for(ctx));
}

bool matches(const SessionContext& ctx, const Envelope& envelope) {
    // False when no session runs, the envelope has no id, or the id belongs to another session.
    return ctx.session && envelope.session_id && *envelope.session_id == ctx.session->id;
}

asio::awaitable<void> report_failed_launch(SessionContext& ctx, const std::string& id) {
    // Nothing was stored in ctx.session, so only the stop envelope and the service report announce
    // the failure; the report's result is ignored.
    ctx.outgoing.send(stop_envelope(id, "host_fault"));
    (void)service::report_session_end(ctx.client, ctx.config, id, "host_fault");
    co_return;
}

asio::awaitable<void> start_session(SessionContext& ctx, const std::string& id, const nlohmann::json& payload) {
    // One session at a time: a second start gets "stop" with "host_fault" while the current
    // session continues.
    if (ctx.session) {
        ctx.outgoing.send(stop_envelope(id, "host_fault"));
        co_return;
    }
    auto installation_id = payload.is_object() ? payload.find("installationId") : payload.end();
    if (installation_id == payload.end() || !installation_id->is_string()) {
        ctx.outgoing.send(stop_envelope(id, "host_fault"));
        co_return;
    }
    const std::string& wanted = installation_id->get_ref<const std::string&>();
    auto found = ctx.config.installations.find(wanted);
    if (found == ctx.config.installations.end()) {
        platform::print_err(fmt::format("Rejecting unknown installation {}", console_escaped(wanted)));
        ctx.outgoing.send(stop_envelope(id, "host_fault"));
        co_return;
    }
    const config::Installation& installation = found->second;
    ctx.outgoing.send(status_envelope(id, "host_connected"));
    // installationId was found, so the payload is an object here; personalOnly counts only as a
    // JSON true.
    auto personal_flag = payload.find("personalOnly");
    bool personal = personal_flag != payload.end() && personal_flag->is_boolean() && personal_flag->get<bool>();

    std::optional<Result<std::unique_ptr<LaunchedGame>>> launched;
    std::string task_failure;
    try {
        // A named operation, not a temporary of the co_await expression (see websocket.cpp).
        auto launch = [&services = ctx.services, copy = installation, id,
                       personal]() -> asio::awaitable<Result<std::unique_ptr<LaunchedGame>>> {
            co_return services.launch(copy, id, personal);
        };
        launched = co_await asio::co_spawn(ctx.blocking, std::move(launch), asio::use_awaitable);
    } catch (const std::exception& e) {
        task_failure = e.what();
    } catch (...) {
        task_failure = "task panicked";
    }
    // An exception in the launch task leaves launched empty, and a launch that returned an error
    // holds that error; both are reported alike.
    if (!launched) {
        platform::print_err(fmt::format("Game launch task failed: {}", task_failure));
        co_await report_failed_launch(ctx, id);
        co_return;
    }
    if (!*launched) {
        platform::print_err(fmt::format("Game launch failed: {:#}", launched->error()));
        co_await report_failed_launch(ctx, id);
        co_return;
    }

    std::vector<IceServer> ice_servers;
    if (auto list = payload.find("iceServers"); list != payload.end()) {
        // A missing or unreadable iceServers value gives an empty list rather than failing the
        // start.
        if (auto servers = read_ice_servers(*list)) ice_servers = std::move(*servers);
    }
    platform::print_out(
        fmt::format("Game {} started for session {}", console_escaped(installation.title), console_escaped(id)));
    // The session starts with no WebRTC, no relay and an empty candidate queue.
    ctx.session = ActiveSession{id, std::move(**launched), nullptr, nullptr, std::move(ice_servers), {}};
    ctx.outgoing.send(status_envelope(id, "game_launched"));
}

}  // namespace

asio::awaitable<void> handle_envelope(SessionContext& ctx, Envelope envelope) {
    const std::string& type = envelope.type;
    if (type == "session_start") {
        if (!envelope.session_id) co_return;
        co_await start_session(ctx, *envelope.session_id, envelope.payload);
    } else if (type == "offer") {
        // An offer is accepted only while neither WebRTC nor a relay runs for the matching
        // session.
        if (!matches(ctx, envelope) || ctx.session->rtc || ctx.session->relay) co_return;
        auto sdp = envelope.payload.is_object() ? envelope.payload.find("sdp") : envelope.payload.end();
        if (sdp == envelope.payload.end() || !sdp->is_string()) co_return;
        co_await accept_offer(ctx, sdp->get<std::string>());
    } else if (type == "ice") {
        if (!matches(ctx, envelope)) co_return;
        if (ctx.session->rtc) {
            auto added = co_await ctx.session->rtc->add_remote_candidate(std::move(envelope.payload));
            if (!added)
                platform::print_err(fmt::format("WebRTC {}: remote ICE rejected: {}", console_escaped(ctx.session->id),
                                                console_escaped(fmt::format("{:#}", added.error()))));
        } else if (ctx.session->queued_candidates.size() < kMaxQueuedCandidates) {
            // Without a WebRTC session the candidate waits, up to a limit; while a relay runs
            // it is never applied.
            ctx.session->queued_candidates.push_back(std::move(envelope.payload));
        }
    } else if (type == "relay_start") {
        // relay_start closes any running WebRTC first; a second relay_start is ignored.
        if (matches(ctx, envelope) && !ctx.session->relay) co_await start_relay(ctx);
    } else if (type == "stop") {
        if (matches(ctx, envelope)) co_await end_session(ctx, "completed");
    } else if (type == "stop_hosting") {
        co_await end_session(ctx, "host_stop");
        // handle_session_event later sees this id-less event, finds no session to end, and returns
        // true so the connection stops serving.
        ctx.events.send(SessionEvent{std::nullopt, "stop_hosting"});
    }
}

asio::awaitable<bool> handle_session_event(SessionContext& ctx, SessionEvent event) {
    if (!event.session_id) {
        if (event.text != "stop_hosting") co_return false;
        co_await end_session(ctx, "host_stop");
        co_return true;
    }
    // An event for a session that has already ended is ignored, so a late event cannot end a newer
    // session.
    if (ctx.session && ctx.session->id == *event.session_id) co_await end_session(ctx, event.text);
    co_return false;
}

asio::awaitable<void> end_session(SessionContext& ctx, std::string_view reason) {
    if (!ctx.session) co_return;
    // Clearing ctx.session first makes any further end_session call return at once.
    ActiveSession session = std::move(*ctx.session);
    ctx.session.reset();
    if (session.relay) session.relay->abort();
    if (session.rtc) co_await session.rtc->close();
    session.game.reset();  // stops the game
    ctx.outgoing.send(stop_envelope(session.id, reason));
    (void)service::report_session_end(ctx.client, ctx.config, session.id, std::string(reason));
    platform::print_out(fmt::format("Session {} ended ({})", console_escaped(session.id), reason));
}

}  // namespace tesvan::signalling
