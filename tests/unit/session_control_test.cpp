/*
 * Tests the signalling session handlers: handle_envelope for messages from the service,
 * end_session, and handle_session_event for events raised by a session's media. A SessionContext
 * is built over FakeServices, whose launch, WebRTC, relay and game fakes append to one shared Log.
 * The order of entries there shows when things were started, closed, aborted or destroyed.
 * Outgoing envelopes and session events go into queues that the test drains and serialises. Each
 * call runs its coroutine on a fresh io_context until it ends, so every handler has finished
 * before the test checks what it did.
 */
#include "signalling/session_control.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tesvan::signalling {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// What the fakes were asked to do, in order.
using Log = std::vector<std::string>;

class FakeGame final : public LaunchedGame {
public:
    explicit FakeGame(Log& log) : log_(log) {}
    // Logging in the destructor shows in the Log when the session let go of the game.
    ~FakeGame() override { log_.push_back("game stopped"); }
    bool still_running() override { return true; }
    // The test reads these values back from the MediaStart handed to start_rtc.
    std::uint32_t window_owner_pid() const override { return 4242; }
    std::uintptr_t window_handle() const override { return 0x1234; }

private:
    Log& log_;
};

class FakeRtc final : public RtcSession {
public:
    explicit FakeRtc(Log& log) : log_(log) {}
    asio::awaitable<Result<>> add_remote_candidate(json candidate) override {
        // The candidate is logged as its JSON dump, so a string appears quoted and a number bare.
        log_.push_back("candidate " + candidate.dump());
        // Only the JSON string "bad" fails.
        if (candidate == "bad") co_return fail("bad candidate");
        co_return Result<>{};
    }
    asio::awaitable<void> close() override {
        log_.push_back("rtc closed");
        co_return;
    }

private:
    Log& log_;
};

class FakeRelay final : public RelayTask {
public:
    explicit FakeRelay(Log& log) : log_(log) {}
    void abort() override { log_.push_back("relay aborted"); }

private:
    Log& log_;
};

class FakeServices final : public SessionServices {
public:
    Log log;
    bool launch_fails = false;
    int rtc_failures_left = 0;
    std::string rtc_failure = "offer refused";
    std::optional<MediaStart> last_media;
    std::vector<IceServer> last_ice;

    Result<std::unique_ptr<LaunchedGame>> launch(const config::Installation& installation, const std::string& id,
                                                 bool personal) override {
        // fmt prints the bool as true or false.
        log.push_back(fmt::format("launch {} {} {}", installation.title, id, personal));
        // The nested error appears as "Could not start: no such file" in the logged launch
        // failure.
        if (launch_fails) return fail("Could not start", Error("no such file"));
        return std::make_unique<FakeGame>(log);
    }
    asio::awaitable<Result<RtcStarted>> start_rtc(std::string sdp, std::vector<IceServer> ice,
                                                  MediaStart media) override {
        log.push_back("rtc " + sdp);
        last_media = media;
        last_ice = ice;
        // Fails as many times as rtc_failures_left says, then succeeds with a FakeRtc and the
        // answer "answer-sdp".
        if (rtc_failures_left > 0) {
            --rtc_failures_left;
            co_return fail(rtc_failure);
        }
        co_return RtcStarted{std::make_unique<FakeRtc>(log), "answer-sdp"};
    }
    std::unique_ptr<RelayTask> start_relay(const config::HostConfig&, MediaStart media) override {
        log.push_back("relay started");
        last_media = media;
        return std::make_unique<FakeRelay>(log);
    }
};

class SessionControl : public ::testing::Test {
protected:
    // `*client` requires http_client() to have succeeded. ctx is declared after every member it
    // uses, since members are built in declaration order.
    SessionControl() : ctx{*client, config, services, pool.get_executor(), outgoing.sender(), events.sender(), {}} {}

