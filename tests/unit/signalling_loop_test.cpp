// The signalling connection's wait loop against a local service: heartbeats, what a heartbeat
// tick decides about the session, Ctrl+C and the socket's end, with fake session services.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/ctrl_c.h"
#include "signalling/connection.h"

namespace tesvan::signalling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The control API and the signalling socket on one loopback port, served on a thread of its own.
class FakeHost {
public:
    // The acceptor binds port 0, so the system picks a free loopback port; io_ is declared before
    // acceptor_, so it exists when the acceptor is built, and the accept loop is queued before the
    // thread starts running io_.
    FakeHost() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stopping io_ makes run() return on the server thread even while the accept loop and socket
    // coroutines are still suspended, so the join cannot hang on open connections.
    ~FakeHost() {
        io_.stop();
        thread_.join();
    }

    // The port comes from the bound acceptor, so it is only known once the constructor has run.
    std::string api_url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

    // Heartbeat answers in order ("" answers 500); {} once they run out.
    void queue_heartbeats(Strings bodies) {
        // The queue is also read by answer on the server thread, hence the lock.
        std::lock_guard lock(mutex_);
        for (auto& body : bodies) heartbeat_answers_.push_back(std::move(body));
    }
    // A status of 0 accepts WebSocket upgrades; it is atomic because serve reads it on the server
    // thread without the lock.
    void refuse_sockets(int status) { refuse_status_ = status; }

    // Waits (bounded) until `ready` holds under the lock.
    template <class Ready>
    bool wait(Ready ready, std::chrono::seconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        // The predicate is checked again after every notify_all, with the lock held; the result is
        // false if it still fails when the timeout runs out.
        return changed_.wait_for(lock, timeout, [&] { return ready(*this); });
    }
    bool wait_received(const std::string& text, std::chrono::seconds timeout = 15s) {
        return wait(
            [&](FakeHost& h) { return std::find(h.received.begin(), h.received.end(), text) != h.received.end(); },
            timeout);
    }

    // Sends one text frame and waits until it is written.
    void send(std::string text) {
        // The write runs on the server thread, the only one that touches socket_; with no socket
        // open nothing is sent. Waiting on the future blocks the caller until the write ends, so
        // calling this from the server thread would block forever.
        auto operation = [this, text = std::move(text)]() -> asio::awaitable<void> {
            if (socket_) co_await socket_->async_write(asio::buffer(text), asio::use_awaitable);
        };
        asio::co_spawn(io_, std::move(operation), asio::use_future).get();
    }
    // The normal close ends the server's read loop in run_socket and ends the socket for the agent
    // as well.
    void close() {
        auto operation = [this]() -> asio::awaitable<void> {
            if (socket_) co_await socket_->async_close(websocket::close_code::normal, asio::use_awaitable);
        };
        asio::co_spawn(io_, std::move(operation), asio::use_future).get();
    }

    // Guarded by the lock of `wait`.
    Strings heartbeats;  // request bodies
    Strings ends;        // "<target> <body>" of end reports
    Strings received;    // the agent's text frames
    // Counts accepted WebSocket handshakes; it never goes down when a socket ends.
    int sockets = 0;

private:
    asio::awaitable<void> accept_loop() {
        while (true) {
            // Each connection gets its own coroutine, so a keep-alive HTTP client and the
            // WebSocket can be served at the same time.
            auto socket = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
            asio::co_spawn(io_, serve(socket), asio::detached);
        }
    }

