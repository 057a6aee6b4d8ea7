/*
 * Exercises the WebRTC peer callbacks without a real peer connection. It covers messages on the
 * input data channel, the channel label check and candidate type parsing. It also covers state
 * names, local candidates and peer state changes turned into envelopes, the console lines those
 * print, and the reading of remote ICE candidates from a signalling payload. The Channel fixture
 * wires an InputChannel to a recording callback and to a SessionEventSender for session s1.
 * Envelopes sent out are read back by draining their queue with try_pop.
 */
#include "rtc/peer_callbacks.h"

#include <gtest/gtest.h>

namespace tesvan::rtc {
namespace {

using nlohmann::json;
using signalling::Envelope;

// Pops until try_pop comes back empty and keeps queue order. It never blocks, so it returns only
// what has already been pushed.
std::vector<Envelope> drain(runtime::Queue<Envelope>& queue) {
    std::vector<Envelope> out;
    while (auto item = queue.try_pop()) out.push_back(std::move(*item));
    return out;
}

// Stands in for the input thread. handed records every event offered to it, and accept is what the
// callback returns, so setting it false acts like a full input queue.
struct Channel {
    runtime::Queue<signalling::SessionEvent> events;
    std::vector<input::InputEvent> handed;
    bool accept = true;
    // The lambda captures this, so a Channel must stay where it was built; a copy would keep
    // writing into the original's handed and accept.
    InputChannel channel{[this](input::InputEvent event) {
                             handed.push_back(std::move(event));
                             return accept;
                         },
                         signalling::SessionEventSender(events.sender(), "s1")};

