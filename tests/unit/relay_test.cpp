/*
 * Covers the HTTPS relay. It captures the game window with FFmpeg as fragmented MP4 on the child's
 * stdout, sends each chunk as a binary WebSocket frame, and reads input messages back over the
 * same socket. spawn_relay runs on a two-thread pool against a FakeEnvironment, whose socket,
 * capture child and input target all report to one shared Probe. The test thread sets up the
 * Probe, then polls it under its mutex. Results come back through the outgoing status queue, the
 * session event queue (completed or host_fault) and text captured from stderr.
 */
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "relay/capture_command.h"
#include "relay/input_frame.h"
#include "service/relay_url.h"

namespace tesvan::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using service::WebSocket;
using signalling::Envelope;
using Frame = service::WebSocket::Frame;

// Polls `done` for up to 5 s.
template <class Pred>
bool eventually(Pred done) {
    // That is 5000 polls one millisecond apart. The last check after the loop catches a state
    // reached during the final sleep.
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// Waits 1 ms on the coroutine's own executor, so the fakes' polling loops yield instead of
// spinning.
asio::awaitable<void> pause() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
}

// Everything the fakes saw, shared with the test's thread.
struct Probe {
    // Guards every field below, because the fakes run on pool threads while the test thread reads
    // and writes the same fields.
    std::mutex mutex;
    // FakeChild::read waits on this. push_chunk and kill_and_wait notify it, and the other wake
    // conditions are set before the relay starts, so the first check of the predicate already sees
    // them.
    std::condition_variable changed;
    // socket
    std::string url;
    service::WebSocket::Headers headers;
    bool connect_hangs = false;
    std::optional<std::string> connect_error;
    std::optional<std::string> write_error;
    bool dropped = false;
    std::deque<Frame> incoming;
    std::optional<Frame> flood;  // handed out on every read without end
    std::vector<std::string> written;
    // capture
    std::vector<std::string> capture_args;
    std::optional<platform::SystemError> start_error;
    bool no_output = false;
    std::deque<std::string> chunks;
    bool output_ends = false;
    std::optional<platform::SystemError> read_error;
    // Counts live FakeChild objects. When this and inputs_alive are both zero, the relay has
    // destroyed everything it started.
    int children_alive = 0;
    bool killed = false;
    // input
    int inputs_alive = 0;
    std::vector<input::InputEvent> events;
    bool window_ok = true;
    // Set by create_socket, so a case can tell whether the relay got as far as opening a
    // connection.
    bool socket_created = false;

    // Runs f with the mutex held and returns its value. f must not call locked again, because
    // std::mutex is not recursive.
    template <class F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
    // Does not notify changed, because FakeSocket::read_capped polls for frames instead of
    // waiting.
    void push_frame(Frame frame) {
        std::lock_guard lock(mutex);
        incoming.push_back(std::move(frame));
    }
    void push_chunk(std::string chunk) {
        std::lock_guard lock(mutex);
        chunks.push_back(std::move(chunk));
        changed.notify_all();
    }
};