    // A request whose target ends in "/heartbeat" is logged and answered with the next queued
    // body; an empty body turns into a 500, and an empty queue gives "{}". Any other target is
    // logged as an end report and answered "{}". For example, with the queue {"{}", ""} the first
    // heartbeat gets 200 "{}", the second 500, and the third 200 "{}".
    http::response<http::string_body> answer(const http::request<http::string_body>& request) {
        std::lock_guard lock(mutex_);
        std::string target(request.target());
        std::string body = "{}";
        if (target.ends_with("/heartbeat")) {
            heartbeats.push_back(request.body());
            if (!heartbeat_answers_.empty()) {
                body = std::move(heartbeat_answers_.front());
                heartbeat_answers_.pop_front();
            }
        } else {
            ends.push_back(target + " " + request.body());
        }
        // Notifying under the lock means a waiter in wait sees the entry that was just added.
        changed_.notify_all();
        // The 11 is HTTP/1.1.
        http::response<http::string_body> response(
            body.empty() ? http::status::internal_server_error : http::status::ok, 11);
        response.set(http::field::content_type, "application/json");
        response.body() = body;
        response.prepare_payload();
        return response;
    }

    // The keep-alive loop handles one request at a time until a read or write fails. An upgrade
    // request ends the loop either way: after the socket has run, or after the refusal has been
    // written.
    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
        beast::tcp_stream stream(std::move(*socket));
        beast::flat_buffer buffer;
        beast::error_code ec;
        while (true) {
            http::request<http::string_body> request;
            co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            // The refusal response is built in both cases but written only when a status was set
            // with refuse_sockets.
            if (websocket::is_upgrade(request)) {
                if (refuse_status_ == 0) co_await run_socket(stream, request);
                http::response<http::string_body> refusal(static_cast<http::status>(refuse_status_.load()), 11);
                refusal.prepare_payload();
                if (refuse_status_ != 0)
                    co_await http::async_write(stream, refusal, asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            }
            auto response = answer(request);
            co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }

    // The upgrade request that serve already read completes the handshake here, so serve never
    // reads it again.
    asio::awaitable<void> run_socket(beast::tcp_stream& stream, const http::request<http::string_body>& request) {
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        beast::error_code ec;
        co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        {
            std::lock_guard lock(mutex_);
            // The pointer refers to the local ws, so it is valid only until it is cleared at the
            // end of this coroutine.
            socket_ = &ws;
            ++sockets;
            changed_.notify_all();
        }
        while (true) {
            beast::flat_buffer frame;
            co_await ws.async_read(frame, asio::redirect_error(asio::use_awaitable, ec));
            // A close from either side or a dropped connection ends the reading.
            if (ec) break;
            std::lock_guard lock(mutex_);
            received.push_back(beast::buffers_to_string(frame.data()));
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        // Clearing the pointer before ws goes out of scope makes later send or close calls do
        // nothing instead of using a destroyed stream.
        socket_ = nullptr;
        changed_.notify_all();
    }

    asio::io_context io_{1};
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> heartbeat_answers_;
    std::atomic<int> refuse_status_ = 0;
    websocket::stream<beast::tcp_stream>* socket_ = nullptr;  // used on the server's thread only
};

// The log is shared by FakeServices and every FakeGame it launches, so entries are appended under
// a mutex.
struct Calls {
    std::mutex mutex;
    Strings log;
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(entry));
    }
};

// The game reports the shared running flag, which a test clears to simulate an exit. Its
// destructor logs "game stopped", which is how the tests see that a session released its game.
class FakeGame final : public LaunchedGame {
public:
    FakeGame(Calls& calls, std::atomic<bool>& running) : calls_(calls), running_(running) {}
    ~FakeGame() override { calls_.add("game stopped"); }
    bool still_running() override { return running_; }
    std::uint32_t window_owner_pid() const override { return 1; }
    std::uintptr_t window_handle() const override { return 1; }

private:
    Calls& calls_;
    std::atomic<bool>& running_;
};

// Launching logs the installation's title and the session id and hands out a FakeGame; WebRTC
// start always fails and no relay is created.
class FakeServices final : public SessionServices {
public:
    Calls calls;
    std::atomic<bool> running = true;

