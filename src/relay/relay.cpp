#include "relay/relay.h"

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "core/console.h"
#include "platform/console.h"
#include "relay/capture_command.h"
#include "relay/input_frame.h"
#include "runtime/select.h"
#include "runtime/waker.h"
#include "service/http_client.h"
#include "service/relay_url.h"

namespace tesvan::relay {
namespace {

namespace asio = boost::asio;
using runtime::Waker;
using service::WebSocket;
using Frame = service::WebSocket::Frame;
using ReadResult = std::expected<std::size_t, platform::SystemError>;

// How long a failed send waits for the socket's read to end too.
constexpr auto kCloseSettleTime = std::chrono::milliseconds(200);
// abort() waits this long for the task to release its child and input thread.
constexpr auto kAbortWait = std::chrono::seconds(10);
// A killed child whose output stays open (a grandchild holding the pipe) must not keep the
// relay waiting: after this long its reader thread is detached and ends when the pipe closes.
constexpr auto kReaderJoinWait = std::chrono::seconds(2);

// Reads FFmpeg's output on a thread of its own, one read per request: a Windows anonymous pipe
// cannot be read asynchronously, and a blocking read must not hold a runtime thread.
class OutputPump {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool wanted = false;   // a read was asked for and has not been taken yet
        bool pending = false;  // the thread is to start (or is in) that read
        bool ready = false;
        bool stop = false;
        bool exited = false;
        ReadResult result{0};
        std::vector<char> buffer = std::vector<char>(kRelayChunkBytes, 0);  // zero-filled once
        std::shared_ptr<CaptureChild> child;
        std::function<void()> wake;
    };

public:
    OutputPump(std::shared_ptr<CaptureChild> child, std::function<void()> wake) : state_(std::make_shared<State>()) {
        state_->child = std::move(child);
        state_->wake = std::move(wake);
        thread_ = std::thread([state = state_] { run(*state); });
    }

    OutputPump(const OutputPump&) = delete;
    OutputPump& operator=(const OutputPump&) = delete;

