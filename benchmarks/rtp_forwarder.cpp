// One local RTP forwarder fed H.264-sized RTP in 60 fps frame bursts at 10 and 50 Mbit/s, into a
// track that records when each write ended. Reports the forwarder thread's CPU time per packet
// and as a share of one core, packets lost, and two latencies: send to end of write (which includes
// the kernel's loopback delivery, the wake-up and the wait behind the rest of the burst), and
// receive to end of write: for a packet that was already waiting when the previous write ended,
// the time between the two write ends (the forwarder received it right then); for one that
// was not, its send to write end, which bounds it from above.
#include "media/rtp_forwarder.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacketBytes = 1200;
constexpr auto kDuration = std::chrono::seconds(3);

std::int64_t now_ns() { return Clock::now().time_since_epoch() / std::chrono::nanoseconds(1); }

std::int64_t thread_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Keeps the latency of every write; the forwarder's task is its only writer.
class TimingTrack final : public tesvan::media::RtpTrack {
public:
    explicit TimingTrack(std::size_t expected) { latencies_ns.reserve(expected); }
    tesvan::Result<> write_rtp(std::span<const std::uint8_t> packet) override {
        std::int64_t sent = 0;
        std::memcpy(&sent, packet.data() + 12, sizeof sent);
        std::int64_t end = now_ns();
        latencies_ns.push_back(end - sent);
        service_ns.push_back(sent < last_end_ ? end - last_end_ : end - sent);
        last_end_ = end;
        return {};
    }
    std::vector<std::int64_t> latencies_ns;
    std::vector<std::int64_t> service_ns;

private:
    std::int64_t last_end_ = 0;
};

void BM_ForwardRtp(benchmark::State& state) {
    const double mbit = static_cast<double>(state.range(0));
    const double packets_per_second = mbit * 1e6 / 8 / kPacketBytes;
    const int per_frame = static_cast<int>(packets_per_second / 60 + 0.5);
    const auto expected = static_cast<std::size_t>(packets_per_second * 3.2);

    for (auto _ : state) {
        asio::io_context io(1);
        auto work = asio::make_work_guard(io);
        tesvan::runtime::StopSignal stop;
        auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto track = std::make_shared<TimingTrack>(expected);
        udp::socket socket(asio::make_strand(io), udp::endpoint(asio::ip::address_v4::loopback(), 0));
        udp::endpoint target = socket.local_endpoint();
        auto task = tesvan::media::spawn_local_rtp_forwarder(std::move(socket), track, stop.subscribe(), counter);
        std::thread runner([&] { io.run(); });
        auto cpu_now = [&] {
            std::promise<std::int64_t> p;
            asio::post(io, [&] { p.set_value(thread_cpu_ns()); });
            return p.get_future().get();
        };

        asio::io_context send_io;
        udp::socket sender(send_io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::vector<std::uint8_t> packet(kPacketBytes, 0x5A);
        packet[0] = 0x80;
        packet[1] = 96;
        std::uint64_t sent = 0;
        std::int64_t cpu_start = cpu_now();
        auto start = Clock::now();
        for (std::int64_t frame = 0; Clock::now() - start < kDuration; ++frame) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(frame * 1'000'000 / 60));
            for (int i = 0; i < per_frame; ++i, ++sent) {
                packet[2] = static_cast<std::uint8_t>(sent >> 8);
                packet[3] = static_cast<std::uint8_t>(sent);
                std::int64_t t = now_ns();
                std::memcpy(packet.data() + 12, &t, sizeof t);
                sender.send_to(asio::buffer(packet), target);
            }
        }
        auto wall = Clock::now() - start;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::int64_t cpu = cpu_now() - cpu_start;
        stop.publish(true);
        work.reset();
        runner.join();

        std::sort(track->latencies_ns.begin(), track->latencies_ns.end());
        std::sort(track->service_ns.begin(), track->service_ns.end());
        auto pct = [](const std::vector<std::int64_t>& v, double q) {
            return v.empty() ? 0.0 : static_cast<double>(v[static_cast<std::size_t>(q * (v.size() - 1))]) / 1e3;
        };
        std::uint64_t got = counter->load();
        state.counters["packets"] = static_cast<double>(sent);
        state.counters["lost"] = static_cast<double>(sent - got);
        state.counters["lost_pct"] = sent ? 100.0 * static_cast<double>(sent - got) / static_cast<double>(sent) : 0;
        state.counters["cpu_ns_per_packet"] = got ? static_cast<double>(cpu) / static_cast<double>(got) : 0;
        state.counters["core_pct"] =
            100.0 * static_cast<double>(cpu) / static_cast<double>(std::chrono::nanoseconds(wall).count());
        state.counters["recv_write_p50_us"] = pct(track->service_ns, 0.50);
        state.counters["recv_write_p99_us"] = pct(track->service_ns, 0.99);
        state.counters["send_write_p50_us"] = pct(track->latencies_ns, 0.50);
        state.counters["send_write_p99_us"] = pct(track->latencies_ns, 0.99);
    }
}

BENCHMARK(BM_ForwardRtp)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