    // Feeds the envelopes one after another, as the connection does.
    void feed(std::vector<Envelope> envelopes) {
        asio::io_context io;
        // The lambda captures by reference; run() returns only once the coroutine has finished, so
        // the references stay valid.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (auto& e : envelopes) co_await handle_envelope(ctx, std::move(e));
            },
            asio::detached);
        io.run();
    }
    void end(std::string_view reason) {
        asio::io_context io;
        asio::co_spawn(io, end_session(ctx, reason), asio::detached);
        io.run();
    }
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        while (auto e = outgoing.try_pop()) out.push_back(write_envelope(*e));
        return out;
    }
    static Envelope start(const char* id, json payload) { return Envelope{"session_start", id, std::move(payload)}; }
    static Envelope message(const char* type, const char* id, json payload = nullptr) {
        // A null id gives an envelope without a session id.
        return Envelope{type, id ? std::optional<std::string>(id) : std::nullopt, std::move(payload)};
    }
    void start_game() {
        feed({start("s1", {{"installationId", "inst-1"},
                           {"personalOnly", true},
                           {"iceServers", json::parse(R"([{"urls":["stun:x"]}])")}})});
        ASSERT_TRUE(ctx.session);
        // Stores the launch messages so later sent() calls return only what follows.
        outgoing_log = sent();
    }

    asio::thread_pool pool{1};
    // The end report goes to a closed loopback port; its failure is ignored.
    Result<service::HttpClient> client = service::http_client();
    // An installation "inst-1" titled "Game"; the other fields are unused here.
    config::HostConfig config{
        "http://127.0.0.1:1", "m", "t", {{"inst-1", config::Installation{"/g.exe", "Game", {}, {}}}}};
    FakeServices services;
    Queue<Envelope> outgoing;
    Queue<SessionEvent> events;
    SessionContext ctx;
    std::vector<std::string> outgoing_log;
};

TEST_F(SessionControl, LaunchRecordsTheSession) {
    ::testing::internal::CaptureStdout();
    start_game();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Game Game started for session s1\n");
    EXPECT_EQ(outgoing_log,
              (std::vector<std::string>{R"({"type":"status","sessionId":"s1","payload":{"status":"host_connected"}})",
                                        R"({"type":"status","sessionId":"s1","payload":{"status":"game_launched"}})"}));
    EXPECT_EQ(services.log, (Log{"launch Game s1 true"}));
    // The URL list is parsed; the other two fields are left empty.
    EXPECT_EQ(ctx.session->ice_servers, (std::vector<IceServer>{{{"stun:x"}, "", ""}}));

    // Another start while one is active is refused for the new id only.
    feed({start("s2", {{"installationId", "inst-1"}}), start("s1", {{"installationId", "inst-1"}})});
    EXPECT_EQ(sent(),
              (std::vector<std::string>{R"({"type":"stop","sessionId":"s2","payload":{"reason":"host_fault"}})",
                                        R"({"type":"stop","sessionId":"s1","payload":{"reason":"host_fault"}})"}));
    EXPECT_EQ(ctx.session->id, "s1");
}

TEST_F(SessionControl, FailedLaunchLeavesNoSession) {
    services.launch_fails = true;
    ::testing::internal::CaptureStderr();
    // A non-bool personalOnly is read as false, as the logged launch shows.
    feed({start("s1", {{"installationId", "inst-1"}, {"personalOnly", "yes"}})});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Game launch failed: Could not start: no such file\n");
    EXPECT_FALSE(ctx.session);
    EXPECT_EQ(services.log, (Log{"launch Game s1 false"}));
    EXPECT_EQ(sent(),
              (std::vector<std::string>{R"({"type":"status","sessionId":"s1","payload":{"status":"host_connected"}})",
                                        R"({"type":"stop","sessionId":"s1","payload":{"reason":"host_fault"}})"}));
}

TEST_F(SessionControl, OfferAppliesQueuedCandidatesAfterTheAnswer) {
    start_game();
    std::vector<Envelope> messages;
    // 70 candidates arrive before any offer. Only 64 are kept, the "bad" one among them at index
    // 3.
    for (int i = 0; i < 70; ++i) messages.push_back(message("ice", "s1", i == 3 ? json("bad") : json(i)));
    // The offers with a non-text sdp or another session's id are ignored. Only "v=0" starts
    // WebRTC; "again" then finds it running, and the late candidate goes straight to it.
    messages.push_back(message("offer", "s1", {{"sdp", 5}}));  // not a text: ignored
    messages.push_back(message("offer", "s2", {{"sdp", "other"}}));
    messages.push_back(message("offer", "s1", {{"sdp", "v=0"}}));
    messages.push_back(message("offer", "s1", {{"sdp", "again"}}));
    messages.push_back(message("ice", "s1", "late"));
    feed(std::move(messages));

    // The launch, one rtc start, 64 queued candidates (0 to 63) and the late one.
    ASSERT_EQ(services.log.size(), 2u + 64u + 1u);
    EXPECT_EQ(services.log[1], "rtc v=0");
    EXPECT_EQ(services.log[2], "candidate 0");
    EXPECT_EQ(services.log[65], "candidate 63");
    EXPECT_EQ(services.log[66], "candidate \"late\"");
    EXPECT_EQ(services.last_media->game_pid, 4242u);
    EXPECT_EQ(services.last_media->window, 0x1234u);
    EXPECT_EQ(services.last_ice.size(), 1u);
    EXPECT_EQ(sent(),
              (std::vector<std::string>{R"({"type":"answer","sessionId":"s1","payload":{"sdp":"answer-sdp"}})"}));
    // The queue is emptied once the candidates are applied after the answer.
    EXPECT_TRUE(ctx.session->queued_candidates.empty());
}

