/*
 * Runs one host signalling connection. It opens the WebSocket and starts a writer task on a strand
 * of the worker executor, which sends the outgoing envelope queue. It then loops on the caller's
 * executor, choosing one of four sources each iteration: Ctrl+C, session events, the heartbeat
 * tick or a received frame. Reads are spawned one at a time and leave their frame in a shared
 * Inbox, and every producer wakes the loop through one Waker. When the loop ends, both queues are
 * closed, the writer gets a short time to flush, and the socket is dropped.
 */
#include "signalling/connection.h"

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/console.h"
#include "platform/console.h"
#include "runtime/ctrl_c.h"
#include "runtime/select.h"
#include "runtime/waker.h"
#include "service/control_api.h"
#include "service/signalling_url.h"
#include "service/websocket.h"

namespace tesvan::signalling {
namespace {

namespace asio = boost::asio;
using runtime::Waker;
using Clock = Waker::Clock;

// Heartbeats run every 5 seconds. Three failures in a row end the session as "host_fault" and the
// connection. Two replies in a row reporting signalling held elsewhere end an idle connection so
// it can reconnect.
constexpr auto kHeartbeatPeriod = std::chrono::seconds(5);
constexpr unsigned kMaxHeartbeatFailures = 3;
constexpr unsigned kLostSignallingThreshold = 2;
// 1 << 20 is 1048576 bytes; a larger message fails the read, and the loop then treats it as a
// non-data frame that ends the connection.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// How long the writer may go on sending what was queued before the connection ended.
constexpr auto kWriterDrainTime = std::chrono::seconds(2);

// The writer task: one text frame per envelope, in queue order; a failed send ends it.
// The caller keeps the socket, the queue and the waker alive until the task completes.
asio::awaitable<void> run_signalling_writer(service::WebSocket& socket, Queue<Envelope>& queue, Waker& waker) {
    while (true) {
        // The queue is emptied before closed() is checked, so envelopes queued before close() are
        // still sent.
        while (auto envelope = queue.try_pop()) {
            if (!co_await socket.write(false, write_envelope(*envelope))) {
                queue.close();
                co_return;
            }
        }
        if (queue.closed()) co_return;
        // Woken by the queue's on_send notifier or by the explicit notify after the queue is
        // closed.
        co_await waker.wait();
    }
}

// What the wait loop has seen arrive, kept on the connection's executor.
struct Inbox {
    // frame holds at most one received frame and reading marks a read in flight, so at most one
    // read runs at a time. writer_done bounds the drain wait at the end.
    std::optional<service::WebSocket::Frame> frame;
    bool reading = false;
    bool writer_done = false;
};

void saturating_increment(unsigned& counter) {
    if (counter < 255) ++counter;
}

struct HeartbeatCounters {
    unsigned failures = 0;        // failed heartbeats in a row
    unsigned signaling_lost = 0;  // replies in a row saying the service holds another socket
};

// One heartbeat and the game-exit check; true when the connection must end as interrupted.
asio::awaitable<bool> heartbeat_tick(SessionContext& ctx, HeartbeatCounters& counters) {
    std::optional<std::string> active = ctx.session ? std::optional(ctx.session->id) : std::nullopt;
    auto reply = service::send_heartbeat(ctx.client, ctx.config, active);
    if (!reply) {
        saturating_increment(counters.failures);
        platform::print_err(
            fmt::format("Heartbeat failed ({}/{}): {:#}", counters.failures, kMaxHeartbeatFailures, reply.error()));
        if (counters.failures >= kMaxHeartbeatFailures) {
            co_await end_session(ctx, "host_fault");
            co_return true;
        }
    } else {
        counters.failures = 0;
        if (reply->session_active == false) co_await end_session(ctx, "completed");
        if (reply->signaling_connected) {
            counters.signaling_lost = 0;
        } else {
            saturating_increment(counters.signaling_lost);
            // Losing signalling reconnects only when no session runs. During a session the count
            // keeps growing, up to 255, so the first tick after the session ends with signalling
            // still lost reconnects.
            if (counters.signaling_lost >= kLostSignallingThreshold && !ctx.session) {
                platform::print_err("Signaling moved to another server instance; reconnecting");
                co_return true;
            }
        }
    }
    // Unless the tick already returned, a game that has exited ends its session as "host_fault".
    if (ctx.session && !ctx.session->game->still_running()) co_await end_session(ctx, "host_fault");
    co_return false;
}

}  // namespace

asio::awaitable<Result<ConnectionEnd>> run_signalling_connection(const service::HttpClient& client,
                                                                 const config::HostConfig& config,
                                                                 SessionServices& services,
                                                                 ConnectionExecutors executors) {
    auto url = service::signalling_url(config);
    if (!url) co_return std::unexpected(std::move(url.error()));
    std::string authorization = "Bearer " + config.token;
    if (!service::is_valid_header_value(authorization)) co_return fail("failed to parse header value");
    service::WebSocket::Headers headers;
    headers.emplace_back(std::string("Authorization"), authorization);
    auto opened = co_await service::WebSocket::open(executors.worker, *url, std::move(headers), kMaxMessageBytes);
    if (!opened) co_return fail("Could not connect host signalling", std::move(opened.error()));
    std::shared_ptr<service::WebSocket> socket = std::move(*opened);

    // The read and writer completion handlers are bound to this executor, so they update the Inbox
    // where the loop reads it.
    auto main = co_await asio::this_coro::executor;
    auto waker = Waker::create(main);
    auto wake = waker->notifier();
    auto inbox = std::make_shared<Inbox>();

    auto outgoing = std::make_shared<Queue<Envelope>>();
    auto writer_strand = asio::make_strand(executors.worker);
    auto writer_waker = Waker::create(writer_strand);
    outgoing->on_send(writer_waker->notifier());
    // The owners live in the named closure, which co_spawn keeps until the writer ends.
    asio::co_spawn(
        writer_strand,
        [socket, outgoing, writer_waker]() -> asio::awaitable<void> {
            co_await run_signalling_writer(*socket, *outgoing, *writer_waker);
        },
        asio::bind_executor(main, [inbox, wake](std::exception_ptr) {
            inbox->writer_done = true;
            wake();
        }));

    Queue<SessionEvent> events;
    events.on_send(wake);

    SessionContext ctx{client, config, services, executors.blocking, outgoing->sender(), events.sender(), std::nullopt};
    HeartbeatCounters counters;
    auto next_tick = Clock::now();

    enum Source { CtrlC, Event, Tick, Frame };
    ConnectionEnd end = ConnectionEnd::Interrupted;
    bool running = true;
    while (running) {
        // A new read starts only after the last frame was consumed and none is pending, so a frame
        // never overwrites an unhandled one.
        if (!inbox->frame && !inbox->reading) {
            inbox->reading = true;
            asio::co_spawn(
                main, socket->read(),
                asio::bind_executor(main, [inbox, wake](std::exception_ptr e, service::WebSocket::Frame frame) {
                    inbox->reading = false;
                    // An exception from read() becomes a Failed frame, which ends the connection
                    // below.
                    inbox->frame = e ? service::WebSocket::Frame{service::WebSocket::Frame::Kind::Failed, "read failed"}
                                     : std::move(frame);
                    wake();
                }));
        }

        std::array<bool, 4> ready{};
        {
            // Ctrl+C is honoured only while a loop iteration waits; a Ctrl+C that arrives after the
            // iteration has chosen another source stays pending for the next iteration.
            runtime::CtrlCListener interrupt(wake);
            while (true) {
                // Readiness is recomputed after every wake, because one wake may stand for several
                // sources; wait_until also returns when the tick is due.
                ready = {interrupt.pressed(), !events.empty(), Clock::now() >= next_tick, inbox->frame.has_value()};
                if (ready[CtrlC] || ready[Event] || ready[Tick] || ready[Frame]) break;
                co_await waker->wait_until(next_tick);
            }
        }

        // Only the chosen source is handled this iteration; the others remain ready for the next
        // one.
        std::size_t source = runtime::pick_ready(ready);

        if (source == CtrlC) {
            runtime::take_ctrl_c();
            co_await end_session(ctx, "host_stop");
            end = ConnectionEnd::StopServing;
            running = false;
        } else if (source == Event) {
            if (co_await handle_session_event(ctx, *events.try_pop())) {
                end = ConnectionEnd::StopServing;
                running = false;
            }
        } else if (source == Tick) {
            // Advancing from the previous deadline rather than from now keeps ticks on schedule;
            // after a stall, missed ticks run back to back until next_tick passes the clock.
            next_tick += kHeartbeatPeriod;
            if (co_await heartbeat_tick(ctx, counters)) running = false;
        } else {
            service::WebSocket::Frame frame = std::move(*inbox->frame);
            inbox->frame.reset();
            // Binary frames are ignored; a Closed or Failed frame ends the session as "host_fault"
            // and the connection as Interrupted.
            if (frame.kind == service::WebSocket::Frame::Kind::Text) {
                auto envelope = parse_envelope(frame.data);
                if (!envelope) {
                    platform::print_err(
                        fmt::format("Invalid signalling message: {}", console_escaped(envelope.error().message())));
                } else {
                    co_await handle_envelope(ctx, std::move(*envelope));
                }
            } else if (frame.kind != service::WebSocket::Frame::Kind::Binary) {
                co_await end_session(ctx, "host_fault");
                running = false;
            }
        }
    }

    // Let the writer send what was queued before the end (such as a session's "stop"), briefly.
    events.close();
    outgoing->close();
    // The notify wakes a writer waiting on an empty queue so that it sees closed() and returns.
    writer_waker->notifier()();
    auto deadline = Clock::now() + kWriterDrainTime;
    while (!inbox->writer_done && Clock::now() < deadline) co_await waker->wait_until(deadline);
    socket->drop();
    co_return end;
}

}  // namespace tesvan::signalling
