// Cost of one process-tree lookup (a full snapshot plus the repeated passes over it) with a few
// hundred processes running, as the input thread and the media start pay it on every window check.
#include "game/process_tree.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

constexpr int kExtraProcesses = 300;

// Children that only wait to be killed; half of them with a child of their own, so the tree is deep.
class IdleProcesses {
public:
    explicit IdleProcesses(int count) {
        for (int i = 0; i < count; i += 2) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::setpgid(0, 0);
                if (::fork() == 0) {
                    ::pause();
                    ::_exit(0);
                }
                ::pause();
                ::_exit(0);
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~IdleProcesses() {
        for (pid_t pid : pids_) ::kill(-pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

void BM_CollectProcessTree(benchmark::State& state) {
    IdleProcesses idle(kExtraProcesses);
    auto self = static_cast<std::uint32_t>(::getpid());
    std::size_t members = 0;
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto tree = tesvan::game::collect_process_tree(self);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        members = tree.pids.size();
        benchmark::DoNotOptimize(tree);
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[static_cast<std::size_t>(0.99 * static_cast<double>(micros.size() - 1))];
    state.counters["tree_members"] = static_cast<double>(members);
    state.counters["processes"] = static_cast<double>(tesvan::platform::system_processes().snapshot().size());
}
BENCHMARK(BM_CollectProcessTree)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