    Result<std::unique_ptr<LaunchedGame>> launch(const config::Installation& installation, const std::string& id,
                                                 bool) override {
        // For installation inst-1 of config_ and session s1 this logs "launch Game s1".
        calls.add(fmt::format("launch {} {}", installation.title, id));
        return std::make_unique<FakeGame>(calls, running);
    }
    asio::awaitable<Result<RtcStarted>> start_rtc(std::string, std::vector<IceServer>, MediaStart) override {
        co_return fail("no WebRTC here");
    }
    std::unique_ptr<RelayTask> start_relay(const config::HostConfig&, MediaStart) override { return nullptr; }
};

// installationId inst-1 matches the only installation in config_.
const std::string kStart = R"({"type":"session_start","sessionId":"s1","payload":{"installationId":"inst-1"}})";
const std::string kLaunched = R"({"type":"status","sessionId":"s1","payload":{"status":"game_launched"}})";

// The doubled braces are fmt escapes for literal braces; stop("completed") yields
// {"type":"stop","sessionId":"s1","payload":{"reason":"completed"}}.
std::string stop(const char* reason) {
    return fmt::format(R"({{"type":"stop","sessionId":"s1","payload":{{"reason":"{}"}}}})", reason);
}

class SignallingLoop : public ::testing::Test {
protected:
    // If a test left before the connection ended, stopping main_ makes the agent thread's run()
    // return so the join cannot hang.
    ~SignallingLoop() override {
        if (agent_.joinable()) {
            main_.stop();
            agent_.join();
        }
    }

    // The connection coroutine runs on main_, driven by the agent thread, and its result arrives
    // through the future; the two pools are handed to it as its executors.
    void start() {
        result_ = asio::co_spawn(main_,
                                 run_signalling_connection(*client_, config_, services_,
                                                           {workers_.get_executor(), blocking_.get_executor()}),
                                 asio::use_future);
        agent_ = std::thread([this] { main_.run(); });
    }

    // Opens the connection and starts the session s1 once the first heartbeat is answered.
    void start_session() {
        start();
        // The session is started only once the socket is open and the first heartbeat has arrived.
        ASSERT_TRUE(host_.wait([](FakeHost& h) { return h.sockets == 1 && !h.heartbeats.empty(); }));
        host_.send(kStart);
        ASSERT_TRUE(host_.wait_received(kLaunched));
    }

    // On timeout the agent thread is not joined here; the fixture's destructor stops main_ and
    // joins it.
    Result<ConnectionEnd> finish(std::chrono::seconds timeout = 15s) {
        if (result_.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "the connection did not end";
            return fail("still running");
        }
        agent_.join();
        return result_.get();
    }

    // host_ is declared before config_, which reads its URL during construction.
    FakeHost host_;
    asio::thread_pool workers_{2};
    asio::thread_pool blocking_{1};
    Result<service::HttpClient> client_ = service::http_client();
    // The installation's title "Game" is what appears in the launch log and in the "Game Game
    // started" line.
    config::HostConfig config_{host_.api_url(), "m", "t", {{"inst-1", config::Installation{"/g.exe", "Game", {}, {}}}}};
    FakeServices services_;
    asio::io_context main_{1};
    std::thread agent_;
    std::future<Result<ConnectionEnd>> result_;
};

// The queued answers go to the heartbeats in order: the first comes before the session starts, the
// other two come during it.
TEST_F(SignallingLoop, LostSignallingWaitsForTheSessionThatTheServiceEnds) {
    host_.queue_heartbeats(
        {"{}", R"({"signalingConnected":false})", R"({"signalingConnected":false,"sessionActive":false})"});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    start_session();
    auto end = finish(20s);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(end);
    // The first "signalingConnected": false reply came during the session and kept the connection;
    // the second one also ended the session as completed, so with no session left it interrupted
    // the connection.
    EXPECT_EQ(*end, ConnectionEnd::Interrupted);
    // Each heartbeat body carries the current session id, which is null before session_start.
    EXPECT_EQ(host_.heartbeats, (Strings{R"({"sessionId":null})", R"({"sessionId":"s1"})", R"({"sessionId":"s1"})"}));
    EXPECT_EQ(host_.ends, (Strings{R"(/sessions/s1/end {"reason":"completed"})"}));
    EXPECT_EQ(host_.received.back(), stop("completed"));
    EXPECT_EQ(out, "Game Game started for session s1\nSession s1 ended (completed)\n");
    EXPECT_EQ(err, "Signaling moved to another server instance; reconnecting\n");
    EXPECT_EQ(services_.calls.log, (Strings{"launch Game s1", "game stopped"}));
}

