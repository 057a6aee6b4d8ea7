// Time from handing an event to the input thread until its SendInput call, with the game in the
// foreground: a steady 1,000 events a second, and bursts of 256. The seam is a fake that records the
// time of each call. The window check in each loop iteration of the input thread answers at once, as
// the product's does for a window of the game's own process; the "snapshot" variants ask the product's
// check about a window of a descendant process (a launcher game: this process is the root, a child of
// it owns the window), which walks the real process list when the owner's chain has changed and
// otherwise re-reads only that chain.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "game/process_tree.h"
#include "input/scoped_input.h"
#include "platform/process_services.h"

// Declared for posix_spawnp in Child, so the spawned process gets this process's environment.
extern char** environ;

namespace {

using namespace tesvan;
using Clock = std::chrono::steady_clock;

// The fake names kGame as the foreground window and kGamePid as its owner, the same values passed
// to start_scoped_input, so the foreground checks pass on each loop iteration.
constexpr platform::WindowHandle kGame = 1;
constexpr std::uint32_t kGamePid = 4242;

// One object serves as all three seams handed to input::Desktop{fake, fake, fake}: send_input
// stamps each call, the window queries describe a foreground, non-minimised 1920x1080 game window,
// and each device call fails with an error code.
class StampingDesktop final : public platform::InputSystem, public input::GameWindows, public platform::DeviceIo {
public:
    // stamps is sized once, before the input thread starts, so send_input only writes into
    // existing slots and never reallocates; the window owner's process is spawned only for the
    // snapshot variants.
    explicit StampingDesktop(std::size_t capacity, bool snapshot) : stamps(capacity), snapshot_(snapshot) {
        if (snapshot_) window_owner_.emplace();
    }
    // False when the launcher game's window owner could not be started.
    bool ready() const { return !snapshot_ || (window_owner_ && window_owner_->pid != 0); }

    // stamps[i] is the time of the i-th send_input call; the benchmarks pair it with the i-th
    // event the queue accepted, which holds only while each event makes exactly one call, in
    // order.
    std::vector<Clock::time_point> stamps;
    // Written only by the input thread; the release store publishes stamps[i] before the new
    // count, so a reader whose acquire load sees sent >= n may read stamps[0..n-1].
    std::atomic<std::size_t> sent{0};

    // A relaxed load is enough because this thread is the only writer. Calls past capacity are
    // counted but not stamped, and the whole span is reported as injected.
    std::uint32_t send_input(std::span<const platform::InputRecord> records) override {
        std::size_t i = sent.load(std::memory_order_relaxed);
        if (i < stamps.size()) stamps[i] = Clock::now();
        sent.store(i + 1, std::memory_order_release);
        return static_cast<std::uint32_t>(records.size());
    }
    platform::WindowHandle foreground_window() override { return kGame; }
    bool set_foreground_window(platform::WindowHandle) override { return true; }
    bool is_iconic(platform::WindowHandle) override { return false; }
    bool show_window_async(platform::WindowHandle, int) override { return true; }
    bool attach_thread_input(std::uint32_t, std::uint32_t, bool) override { return false; }
    void switch_to_this_window(platform::WindowHandle, bool) override {}
    std::uint32_t current_thread_id() override { return 1; }
    std::uint32_t window_thread_id(platform::WindowHandle) override { return 2; }
    std::optional<platform::ScreenPoint> client_to_screen(platform::WindowHandle, platform::ScreenPoint p) override {
        return p;
    }
    int system_metrics(int) override { return 1920; }

    std::uint32_t window_process_id(platform::WindowHandle) override { return kGamePid; }
    std::optional<input::ClientSize> client_size(platform::WindowHandle) override {
        return input::ClientSize{1920, 1080};
    }
    // In snapshot mode this runs the real owner check against the live process list, with this
    // process as root and the spawned child as owner; DoNotOptimize keeps the unused result from
    // being optimised away. The answer is true either way, so only the check's cost is measured.
    bool belongs_to_process(std::uint32_t, platform::WindowHandle) override {
        if (snapshot_) {
            benchmark::DoNotOptimize(owner_check_.belongs(platform::system_processes(),
                                                          static_cast<std::uint32_t>(::getpid()), window_owner_->pid));
        }
        return true;
    }