class FakeSocket final : public service::WebSocket {
public:
    explicit FakeSocket(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

    void add_header(std::string name, std::string value) override {
        probe_->locked([&] { probe_->headers.emplace_back(std::move(name), std::move(value)); });
    }
    // While connect_hangs is set, it polls every millisecond until drop() is called and then fails
    // with "dropped". Otherwise it fails with connect_error if that is set.
    asio::awaitable<Result<>> connect() override {
        while (probe_->locked([&] { return probe_->connect_hangs && !probe_->dropped; })) co_await pause();
        auto error = probe_->locked(
            [&] { return probe_->dropped ? std::optional<std::string>("dropped") : probe_->connect_error; });
        if (error) co_return fail(*error);
        co_return Result<>{};
    }
    asio::awaitable<Frame> read() override { co_return co_await read_capped(1 << 20); }
    // Once dropped, every read fails. A flood frame is returned on every read and never used up;
    // otherwise frames come out in push order. A frame longer than keep comes back with its data
    // emptied and its third field set to true.
    asio::awaitable<Frame> read_capped(std::size_t keep) override {
        while (true) {
            auto next = probe_->locked([&]() -> std::optional<Frame> {
                if (probe_->dropped) return Frame{Frame::Kind::Failed, "dropped"};
                if (probe_->flood) return *probe_->flood;
                if (probe_->incoming.empty()) return std::nullopt;
                Frame frame = std::move(probe_->incoming.front());
                probe_->incoming.pop_front();
                return frame;
            });
            if (next) {
                if (next->data.size() > keep) next = Frame{next->kind, {}, true};
                co_return *next;
            }
            co_await pause();
        }
    }
    // Records each write as "b:" or "t:" plus the data. If write_error is set, nothing is recorded
    // and the write fails with that text.
    asio::awaitable<Result<>> write(bool binary, std::string data) override {
        auto error = probe_->locked([&] {
            if (!probe_->write_error) probe_->written.push_back((binary ? "b:" : "t:") + data);
            return probe_->write_error;
        });
        if (error) co_return fail(*error);
        co_return Result<>{};
    }
    void drop() override {
        probe_->locked([&] { probe_->dropped = true; });
    }

private:
    std::shared_ptr<Probe> probe_;
};

class FakeChild final : public CaptureChild {
public:
    // Built inside start_capture while the probe's mutex is held, so this increment is guarded.
    explicit FakeChild(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) { ++probe_->children_alive; }
    ~FakeChild() override {
        std::lock_guard lock(probe_->mutex);
        --probe_->children_alive;
    }
    bool has_output() const override { return !probe_->no_output; }
    // Blocks until there is a chunk, an error, the end of output or a kill. A read error comes
    // first. After a kill, or with no chunks left, it returns 0. Otherwise it copies one whole
    // chunk, which must fit the buffer.
    std::expected<std::size_t, platform::SystemError> read(std::span<char> buffer) override {
        std::unique_lock lock(probe_->mutex);
        probe_->changed.wait(lock, [&] {
            return probe_->killed || probe_->output_ends || probe_->read_error || !probe_->chunks.empty();
        });
        if (probe_->read_error) return std::unexpected(*probe_->read_error);
        if (probe_->killed || probe_->chunks.empty()) return 0;
        std::string chunk = std::move(probe_->chunks.front());
        probe_->chunks.pop_front();
        EXPECT_LE(chunk.size(), buffer.size());
        std::copy(chunk.begin(), chunk.end(), buffer.begin());
        return chunk.size();
    }
    // Sets killed and wakes any blocked read so that it returns 0.
    void kill_and_wait() override {
        std::lock_guard lock(probe_->mutex);
        probe_->killed = true;
        probe_->changed.notify_all();
    }

private:
    std::shared_ptr<Probe> probe_;
};

class FakeInput final : public InputTarget {
public:
    explicit FakeInput(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {
        probe_->locked([&] { return ++probe_->inputs_alive; });
    }
    ~FakeInput() override {
        probe_->locked([&] { return --probe_->inputs_alive; });
    }
    // Accepts every event, so the input target is never full in these cases.
    bool try_send(input::InputEvent event) override {
        probe_->locked([&] { probe_->events.push_back(std::move(event)); });
        return true;
    }

private:
    std::shared_ptr<Probe> probe_;
};

class FakeEnvironment final : public RelayEnvironment {
public:
    explicit FakeEnvironment(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
    bool window_belongs_to_process(std::uint32_t pid, platform::WindowHandle window) override {
        // Checks that the relay asks about exactly the pid and window that start() passed in.
        EXPECT_EQ(pid, 4242u);
        EXPECT_EQ(window, 0x1234u);
        return probe_->window_ok;
    }
    Result<std::shared_ptr<service::WebSocket>> create_socket(const std::string& url) override {
        probe_->locked([&] {
            probe_->url = url;
            probe_->socket_created = true;
        });
        return std::make_shared<FakeSocket>(probe_);
    }
    std::unique_ptr<InputTarget> start_input(std::uint32_t, platform::WindowHandle) override {
        return std::make_unique<FakeInput>(probe_);
    }
    std::expected<std::unique_ptr<CaptureChild>, platform::SystemError> start_capture(
        const std::vector<std::string>& args) override {
        std::lock_guard lock(probe_->mutex);
        // The arguments are recorded before any start_error is returned, so they can be checked
        // even when the start fails.
        probe_->capture_args = args;
        if (probe_->start_error) return std::unexpected(*probe_->start_error);
        return std::make_unique<FakeChild>(probe_);
    }

private:
    std::shared_ptr<Probe> probe_;
};

class RelayTest : public ::testing::Test {
protected:
    // Every case captures stderr so the relay's console lines can be compared. TearDown ends a
    // capture the case did not read.
    void SetUp() override { ::testing::internal::CaptureStderr(); }
    void TearDown() override {
        // Reset before the capture ends, so anything printed while the task is destroyed goes into
        // the capture.
        task.reset();
        if (!stderr_taken) (void)::testing::internal::GetCapturedStderr();
    }