// The game's exit is seen only at the next heartbeat tick, not at the moment the flag changes.
TEST_F(SignallingLoop, GameExitIsNoticedAtTheTick) {
    start_session();
    services_.running = false;
    ASSERT_TRUE(host_.wait_received(stop("host_fault"), 10s));
    // The "stop" goes out before the end report.
    EXPECT_TRUE(host_.wait([](FakeHost& h) { return !h.ends.empty(); }));
    EXPECT_TRUE(host_.wait([](FakeHost& h) {
        return h.heartbeats.size() == 2 && h.ends == Strings{R"(/sessions/s1/end {"reason":"host_fault"})"};
    })) << "ended at the first tick after the exit";
    // The connection goes on without a session.
    host_.send(R"({"type":"stop_hosting"})");
    // stop_hosting lets the connection end with StopServing, which shows it kept running after the
    // session ended.
    auto end = finish();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ConnectionEnd::StopServing);
}

// The Ctrl+C flag is set from the test thread; the connection then ends the session with reason
// host_stop and stops serving.
TEST_F(SignallingLoop, CtrlCStopsServingAndEndsTheSession) {
    start_session();
    runtime::mark_ctrl_c_pending();
    auto end = finish();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ConnectionEnd::StopServing);
    EXPECT_TRUE(host_.wait_received(stop("host_stop")));
    EXPECT_EQ(host_.ends, (Strings{R"(/sessions/s1/end {"reason":"host_stop"})"}));
    EXPECT_EQ(services_.calls.log, (Strings{"launch Game s1", "game stopped"}));
}

// A close from the server side interrupts the connection, and the running session is reported as
// ended with host_fault.
TEST_F(SignallingLoop, SocketCloseInterruptsAndEndsTheSession) {
    start_session();
    host_.close();
    auto end = finish();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ConnectionEnd::Interrupted);
    EXPECT_EQ(host_.ends, (Strings{R"(/sessions/s1/end {"reason":"host_fault"})"}));
    EXPECT_EQ(services_.calls.log, (Strings{"launch Game s1", "game stopped"}));
}

// An opening that fails says which step failed, and a refusal its status.
TEST_F(SignallingLoop, OpeningFailuresNameTheirStep) {
    // With refusal status 401 the upgrade is answered with that status, and the handshake error
    // carries it.
    host_.refuse_sockets(401);
    start();
    auto refused = finish();
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{:#}", refused.error()),
              "Could not connect host signalling: WebSocket handshake refused with HTTP status 401 (Unauthorized)");

    // The acceptor is closed at the end of this scope, so connecting to its port is expected to be
    // refused.
    std::uint16_t port = 0;
    {
        asio::io_context io;
        tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = closed.local_endpoint().port();
    }
    // The URL is changed before start, which hands config_ to the new connection.
    config_.api_url = fmt::format("http://127.0.0.1:{}", port);
    // run() returned when the first connection ended, so main_ must be restarted, or the next
    // run() would return at once.
    main_.restart();
    start();
    auto unreachable = finish();
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(
        fmt::format("{:#}", unreachable.error()),
        fmt::format("Could not connect host signalling: could not connect to 127.0.0.1:{}: Connection refused", port));
}

}  // namespace
}  // namespace tesvan::signalling