    // No bus: the injector takes the keyboard fallback.
    std::expected<platform::InterfaceSet, platform::Win32Code> open_interface_set(const platform::Guid&) override {
        return std::unexpected(platform::kErrorFileNotFound);
    }
    std::expected<platform::DeviceInterface, platform::Win32Code> enum_interface(const platform::InterfaceSet&,
                                                                                 const platform::Guid&,
                                                                                 std::uint32_t) override {
        return std::unexpected(platform::kErrorNoMoreItems);
    }
    std::expected<std::wstring, platform::Win32Code> interface_path(const platform::InterfaceSet&,
                                                                    const platform::DeviceInterface&) override {
        return std::unexpected(platform::kErrorFileNotFound);
    }
    std::expected<platform::DeviceHandle, platform::Win32Code> open_device(const std::wstring&) override {
        return std::unexpected(platform::kErrorFileNotFound);
    }
    std::expected<platform::EventHandle, platform::Win32Code> create_event() override {
        return std::unexpected(platform::kErrorFileNotFound);
    }
    std::expected<void, platform::Win32Code> io_control(const platform::DeviceHandle&, const platform::EventHandle&,
                                                        std::uint32_t, std::span<const std::uint8_t>) override {
        return std::unexpected(platform::kErrorInvalidHandle);
    }
    void destroy_interface_set(std::uintptr_t) noexcept override {}
    void close_handle(std::uintptr_t) noexcept override {}

private:
    // The launcher game's window owner: a child of this process, for as long as the desktop lives.
    struct Child {
        std::uint32_t pid = 0;
        // Runs "sleep 600" found through PATH; if the spawn fails pid stays 0, which ready()
        // reports as not ready.
        Child() {
            char sleep[] = "sleep", seconds[] = "600";
            char* argv[] = {sleep, seconds, nullptr};
            pid_t child = 0;
            if (posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) == 0)
                pid = static_cast<std::uint32_t>(child);
        }
        // SIGKILL, then waitpid reaps the child so it does not linger as a zombie; nothing is done
        // when the spawn failed.
        ~Child() {
            if (pid == 0) return;
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
        }
    };

    bool snapshot_;
    std::optional<Child> window_owner_;
    // One check object for the desktop's lifetime, so whatever it keeps between calls carries from
    // one loop iteration of the input thread to the next.
    game::WindowOwnerCheck owner_check_;
};

// Takes the latencies by value so it can sort them. Percentiles are picked by index: with 2000
// samples the median is element 1000 and p99 element 1980; with 5120 samples p99 is element 5068.
// dropped is reported even when nothing was handed over.
void report(benchmark::State& state, std::vector<Clock::duration> latencies, std::size_t dropped) {
    state.counters["dropped"] = static_cast<double>(dropped);
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    state.counters["median_us"] = us(latencies[latencies.size() / 2]);
    state.counters["p99_us"] = us(latencies[latencies.size() * 99 / 100]);
    state.counters["max_us"] = us(latencies.back());
}

// One relative move per event: exactly one SendInput call each.
input::Mouse move() { return input::Mouse{1, 0, 0, {}, {}}; }

// Yields until the input thread's count reaches count or ten seconds pass; on timeout it returns
// without any signal. The acquire load pairs with the release store in send_input.
void wait_for(const StampingDesktop& desktop, std::size_t count) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (desktop.sent.load(std::memory_order_acquire) < count && Clock::now() < deadline) std::this_thread::yield();
}

