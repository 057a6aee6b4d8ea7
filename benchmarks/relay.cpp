// The relay's forwarding at 10 Mbit/s: the delay from a chunk written into the capture pipe
// (as FFmpeg writes a fragment) to its frame arriving at a loopback WebSocket server, and the
// CPU the relay spends on it (the process's CPU time minus the writer's and the server's).
#include "relay/relay.h"

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace tesvan;
using Clock = std::chrono::steady_clock;

// At 10 Mbit/s a 16 KiB chunk (131072 bits) is due every 13.1 ms, about 76 a second and 381 over
// the 5 s run.
constexpr double kBitsPerSecond = 10e6;
constexpr auto kRunTime = std::chrono::seconds(5);

// CPU time of the calling thread only; used for the writer and the server thread so their share
// can be taken off the process total.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Steady-clock nanoseconds; the writer and the server run in this one process, so their stamps are
// directly comparable.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The service's side: accepts the WebSocket opening handshake and records each frame's delay from
// the time stamp at the start of the frame.
struct Server {
    asio::io_context io;
    // Port 0 lets the kernel pick a free port, read back later to build api_url.
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::mutex mutex;
    std::vector<double> delays_us;
    std::atomic<double> cpu{0};
    std::thread thread;

    // The thread accepts one connection, completes the handshake and reads frames until an error
    // or exception ends the loop; its CPU time is stored only after that.
    void start() {
        thread = std::thread([this] {
            double cpu0 = thread_cpu_seconds();
            try {
                beast::websocket::stream<asio::ip::tcp::socket> ws(acceptor.accept());
                ws.accept();
                beast::flat_buffer buffer;
                while (true) {
                    buffer.clear();
                    ws.read(buffer);
                    std::int64_t arrived = now_ns();
                    std::int64_t written = 0;
                    // Frames shorter than eight bytes are skipped; otherwise the first eight bytes
                    // hold the writer's send stamp.
                    if (buffer.size() >= sizeof written) {
                        std::memcpy(&written, buffer.data().data(), sizeof written);
                        std::lock_guard lock(mutex);
                        delays_us.push_back((arrived - written) / 1e3);
                    }
                }
            } catch (const std::exception&) {
            }
            cpu = thread_cpu_seconds() - cpu0;
        });
    }
};

// The capture child is the read end of the pipe: read returns 0 once the write end is closed and
// no bytes remain, and kill_and_wait has nothing to stop. The fd is closed by the destructor.
class PipeChild final : public relay::CaptureChild {
public:
    explicit PipeChild(int fd) : fd_(fd) {}
    ~PipeChild() override { ::close(fd_); }
    bool has_output() const override { return true; }
    std::expected<std::size_t, platform::SystemError> read(std::span<char> buffer) override {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(platform::last_system_error());
        return static_cast<std::size_t>(n);
    }
    void kill_and_wait() override {}

private:
    int fd_;
};

class NoInput final : public relay::InputTarget {
public:
    bool try_send(input::InputEvent) override { return true; }
};

// Every window check passes, input is discarded and the capture is the benchmark's pipe, so only
// the forwarding path does real work.
class BenchEnvironment final : public relay::RelayEnvironment {
public:
    BenchEnvironment(asio::any_io_executor io, int fd) : io_(std::move(io)), fd_(fd) {}
    bool window_belongs_to_process(std::uint32_t, platform::WindowHandle) override { return true; }
    Result<std::shared_ptr<service::WebSocket>> create_socket(const std::string& url) override {
        return service::WebSocket::create(io_, url, 0);
    }
    std::unique_ptr<relay::InputTarget> start_input(std::uint32_t, platform::WindowHandle) override {
        return std::make_unique<NoInput>();
    }
    std::expected<std::unique_ptr<relay::CaptureChild>, platform::SystemError> start_capture(
        const std::vector<std::string>&) override {
        return std::make_unique<PipeChild>(fd_);
    }

private:
    asio::any_io_executor io_;
    int fd_;
};

void BM_RelayTenMegabits(benchmark::State& state) {
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        Server server;
        server.start();
        asio::thread_pool workers(2);
        runtime::Queue<signalling::Envelope> outgoing;
        runtime::Queue<signalling::SessionEvent> events;
        relay::RelayInputs inputs;
        inputs.config.api_url = "http://127.0.0.1:" + std::to_string(server.acceptor.local_endpoint().port());
        inputs.config.token = "bench";
        inputs.session_id = "bench";
        inputs.outgoing = outgoing.sender();
        inputs.events = signalling::SessionEventSender(events.sender(), "bench");
        inputs.window = 1;
        inputs.window_pid = 1;
        // Taken before the relay starts, so its set-up counts towards its CPU.
        double cpu0 = process_cpu_seconds();
        auto task =
            relay::spawn_relay(workers.get_executor(),
                               std::make_shared<BenchEnvironment>(workers.get_executor(), fds[0]), std::move(inputs));

        // The writer plays FFmpeg: one 16 KiB fragment at a time, at the target rate.
        double writer_cpu = 0;
        std::thread writer([&] {
            double c0 = thread_cpu_seconds();
            std::vector<char> chunk(relay::kRelayChunkBytes, 'v');
            auto period = std::chrono::duration<double>(chunk.size() * 8 / kBitsPerSecond);
            auto start = Clock::now();
            // Each write waits until start + i periods, an absolute schedule, so drift does not
            // add up; a short or failed write ends the writer.
            for (int i = 0; Clock::now() - start < kRunTime; ++i) {
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * i));
                std::int64_t stamp = now_ns();
                std::memcpy(chunk.data(), &stamp, sizeof stamp);
                if (::write(fds[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
            }
            writer_cpu = thread_cpu_seconds() - c0;
        });
        writer.join();
        // Gives the last chunks 100 ms to reach the server before the process CPU is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        double cpu = process_cpu_seconds() - cpu0;
        // The relay is aborted before the pipe's write end and the acceptor are closed, and the
        // server thread is joined before its CPU time is read.
        task->abort();
        ::close(fds[1]);
        server.acceptor.close();
        server.thread.join();
        // The writer's and the server's own thread CPU are taken off the process total, leaving
        // the relay and whatever else ran in the process.
        cpu -= writer_cpu + server.cpu;

        std::vector<double> delays;
        {
            std::lock_guard lock(server.mutex);
            delays = server.delays_us;
        }
        if (delays.empty()) {
            state.SkipWithError("no frame arrived");
            return;
        }
        std::sort(delays.begin(), delays.end());
        state.counters["frames"] = static_cast<double>(delays.size());
        state.counters["p50_us"] = delays[delays.size() / 2];
        // The min clamps the index on small counts; with 381 frames p99 is element 377.
        state.counters["p99_us"] = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
        // CPU share of one core over the nominal run: for example 0.05 s of CPU in 5 s gives 1%.
        state.counters["relay_cpu_pct"] = 100.0 * cpu / std::chrono::duration<double>(kRunTime).count();
        // Manual time reports the nominal run time, not the set-up and teardown around it.
        state.SetIterationTime(std::chrono::duration<double>(kRunTime).count());
    }
}
BENCHMARK(BM_RelayTenMegabits)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