    // The session id "s 1" holds a space, so the relay URL shows it encoded as "+". The API URL
    // ends in "/api/" to show the relay path is appended after it.
    void start(std::string token = "secret", std::string session_id = "s 1") {
        RelayInputs inputs;
        inputs.config.api_url = "http://127.0.0.1:9/api/";
        inputs.config.token = std::move(token);
        inputs.session_id = session_id;
        inputs.outgoing = outgoing.sender();
        inputs.events = signalling::SessionEventSender(events.sender(), session_id);
        inputs.window = 0x1234;
        inputs.window_pid = 4242;
        // The environment holds whatever probe points to at this call, so replacing probe before
        // start gives each run its own Probe.
        task = spawn_relay(pool.get_executor(), std::make_shared<FakeEnvironment>(probe), std::move(inputs));
    }

    std::string stderr_text() {
        stderr_taken = true;
        return ::testing::internal::GetCapturedStderr();
    }

    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        while (auto envelope = outgoing.try_pop()) out.push_back(envelope->payload.value("status", "?"));
        return out;
    }

    // Waits up to 5 s for one session event and checks it was raised for expected_session. nullopt
    // means no event came.
    std::optional<std::string> wait_event() {
        std::optional<signalling::SessionEvent> event;
        eventually([&] { return (event = events.try_pop()).has_value(); });
        if (!event) return std::nullopt;
        EXPECT_EQ(event->session_id, expected_session);
        return event->text;
    }