// 2000 events at 1 ms spacing, about two seconds per run.
void steady(benchmark::State& state, bool snapshot) {
    constexpr std::size_t kEvents = 2000;
    std::vector<Clock::duration> latencies;
    std::size_t dropped = 0;
    for (auto _ : state) {
        StampingDesktop fake(kEvents, snapshot);
        if (!fake.ready()) {
            state.SkipWithError("could not start the window owner's process");
            return;
        }
        std::vector<Clock::time_point> handed;  // of the events the queue took, in order
        handed.reserve(kEvents);
        {
            // The inner block ends the ScopedInput before the stamps are read into latencies.
            input::ScopedInput scoped = input::start_scoped_input(kGamePid, kGame, input::Desktop{fake, fake, fake});
            input::InputSender sender = scoped.sender();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the thread's start
            auto next = Clock::now();
            for (std::size_t i = 0; i < kEvents; ++i) {
                // Sleeping to an absolute schedule keeps a late wake-up from pushing every later
                // event back.
                std::this_thread::sleep_until(next);
                next += std::chrono::milliseconds(1);
                // Taken before try_send, so each latency includes the time spent enqueueing.
                auto now = Clock::now();
                // A refused event is counted as dropped and not added to handed, which keeps
                // handed[i] paired with stamps[i].
                if (sender.try_send(move())) {
                    handed.push_back(now);
                } else {
                    ++dropped;
                }
            }
            // Waits only for the events that were accepted, so dropped events do not hold the run
            // for ten seconds.
            wait_for(fake, handed.size());
        }
        for (std::size_t i = 0; i < handed.size(); ++i) latencies.push_back(fake.stamps[i] - handed[i]);
    }
    report(state, std::move(latencies), dropped);
}

// 20 bursts of 256 events, 5120 in all, each burst sent back to back with no pacing.
void bursts(benchmark::State& state, bool snapshot) {
    constexpr std::size_t kBurst = 256;
    constexpr std::size_t kBursts = 20;
    std::vector<Clock::duration> latencies;
    std::size_t dropped = 0;
    for (auto _ : state) {
        StampingDesktop fake(kBurst * kBursts, snapshot);
        if (!fake.ready()) {
            state.SkipWithError("could not start the window owner's process");
            return;
        }
        std::vector<Clock::time_point> handed;
        handed.reserve(kBurst * kBursts);
        {
            input::ScopedInput scoped = input::start_scoped_input(kGamePid, kGame, input::Desktop{fake, fake, fake});
            input::InputSender sender = scoped.sender();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (std::size_t b = 0; b < kBursts; ++b) {
                for (std::size_t i = 0; i < kBurst; ++i) {
                    auto now = Clock::now();
                    if (sender.try_send(move())) {
                        handed.push_back(now);
                    } else {
                        ++dropped;
                    }
                }
                // Each burst is fully injected, then 20 ms of idle follow, so the next burst
                // starts with the input thread's queue drained.
                wait_for(fake, handed.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        for (std::size_t i = 0; i < handed.size(); ++i) latencies.push_back(fake.stamps[i] - handed[i]);
    }
    report(state, std::move(latencies), dropped);
}

void BM_Steady1000PerSecond(benchmark::State& state) { steady(state, false); }
void BM_Steady1000PerSecondWithSnapshot(benchmark::State& state) { steady(state, true); }
void BM_Bursts256(benchmark::State& state) { bursts(state, false); }
void BM_Bursts256WithSnapshot(benchmark::State& state) { bursts(state, true); }

void BM_ProcessSnapshot(benchmark::State& state) {
    // A full process-tree collection rooted at pid 1, for comparison with the snapshot variants.
    for (auto _ : state) benchmark::DoNotOptimize(game::collect_process_tree(platform::system_processes(), 1));
}

// One iteration in real time: each iteration is a whole timed run, and the counters carry the
// results.
BENCHMARK(BM_Steady1000PerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Steady1000PerSecondWithSnapshot)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bursts256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bursts256WithSnapshot)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