    ~OutputPump() {
        // Killing the child ends the read in progress.
        state_->child->kill_and_wait();
        std::unique_lock lock(state_->mutex);
        state_->stop = true;
        state_->changed.notify_all();
        bool exited = state_->changed.wait_for(lock, kReaderJoinWait, [&] { return state_->exited; });
        lock.unlock();
        if (exited) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    // Asks for the next read unless one is pending or its result not taken yet.
    void request() {
        std::lock_guard lock(state_->mutex);
        if (state_->wanted) return;
        state_->wanted = state_->pending = true;
        state_->changed.notify_all();
    }

    bool ready() {
        std::lock_guard lock(state_->mutex);
        return state_->ready;
    }

    // The finished read; its bytes stay in data() until the next request().
    ReadResult take() {
        std::lock_guard lock(state_->mutex);
        state_->ready = state_->wanted = false;
        return state_->result;
    }

    const char* data() const { return state_->buffer.data(); }

private:
    static void run(State& state) {
        while (true) {
            {
                std::unique_lock lock(state.mutex);
                state.changed.wait(lock, [&] { return state.pending || state.stop; });
                if (state.stop) break;
                state.pending = false;
            }
            ReadResult result = state.child->read(std::span<char>(state.buffer));
            bool end = !result || *result == 0;
            {
                std::lock_guard lock(state.mutex);
                state.result = std::move(result);
                state.ready = true;
            }
            state.wake();
            if (end) break;
        }
        std::lock_guard lock(state.mutex);
        state.exited = true;
        state.changed.notify_all();
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Shared by the task and its handle.
struct Control {
    explicit Control(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {
        waker = Waker::create(strand);
        wake = waker->notifier();
    }

    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<Waker> waker;
    std::function<void()> wake;
    bool aborted = false;  // on the strand

    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
};

// Results of the socket's operations, kept on the strand. An operation may finish after the
// task; its handler holds the socket until then.
struct SocketEvents {
    std::optional<Result<>> connected;
    std::optional<Frame> frame;
    bool reading = false;
    std::optional<Result<>> sent;
};

// The socket is dropped, without a close frame, on every way out; that also ends its
// pending operations.
struct SocketOwner {
    std::shared_ptr<service::WebSocket> socket;
    ~SocketOwner() { socket->drop(); }
};

enum class Outcome { Completed, Aborted };

// The caller keeps the three arguments alive until the returned awaitable has completed.
asio::awaitable<Result<Outcome>> relay_steps(Control& control, RelayEnvironment& environment, const RelayInputs& in) {
    if (!environment.window_belongs_to_process(in.window_pid, in.window)) {
        co_return fail("Game window changed before relay capture");
    }
    auto url = service::relay_url(in.config.api_url, in.session_id);
    if (!url) co_return std::unexpected(std::move(url.error()));
    auto created = environment.create_socket(*url);
    if (!created) co_return std::unexpected(std::move(created.error()));
    SocketOwner owner{std::move(*created)};
    service::WebSocket& socket = *owner.socket;
    std::string authorization = "Bearer " + in.config.token;
    if (!service::is_valid_header_value(authorization)) co_return fail("failed to parse header value");
    socket.add_header("Authorization", std::move(authorization));

    auto events = std::make_shared<SocketEvents>();
    auto wake = control.wake;
    asio::co_spawn(control.strand, socket.connect(),
                   asio::bind_executor(
                       control.strand, [events, wake, keep = owner.socket](std::exception_ptr e, Result<> connected) {
                           events->connected = e ? Result<>(fail("connection failed")) : std::move(connected);
                           wake();
                       }));
    while (!control.aborted && !events->connected) co_await control.waker->wait();
    if (control.aborted) co_return Outcome::Aborted;
    if (!*events->connected) co_return fail("Relay connection failed", std::move(events->connected->error()));

    std::unique_ptr<InputTarget> input = environment.start_input(in.window_pid, in.window);
    auto started = environment.start_capture(relay_ffmpeg_args(in.window));
    if (!started) co_return fail("Could not start game relay capture", Error(started.error().text()));
    if (!(*started)->has_output()) co_return fail("Game relay capture has no output");
    OutputPump pump(std::shared_ptr<CaptureChild>(std::move(*started)), wake);

    bool video_started = false;
    while (true) {
        if (!events->frame && !events->reading) {
            events->reading = true;
            asio::co_spawn(control.strand, socket.read_capped(kRelayInputMaxBytes),
                           asio::bind_executor(
                               control.strand, [events, wake, keep = owner.socket](std::exception_ptr e, Frame frame) {
                                   events->reading = false;
                                   events->frame = e ? Frame{Frame::Kind::Failed, "read failed"} : std::move(frame);
                                   wake();
                               }));
        }
        pump.request();

        bool video_ready = false;
        bool frame_ready = false;
        while (true) {
            if (control.aborted) co_return Outcome::Aborted;
            video_ready = pump.ready();
            frame_ready = events->frame.has_value();
            if (video_ready || frame_ready) break;
            co_await control.waker->wait();
        }

        if (runtime::pick_ready(std::array{video_ready, frame_ready}) == 0) {
            ReadResult read = pump.take();
            if (!read) co_return fail("Game relay capture read failed", Error(read.error().text()));
            if (*read == 0) co_return fail("Game relay capture ended");
            std::string bytes(pump.data(), *read);
            // While the frame goes out neither the output nor the socket is read.
            asio::co_spawn(control.strand, socket.write(true, std::move(bytes)),
                           asio::bind_executor(control.strand, [events, wake, keep = owner.socket](std::exception_ptr e,
                                                                                                   Result<> sent) {
                               events->sent = e ? Result<>(fail("send failed")) : std::move(sent);
                               wake();
                           }));
            while (!control.aborted && !events->sent) co_await control.waker->wait();
            if (control.aborted) co_return Outcome::Aborted;
            Result<> sent = std::move(*events->sent);
            events->sent.reset();
            if (!sent) {
                // A close or reset from the service fails the send as well; when the socket's
                // read ends at the same time, that end is the cause.
                auto deadline = Waker::Clock::now() + kCloseSettleTime;
                while (!control.aborted && !events->frame && Waker::Clock::now() < deadline) {
                    co_await control.waker->wait_until(deadline);
                }
                if (control.aborted) co_return Outcome::Aborted;
                if (events->frame && events->frame->kind != Frame::Kind::Text &&
                    events->frame->kind != Frame::Kind::Binary) {
                    co_return fail("Game relay input connection closed");
                }
                co_return fail("Game relay video connection closed", std::move(sent.error()));
            }
            if (!video_started) {
                video_started = true;
                in.outgoing.send(signalling::status_envelope(in.session_id, "player_connected"));
                in.outgoing.send(signalling::status_envelope(in.session_id, "active"));
                platform::print_err(fmt::format("HTTPS relay {}: video started", console_escaped(in.session_id)));
            }
            continue;
        }

        Frame frame = std::move(*events->frame);
        events->frame.reset();
        if (frame.kind == Frame::Kind::Closed || frame.kind == Frame::Kind::Failed) {
            co_return fail("Game relay input connection closed");
        }
        if (frame.kind != Frame::Kind::Text || frame.oversized || frame.data.size() > kRelayInputMaxBytes) continue;
        std::optional<input::InputEvent> event = input_from_frame(frame.data);
        if (!event) continue;
        if (std::holds_alternative<input::Stop>(*event)) {
            in.events.send("completed");
            // The pump kills FFmpeg and waits for its exit when it is destroyed on the way out.
            co_return Outcome::Completed;
        }
        input->try_send(std::move(*event));
    }
}

asio::awaitable<void> run_relay(Control& control, RelayEnvironment& environment, const RelayInputs& in) {
    Result<Outcome> outcome = Outcome::Aborted;
    try {
        outcome = co_await relay_steps(control, environment, in);
    } catch (const std::exception& e) {
        outcome = fail(e.what());
    }
    // Everything the steps started is released by now.
    if (outcome || control.aborted) co_return;
    platform::print_err(fmt::format("HTTPS relay {} failed: {:#}", console_escaped(in.session_id), outcome.error()));
    in.events.send("host_fault");
}

class SpawnedRelay final : public signalling::RelayTask {
public:
    explicit SpawnedRelay(std::shared_ptr<Control> control) : control_(std::move(control)) {}

    void abort() override {
        asio::post(control_->strand, [control = control_] {
            control->aborted = true;
            control->wake();
        });
        std::unique_lock lock(control_->mutex);
        control_->changed.wait_for(lock, kAbortWait, [&] { return control_->finished; });
    }

private:
    std::shared_ptr<Control> control_;
};

}  // namespace

std::unique_ptr<signalling::RelayTask> spawn_relay(asio::any_io_executor executor,
                                                   std::shared_ptr<RelayEnvironment> environment, RelayInputs inputs) {
    auto control = std::make_shared<Control>(std::move(executor));
    // The owners live in the closure, which outlives the coroutine.
    auto task = [control, environment = std::move(environment), inputs = std::move(inputs)]() -> asio::awaitable<void> {
        co_await run_relay(*control, *environment, inputs);
    };
    asio::co_spawn(control->strand, std::move(task), [control](std::exception_ptr) {
        std::lock_guard lock(control->mutex);
        control->finished = true;
        control->changed.notify_all();
    });
    return std::make_unique<SpawnedRelay>(control);
}

}  // namespace tesvan::relay