    // True once every capture child and input target the relay created has been destroyed, within
    // 5 s.
    bool released() {
        return eventually(
            [&] { return probe->locked([&] { return probe->children_alive == 0 && probe->inputs_alive == 0; }); });
    }

    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::string expected_session = "s 1";
    runtime::Queue<Envelope> outgoing;
    runtime::Queue<signalling::SessionEvent> events;
    asio::thread_pool pool{2};
    // Declared after pool, so on destruction it goes before the pool does.
    std::unique_ptr<signalling::RelayTask> task;
    bool stderr_taken = false;
};

TEST(RelayUrl, SchemePathAndSession) {
    struct Case {
        const char* api;
        const char* session;
        const char* url;
    } cases[] = {
        {"http://h:8080", "abc", "ws://h:8080/ws/relay/host?sessionId=abc"},
        {"https://h/base/", "abc 1", "wss://h/base/ws/relay/host?sessionId=abc+1"},
        {"https://h/base//", "a&b=c", "wss://h/base/ws/relay/host?sessionId=a%26b%3Dc"},
        {"ftp://h", "x", "ws://h/ws/relay/host?sessionId=x"},
    };
    for (const auto& c : cases) {
        // http becomes ws and https becomes wss; any other scheme falls back to ws. Trailing
        // slashes on the base path collapse to one before ws/relay/host. The session id is
        // form-encoded: a space becomes "+", and "&" and "=" are percent-encoded.
        auto url = service::relay_url(c.api, c.session);
        ASSERT_TRUE(url) << c.api << ": " << url.error().chain();
        EXPECT_EQ(*url, c.url) << c.api;
    }
    // Text without a scheme and host fails, as does empty text.
    EXPECT_FALSE(service::relay_url("not a url at all", "x"));
    EXPECT_FALSE(service::relay_url("", "x"));
}

TEST(RelayCapture, FortySixArgumentsWithTheWindowInDecimal) {
    // 0x2a00001 is written as 44040193. Against the RTP video arguments, -an comes before the
    // codec and the keyframe interval is 15 instead of 30. Output is fragmented MP4 on stdout
    // instead of RTP, flushed after each packet, with fragments of 250000 microseconds.
    auto args = relay_ffmpeg_args(0x2a00001);
    ASSERT_EQ(args.size(), 46u);
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_EQ(joined,
              "-hide_banner -loglevel warning -nostdin -f lavfi -i "
              "gfxcapture=hwnd=44040193:capture_cursor=0:display_border=0:max_framerate=60 -vf "
              "hwdownload,format=bgra,scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:"
              "force_divisible_by=2:flags=fast_bilinear,format=yuv420p -an -c:v h264_nvenc -preset p1 -tune ull "
              "-profile:v high -level:v 4.2 -rc cbr -b:v 10M -maxrate 10M -bufsize 1M -g 15 -bf 0 -zerolatency 1 "
              "-forced-idr 1 -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 250000 "
              "-flush_packets 1 -f mp4 pipe:1 ");
}

TEST(RelayInputFrame, OnlyInputMessagesWithAnEventCount) {
    // Only a JSON object whose type is exactly "input" and whose payload reads as an input event
    // is accepted. Extra keys and key order do not matter, and truncated or malformed text is
    // ignored instead of raising an error.
    EXPECT_TRUE(input_from_frame(R"({"type":"input","payload":{"type":"key","code":"KeyA","down":true}})"));
    EXPECT_TRUE(input_from_frame(R"({"payload":{"type":"stop"},"type":"input","extra":[1,2]})"));
    const char* ignored[] = {
        R"({"type":"Input","payload":{"type":"stop"}})",
        R"({"type":"input"})",
        R"({"type":"input","payload":null})",
        R"({"type":"input","payload":{"type":"jump"}})",
        R"({"type":["input"],"payload":{"type":"stop"}})",
        R"(["input",{"type":"stop"}])",
        R"({"type":"input","payload":{"type":"stop"})",
        "",
        "\"input\"",
    };
    for (const char* text : ignored) EXPECT_FALSE(input_from_frame(text)) << text;
}

TEST_F(RelayTest, StreamsVideoReportsOnceTakesInputAndStopsOnStopInput) {
    start();
    probe->push_chunk("moov");
    // A chunk of exactly kRelayChunkBytes is written as one binary frame, so a full-size chunk is
    // not split.
    probe->push_chunk(std::string(kRelayChunkBytes, 'x'));
    ASSERT_TRUE(eventually([&] { return probe->locked([&] { return probe->written.size() == 2; }); }));
    EXPECT_EQ(probe->url, "ws://127.0.0.1:9/api/ws/relay/host?sessionId=s+1");
    EXPECT_EQ(probe->headers, (service::WebSocket::Headers{{"Authorization", "Bearer secret"}}));
    EXPECT_EQ(probe->capture_args, relay_ffmpeg_args(0x1234));
    EXPECT_EQ(probe->written[0], "b:moov");
    EXPECT_EQ(probe->written[1], "b:" + std::string(kRelayChunkBytes, 'x'));

    // A frame of exactly the limit is read, one byte more is not; other frames are skipped.
    std::string key = R"({"type":"input","payload":{"type":"key","code":"KeyA","down":true}})";
    // Spaces go before the closing brace, so the text stays valid JSON and is exactly
    // kRelayInputMaxBytes long.
    std::string at_limit = key.substr(0, key.size() - 1) + std::string(kRelayInputMaxBytes - key.size(), ' ') + "}";
    ASSERT_EQ(at_limit.size(), kRelayInputMaxBytes);
    // This is one byte over the limit, so it is dropped.
    probe->push_frame({Frame::Kind::Text, at_limit.substr(0, at_limit.size() - 1) + " }"});
    // Skipped because it is binary, even though its text is a valid key message.
    probe->push_frame({Frame::Kind::Binary, key});
    probe->push_frame({Frame::Kind::Text, "not json"});
    // This at-limit frame is the only one that should produce an event.
    probe->push_frame({Frame::Kind::Text, at_limit});
    // The moof chunk shows video keeps flowing while input frames are being handled.
    probe->push_chunk("moof");
    ASSERT_TRUE(eventually(
        [&] { return probe->locked([&] { return probe->events.size() == 1 && probe->written.size() == 3; }); }));
    ASSERT_TRUE(std::holds_alternative<input::Key>(probe->events[0]));
    EXPECT_EQ(std::get<input::Key>(probe->events[0]).code, "KeyA");

    // Stop ends the session cleanly: it raises completed, kills the child, frees the input target
    // and drops the socket.
    probe->push_frame({Frame::Kind::Text, R"({"type":"input","payload":{"type":"stop"}})"});
    EXPECT_EQ(wait_event(), "completed");
    EXPECT_TRUE(released());
    EXPECT_TRUE(probe->killed);
    EXPECT_TRUE(eventually([&] { return probe->locked([&] { return probe->dropped; }); }));
    // The two statuses are queued once, after the first chunk is sent. The console reports "video
    // started" once, not once per chunk.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"player_connected", "active"}));
    std::string err = stderr_text();
    EXPECT_EQ(err, "HTTPS relay s 1: video started\n");
    EXPECT_EQ(events.try_pop(), std::nullopt);
}

TEST_F(RelayTest, StopBeforeVideoSendsNoStatus) {
    // Stop comes before any chunk, so no status is queued and nothing is printed.
    start();
    probe->push_frame({Frame::Kind::Text, R"({"type":"input","payload":{"type":"stop"}})"});
    EXPECT_EQ(wait_event(), "completed");
    EXPECT_TRUE(released());
    EXPECT_TRUE(probe->killed);
    EXPECT_TRUE(statuses().empty());
    EXPECT_EQ(stderr_text(), "");
}

TEST_F(RelayTest, TheServicesSessionIdIsEscapedInItsLines) {
    // The window check fails before any connection is made, which shows the escaping in the
    // failure line.
    probe->window_ok = false;
    expected_session = "s\n1\x1b[2K";
    start("t", expected_session);
    EXPECT_EQ(wait_event(), "host_fault");
    EXPECT_TRUE(released());
    EXPECT_EQ(stderr_text(), "HTTPS relay s\\n1\\u{1b}[2K failed: Game window changed before relay capture\n");
}

TEST_F(RelayTest, EveryFailureIsPrintedAndQueuedAsHostFault) {
    struct Case {
        const char* name;
        std::function<void(Probe&)> arrange;
        std::string token;
        std::string error;
    } cases[] = {
        {"window", [](Probe& p) { p.window_ok = false; }, "t", "Game window changed before relay capture"},
        {"token", [](Probe&) {}, "to\x01ken", "failed to parse header value"},
        {"connect", [](Probe& p) { p.connect_error = "Connection refused"; }, "t",
         "Relay connection failed: Connection refused"},
        {"start",
         [](Probe& p) {
             p.start_error = platform::SystemError{2, "No such file or directory"};
         },
         "t", "Could not start game relay capture: No such file or directory (os error 2)"},
        {"no output", [](Probe& p) { p.no_output = true; }, "t", "Game relay capture has no output"},
        {"ended", [](Probe& p) { p.output_ends = true; }, "t", "Game relay capture ended"},
        {"read",
         [](Probe& p) {
             p.read_error = platform::SystemError{32, "Broken pipe"};
         },
         "t", "Game relay capture read failed: Broken pipe (os error 32)"},
        {"send",
         [](Probe& p) {
             // The first chunk's send fails. Statuses follow only a successful send, so none is
             // queued.
             p.write_error = "Broken pipe";
             p.chunks.push_back("moov");
         },
         "t", "Game relay video connection closed: Broken pipe"},
        {"closed",
         [](Probe& p) {
             // A Closed frame here and a Failed frame below both end the input side with the same
             // message.
             p.incoming.push_back({Frame::Kind::Closed, {}});
         },
         "t", "Game relay input connection closed"},
        {"failed",
         [](Probe& p) {
             p.incoming.push_back({Frame::Kind::Failed, "reset by peer"});
         },
         "t", "Game relay input connection closed"},
    };
    // Each case runs a fresh relay against a fresh Probe. It expects a host_fault event,
    // everything released, no status, and one failure line carrying the error chain.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe = std::make_shared<Probe>();
        c.arrange(*probe);
        start(c.token);
        EXPECT_EQ(wait_event(), "host_fault");
        EXPECT_TRUE(released());
        EXPECT_TRUE(statuses().empty());
        EXPECT_EQ(events.try_pop(), std::nullopt);
        // The window check happens before any socket is created.
        if (std::string_view(c.name) == "window") {
            EXPECT_FALSE(probe->socket_created);
        }
        std::string err = stderr_text();
        EXPECT_EQ(err, "HTTPS relay s 1 failed: " + c.error + "\n");
        ::testing::internal::CaptureStderr();
        stderr_taken = false;
    }
}

TEST_F(RelayTest, AbortWhileConnectingLeavesNothing) {
    // Connect never returns on its own, so abort has to interrupt it.
    probe->connect_hangs = true;
    start();
    ASSERT_TRUE(eventually([&] { return probe->locked([&] { return probe->socket_created; }); }));
    task->abort();
    // Checked right after abort returns: the socket is already dropped, and capture never started.
    EXPECT_TRUE(probe->locked([&] { return probe->dropped && probe->capture_args.empty(); }));
    EXPECT_EQ(probe->inputs_alive, 0);
    // The 20 ms wait gives any late event, status or console line time to appear.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(events.try_pop(), std::nullopt);
    EXPECT_TRUE(statuses().empty());
    EXPECT_EQ(stderr_text(), "");
}

TEST_F(RelayTest, AbortWhileStreamingKillsTheChildAndStopsInputBeforeReturning) {
    start();
    probe->push_chunk("moov");
    // The statuses follow the first frame's send and come before the console line.
    ASSERT_TRUE(eventually([&] { return !outgoing.empty(); }));
    // One capture child and one input target are alive while streaming. Abort returns only after
    // both are gone, which is checked without waiting.
    ASSERT_EQ(probe->locked([&] { return probe->children_alive + probe->inputs_alive; }), 2);
    task->abort();
    EXPECT_EQ(probe->locked([&] { return probe->children_alive + probe->inputs_alive; }), 0);
    EXPECT_TRUE(probe->killed);
    EXPECT_EQ(events.try_pop(), std::nullopt);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"player_connected", "active"}));
    // An abort is not a failure: no failure line is printed and no session event is raised.
    EXPECT_EQ(stderr_text().find("failed"), std::string::npos);
}

TEST_F(RelayTest, AnEndlessFloodOfInputFramesDoesNotStallTheVideo) {
    // The flood frame is returned on every read forever.
    probe->flood = Frame{Frame::Kind::Text, R"({"type":"input","payload":{"type":"key","code":"KeyW","down":true}})"};
    start();
    for (int i = 0; i < 50; ++i) probe->push_chunk("chunk" + std::to_string(i));
    // All 50 chunks must still be sent, showing that endless input reading does not starve video
    // sending.
    ASSERT_TRUE(eventually([&] { return probe->locked([&] { return probe->written.size() == 50; }); }));
    EXPECT_GT(probe->locked([&] { return probe->events.size(); }), 0u);
    task->abort();
    EXPECT_TRUE(released());
}

}  // namespace
}  // namespace tesvan::relay
