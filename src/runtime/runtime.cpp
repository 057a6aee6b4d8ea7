#include "runtime/runtime.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

namespace tesvan::runtime {

namespace {

constexpr unsigned kBlockingThreads = 4;

// A count of threads still to arrive. Not std::latch: with it, the MinGW build now and then
// hung under Wine on a busy machine; this one did not.
class StartGate {
public:
    explicit StartGate(unsigned count) : left_(count) {}

    void count_down(unsigned count = 1) {
        std::lock_guard lock(mutex_);
        left_ -= count;
        if (left_ == 0) all_arrived_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        all_arrived_.wait(lock, [this] { return left_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_arrived_;
    unsigned left_;
};

}  // namespace

std::expected<std::unique_ptr<Runtime>, platform::SystemError> Runtime::build() {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    // Every thread is running before the runtime is handed out: the command line may end the
    // process right away, and both Wine (with a client error on standard error) and the leak
    // checker (with its own thread records) report a thread that is still starting while the
    // process exits. Each thread keeps its reference to the gate until it has passed it.
    auto started = std::make_shared<StartGate>(workers + kBlockingThreads);
    unsigned pending = workers + kBlockingThreads;
    std::unique_ptr<Runtime> runtime;
    auto start_threads = [&](asio::io_context& io, unsigned count, std::vector<std::thread>& threads) {
        for (unsigned i = 0; i < count; ++i) {
            threads.emplace_back([io = &io, started]() mutable {
                started->count_down();
                started.reset();
                io->run();
            });
            --pending;
        }
    };
    try {
        runtime.reset(new Runtime());
        runtime->workers_guard_.emplace(runtime->workers_.get_executor());
        runtime->blocking_guard_.emplace(runtime->blocking_.get_executor());
        start_threads(runtime->workers_, workers, runtime->worker_threads_);
        start_threads(runtime->blocking_, kBlockingThreads, runtime->blocking_threads_);
    } catch (const std::system_error& e) {
        started->count_down(pending);
        return std::unexpected(platform::system_error_from_library(e.code()));
    } catch (const boost::system::system_error& e) {
        // Asio's own failures (an event queue that cannot be made) carry the system's code.
        started->count_down(pending);
        return std::unexpected(platform::system_error_from_code(e.code().value()));
    }
    started->wait();
    return runtime;
}

Runtime::~Runtime() {
    // Tasks still alive are cancelled with the runtime.
    workers_guard_.reset();
    workers_.stop();
    for (auto& thread : worker_threads_) thread.join();
    blocking_guard_.reset();
    blocking_.stop();
    for (auto& thread : blocking_threads_) thread.join();
}

}  // namespace tesvan::runtime