TEST_F(SessionControl, FailedOfferKeepsTheQueueForTheNextOne) {
    start_game();
    services.rtc_failures_left = 1;
    ::testing::internal::CaptureStderr();
    // The candidate is queued before the offer. The failed offer leaves it queued, and it is
    // applied after the second offer succeeds.
    feed({message("ice", "s1", 1), message("offer", "s1", {{"sdp", "a"}})});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WebRTC/capture setup failed: offer refused\n");
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          R"({"type":"transport_failed","sessionId":"s1","payload":{"reason":"rtc_setup_failed"}})"}));
    feed({message("offer", "s1", {{"sdp", "b"}})});
    EXPECT_EQ(services.log, (Log{"launch Game s1 true", "rtc a", "rtc b", "candidate 1"}));

    ::testing::internal::CaptureStderr();
    feed({message("ice", "s1", "bad")});
    // A rejected candidate is only logged with the session id; the session goes on.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WebRTC s1: remote ICE rejected: bad candidate\n");
}

TEST_F(SessionControl, RelayReplacesTheWebRtcSession) {
    start_game();
    // relay_start with another id or none is ignored. The first for s1 closes WebRTC and starts
    // the relay, and the second is ignored. The later offer starts nothing, and the candidate is
    // queued.
    feed({message("offer", "s1", {{"sdp", "v=0"}}), message("relay_start", "s2"), message("relay_start", nullptr),
          message("relay_start", "s1"), message("relay_start", "s1"), message("offer", "s1", {{"sdp", "x"}}),
          message("ice", "s1", 7)});
    EXPECT_EQ(services.log, (Log{"launch Game s1 true", "rtc v=0", "rtc closed", "relay started"}));
    EXPECT_FALSE(ctx.session->rtc);
    EXPECT_EQ(ctx.session->queued_candidates.size(), 1u);

    ::testing::internal::CaptureStdout();
    // A stop for another id is ignored; the stop for s1 ends the session as completed.
    feed({message("stop", "other"), message("stop", "s1")});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Session s1 ended (completed)\n");
    EXPECT_EQ(services.log,
              (Log{"launch Game s1 true", "rtc v=0", "rtc closed", "relay started", "relay aborted", "game stopped"}));
    EXPECT_EQ(sent().back(), R"({"type":"stop","sessionId":"s1","payload":{"reason":"completed"}})");
    EXPECT_FALSE(ctx.session);
}

TEST_F(SessionControl, EndingStopsMediaBeforeTheGame) {
    start_game();
    feed({message("offer", "s1", {{"sdp", "v=0"}})});
    sent();
    end("host_fault");
    // WebRTC is closed before the game stops.
    EXPECT_EQ(services.log, (Log{"launch Game s1 true", "rtc v=0", "rtc closed", "game stopped"}));
    EXPECT_EQ(sent(),
              (std::vector<std::string>{R"({"type":"stop","sessionId":"s1","payload":{"reason":"host_fault"}})"}));
    // Nothing active: nothing sent, reported or printed.
    ::testing::internal::CaptureStdout();
    end("completed");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(sent().empty());
}

TEST_F(SessionControl, StopHostingEndsTheSessionThenQueuesItself) {
    start_game();
    // The stop_hosting event is queued with no session id only after the session has ended with
    // host_stop.
    feed({message("stop_hosting", nullptr)});
    EXPECT_FALSE(ctx.session);
    EXPECT_EQ(sent(),
              (std::vector<std::string>{R"({"type":"stop","sessionId":"s1","payload":{"reason":"host_stop"}})"}));
    auto queued = events.try_pop();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->session_id, std::nullopt);
    EXPECT_EQ(queued->text, "stop_hosting");
}