    // Drains the event queue, writing each event as its session id, a space and its text, for
    // example "s1 completed".
    std::vector<std::string> reasons() {
        std::vector<std::string> out;
        while (auto item = events.try_pop()) out.push_back(*item->session_id + " " + item->text);
        return out;
    }
};

// A too-long input would be cut short by resize, but each call here grows the text, for example
// the key message to exactly 2048 or 2049 bytes.
std::string padded(std::string json_text, std::size_t size) {
    // Trailing white space keeps the JSON valid at any length.
    json_text.resize(size, ' ');
    return json_text;
}

TEST(InputMessage, SizeLimitAppliesToTextAndBinaryAlike) {
    Channel c;
    const std::string key = R"({"type":"key","code":"KeyA","down":true})";
    on_input_message(c.channel, padded(key, 2048));
    ASSERT_EQ(c.handed.size(), 1u);
    EXPECT_EQ(std::get<input::Key>(c.handed[0]).code, "KeyA");
    // 2048 bytes is accepted and 2049 is dropped. The limit holds for stop too, even though stop
    // is otherwise handled without the input thread. A message dropped for size raises no session
    // event.
    on_input_message(c.channel, padded(key, 2049));
    on_input_message(c.channel, padded(R"({"type":"stop"})", 2049));
    EXPECT_EQ(c.handed.size(), 1u);
    EXPECT_TRUE(c.reasons().empty());
}

TEST(InputMessage, StopBecomesCompletedEveryTimeAndNeverReachesTheInputThread) {
    Channel c;
    // Each stop raises its own completed event, with no deduplication, and none is offered to the
    // input callback.
    on_input_message(c.channel, R"({"type":"stop"})");
    on_input_message(c.channel, R"({"type":"stop"})");
    EXPECT_EQ(c.reasons(), (std::vector<std::string>{"s1 completed", "s1 completed"}));
    EXPECT_TRUE(c.handed.empty());
}

TEST(InputMessage, UnreadableMessagesAndAFullQueueAreDroppedQuietly) {
    Channel c;
    c.accept = false;
    // All are dropped before the input callback: an empty string, truncated JSON, a JSON null, an
    // unknown type, bytes that are not valid UTF-8, and a key message without its fields.
    for (std::string_view junk : {"", "{", "null", R"({"type":"warp"})", "\xff\xfe", R"({"type":"key"})"})
        on_input_message(c.channel, junk);
    EXPECT_TRUE(c.handed.empty());
    on_input_message(c.channel, R"({"type":"mouse","dx":1,"dy":2,"buttons":1})");
    EXPECT_EQ(c.handed.size(), 1u);  // handed over, refused by the full queue, nothing else happens
    // Once the event queue is closed, sending the completed event for the next stop fails, and
    // on_input_message must carry on without it.
    c.events.close();
    on_input_message(c.channel, R"({"type":"stop"})");  // closed event queue: dropped
    EXPECT_TRUE(c.reasons().empty());
}

TEST(InputChannelLabel, OnlyTheExactLabel) {
    EXPECT_TRUE(is_input_channel("input"));
    // Matching is exact and case-sensitive, with no trimming of spaces.
    for (std::string_view other : {"Input", "input ", " input", "inputs", "", "INPUT"})
        EXPECT_FALSE(is_input_channel(other)) << other;
}

TEST(CandidateTypeWord, TakesTheTokenAfterTheFirstTyp) {
    struct Case {
        std::string_view text;
        std::string_view word;
    };
    // The result is the token after the first standalone "typ", split on spaces or tabs. "type"
    // does not count, a trailing "typ" with nothing after it gives "unknown", and "typ typ host"
    // gives "typ" because only the first match is used.
    const Case cases[] = {
        {"candidate:1 1 UDP 2122252543 127.0.0.2 41234 typ host", "host"},
        {"candidate:2 1 udp 1686052607 1.2.3.4 5000 typ srflx raddr 10.0.0.1 rport 5000", "srflx"},
        {"candidate:3 1 udp 41885439 5.6.7.8 3478 typ\trelay  raddr 0.0.0.0", "relay"},
        {"candidate:1 1 UDP 2122252543 127.0.0.2 41234 typ", "unknown"},
        {"candidate:1 1 UDP 2122252543 127.0.0.2 41234 type host", "unknown"},
        {"candidate:1 typ typ host", "typ"},
        {"", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(candidate_type_word(c.text), c.word) << c.text;
}

// Checks the first and last enumerators of each enum; Closed is a name in both.
TEST(StateNames, InTheOrderOfTheirNumbering) {
    EXPECT_EQ(state_name(IceState::Unspecified), "Unspecified");
    EXPECT_EQ(state_name(IceState::Completed), "Completed");
    EXPECT_EQ(state_name(IceState::Closed), "Closed");
    EXPECT_EQ(state_name(PeerState::Connecting), "Connecting");
    EXPECT_EQ(state_name(PeerState::Closed), "Closed");
}

TEST(LocalCandidate, SentAsIceWithKeysInByteOrder) {
    runtime::Queue<Envelope> outgoing;
    SessionOutbox outbox{"s1", outgoing.sender()};
    // A nullopt candidate sends nothing.
    on_local_ice_candidate(outbox, std::nullopt);
    EXPECT_TRUE(drain(outgoing).empty());

    on_local_ice_candidate(outbox, LocalCandidate{"candidate:1 1 UDP 5 127.0.0.2 9 typ host", "", 0});
    // The two differ only in the mid. An empty string is sent as "", and nullopt is sent as JSON
    // null.
    on_local_ice_candidate(outbox, LocalCandidate{"candidate:1 1 UDP 5 127.0.0.2 9 typ host", std::nullopt, 0});
    auto sent = drain(outgoing);
    ASSERT_EQ(sent.size(), 2u);
    // The envelope keys keep a fixed order (type, sessionId, payload), while the keys inside the
    // payload come out sorted by bytes: candidate, sdpMLineIndex, sdpMid.
    EXPECT_EQ(signalling::write_envelope(sent[0]),
              R"({"type":"ice","sessionId":"s1","payload":{"candidate":"candidate:1 1 UDP 5 127.0.0.2 9 typ host",)"
              R"("sdpMLineIndex":0,"sdpMid":""}})");
    EXPECT_TRUE(sent[1].payload["sdpMid"].is_null());
}

TEST(PeerState, ConnectedSendsTwoStatusesFailedSendsTransportFailed) {
    runtime::Queue<Envelope> outgoing;
    SessionOutbox outbox{"s1", outgoing.sender()};
    // Only Connected and Failed produce messages. Each Connected sends player_connected then
    // active, even after a Failed, so earlier states are not remembered.
    for (PeerState quiet : {PeerState::New, PeerState::Connecting, PeerState::Disconnected, PeerState::Closed})
        on_peer_state_change(outbox, quiet);
    EXPECT_TRUE(drain(outgoing).empty());

    on_peer_state_change(outbox, PeerState::Connected);
    on_peer_state_change(outbox, PeerState::Failed);
    on_peer_state_change(outbox, PeerState::Connected);
    std::vector<std::string> written;
    for (const auto& e : drain(outgoing)) written.push_back(signalling::write_envelope(e));
    const std::string connected = R"({"type":"status","sessionId":"s1","payload":{"status":"player_connected"}})";
    const std::string active = R"({"type":"status","sessionId":"s1","payload":{"status":"active"}})";
    const std::string failed = R"({"type":"transport_failed","sessionId":"s1","payload":{"reason":"peer_failed"}})";
    EXPECT_EQ(written, (std::vector<std::string>{connected, active, failed, connected, active}));
}

TEST(ConsoleLines, TheServicesSessionIdAndTheCandidateTypeAreEscaped) {
    runtime::Queue<Envelope> outgoing;
    SessionOutbox outbox{"s\n1\x1b[2K", outgoing.sender()};
    testing::internal::CaptureStderr();
    on_local_ice_candidate(outbox, LocalCandidate{"candidate:1 1 UDP 5 127.0.0.2 9 typ ho\x07st", "", 0});
    on_ice_state_change(outbox.session_id, IceState::Checking);
    on_peer_state_change(outbox, PeerState::Connected);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WebRTC s\\n1\\u{1b}[2K: local ICE candidate ho\\u{7}st\n"
              "WebRTC s\\n1\\u{1b}[2K: ICE state Checking\n"
              "WebRTC s\\n1\\u{1b}[2K: peer state Connected\n");
    // The messages to the service keep the id as it came.
    EXPECT_EQ(drain(outgoing).front().session_id, "s\n1\x1b[2K");
}

TEST(RemoteCandidate, ReadsThePayload) {
    struct Case {
        const char* payload;
        const char* error;  // nullptr: read
        std::optional<std::uint16_t> mline;
        std::optional<std::string> mid;
    };
    // sdpMLineIndex is kept only as a JSON integer; -1, 0.0, 1e2 and the string "0" give nullopt.
    // sdpMid is kept only as a string; 7, null and an array give nullopt. A payload that is not an
    // object, or whose candidate is not a string, fails with "ICE candidate missing".
    const Case cases[] = {
        {R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5 typ host","sdpMid":"0","sdpMLineIndex":1})", nullptr, 1, "0"},
        {R"({"candidate":"c","sdpMLineIndex":65537})", nullptr, 1, std::nullopt},
        {R"({"candidate":"c","sdpMLineIndex":-1,"sdpMid":7})", nullptr, std::nullopt, std::nullopt},
        {R"({"candidate":"c","sdpMLineIndex":0.0,"sdpMid":null})", nullptr, std::nullopt, std::nullopt},
        {R"({"candidate":"c","sdpMLineIndex":"0","sdpMid":["0"]})", nullptr, std::nullopt, std::nullopt},
        {R"({"candidate":"c","sdpMLineIndex":1e2})", nullptr, std::nullopt, std::nullopt},
        {R"({"candidate":"c","sdpMLineIndex":18446744073709551615})", nullptr, 65535, std::nullopt},
        {R"({"candidate":null})", "ICE candidate missing", {}, {}},
        {R"({"candidate":5})", "ICE candidate missing", {}, {}},
        {R"({"sdpMid":"0"})", "ICE candidate missing", {}, {}},
        {R"(["candidate"])", "ICE candidate missing", {}, {}},
        {R"("candidate:1 1 udp 1 127.0.0.1 5 typ host")", "ICE candidate missing", {}, {}},
        {"null", "ICE candidate missing", {}, {}},
    };
    for (const auto& c : cases) {
        auto read = read_remote_candidate(json::parse(c.payload));
        if (c.error) {
            ASSERT_FALSE(read) << c.payload;
            EXPECT_EQ(read.error().chain(), c.error) << c.payload;
            continue;
        }
        ASSERT_TRUE(read) << c.payload;
        EXPECT_EQ(read->sdp_mline_index, c.mline) << c.payload;
        EXPECT_EQ(read->sdp_mid, c.mid) << c.payload;
    }
}

TEST(RemoteCandidate, TextLimitIs8000Bytes) {
    std::string text = "candidate:1 1 udp 1 127.0.0.1 5 typ host";
    // 8000 bytes is accepted and 8001 fails with its own message.
    text.resize(8000, 'x');
    EXPECT_TRUE(read_remote_candidate(json{{"candidate", text}}));
    text += 'x';
    auto read = read_remote_candidate(json{{"candidate", text}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain(), "ICE candidate too large");
}

}  // namespace
}  // namespace tesvan::rtc
