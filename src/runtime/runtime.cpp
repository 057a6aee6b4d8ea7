#include "runtime/runtime.h"

#include <algorithm>
#include <boost/asio/post.hpp>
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
    void arrive_and_wait() {
        count_down();
        wait();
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
    std::unique_ptr<Runtime> runtime(new Runtime());
    try {
        runtime->workers_guard_.emplace(runtime->workers_.get_executor());
        for (unsigned i = 0; i < workers; ++i) {
            runtime->worker_threads_.emplace_back([io = &runtime->workers_, started]() mutable {
                started->count_down();
                started.reset();
                io->run();
            });
            --pending;
        }
        runtime->blocking_ = std::make_unique<asio::thread_pool>(kBlockingThreads);
        // Each task holds its thread until all have arrived, so every pool thread takes one.
        for (unsigned i = 0; i < kBlockingThreads; ++i) {
            asio::post(*runtime->blocking_, [started] { started->arrive_and_wait(); });
            --pending;
        }
    } catch (const std::system_error& e) {
        started->count_down(pending);
        return std::unexpected(platform::system_error_from_library(e.code()));
    }
    started->wait();
    return runtime;
}

Runtime::~Runtime() {
    // Tasks still alive are cancelled with the runtime.
    workers_guard_.reset();
    workers_.stop();
    for (auto& thread : worker_threads_) thread.join();
    if (blocking_) {
        blocking_->stop();
        blocking_->join();
    }
}

}  // namespace tesvan::runtime