TEST_F(SessionControl, EndReasonsCarryTheirSessionAndThoseOfAnotherAreDropped) {
    start_game();
    feed({message("offer", "s1", {{"sdp", "v=0"}})});
    // What the session's callbacks send is tagged with its id.
    services.last_media->events.send("completed");
    services.last_media->events.send("completed");
    auto first = events.try_pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->session_id, "s1");
    EXPECT_EQ(first->text, "completed");
    auto take = [&](SessionEvent event) {
        // Starts true so that a handler which did not finish would show as a stop.
        bool stop_serving = true;
        asio::io_context io;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { stop_serving = co_await handle_session_event(ctx, std::move(event)); },
            asio::detached);
        io.run();
        return stop_serving;
    };
    ::testing::internal::CaptureStdout();
    // The event for the active session ends it without stopping hosting.
    EXPECT_FALSE(take(std::move(*first)));
    EXPECT_FALSE(ctx.session);

    // The second "completed" of s1 is still queued when the next session starts: it is dropped.
    feed({start("s2", {{"installationId", "inst-1"}})});
    ASSERT_TRUE(ctx.session);
    // The leftover s1 event and an untagged "completed" are both dropped; s2 stays.
    EXPECT_FALSE(take(std::move(*events.try_pop())));
    EXPECT_FALSE(take(SessionEvent{std::nullopt, "completed"}));
    EXPECT_EQ(ctx.session->id, "s2");
    EXPECT_FALSE(take(SessionEvent{"s2", "host_fault"}));
    EXPECT_FALSE(ctx.session);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Session s1 ended (completed)\nGame Game started for session s2\nSession s2 ended (host_fault)\n");

    feed({start("s3", {{"installationId", "inst-1"}})});
    // An untagged stop_hosting ends the active session and asks to stop serving.
    EXPECT_TRUE(take(SessionEvent{std::nullopt, "stop_hosting"}));
    EXPECT_FALSE(ctx.session);
}

TEST_F(SessionControl, RefusedStarts) {
    ::testing::internal::CaptureStderr();
    // A start without id gets no reply. A non-text installationId, a payload that is not an object
    // and an unknown installation each get a host_fault stop, but only the unknown one is printed.
    // Nothing is launched.
    feed({message("session_start", nullptr, {{"installationId", "inst-1"}}), start("a", {{"installationId", 5}}),
          start("b", json::array()), start("c", {{"installationId", "nope"}})});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Rejecting unknown installation nope\n");
    EXPECT_EQ(sent(),
              (std::vector<std::string>{R"({"type":"stop","sessionId":"a","payload":{"reason":"host_fault"}})",
                                        R"({"type":"stop","sessionId":"b","payload":{"reason":"host_fault"}})",
                                        R"({"type":"stop","sessionId":"c","payload":{"reason":"host_fault"}})"}));
    EXPECT_TRUE(services.log.empty());
}

TEST_F(SessionControl, ServiceTextsCannotForgeConsoleLines) {
    config.installations.emplace("inst-2", config::Installation{"/h.exe", "Title\r\x1b[2K", {}, {}});
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    feed({start("c", {{"installationId", "x\nRejecting unknown installation y\x1b]0;t\x07"}}),
          start("s\n2", {{"installationId", "inst-2"}})});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Rejecting unknown installation x\\nRejecting unknown installation y\\u{1b}]0;t\\u{7}\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Game Title\\r\\u{1b}[2K started for session s\\n2\n");

    // The set-up's error quotes an ICE URL of the service, which must be escaped too.
    services.rtc_failure = "Unsupported ICE server URL stun:x\nWebRTC s1: answer created (9 bytes)";
    services.rtc_failures_left = 1;
    ::testing::internal::CaptureStderr();
    // The offer uses the escaped id of the session started above, and the setup error text is
    // escaped too.
    feed({message("offer", "s\n2", {{"sdp", "v=0"}})});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "WebRTC/capture setup failed: Unsupported ICE server URL stun:x\\nWebRTC s1: answer created (9 bytes)\n");
}

}  // namespace
}  // namespace tesvan::signalling
