#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/system_error.h"

namespace tesvan::runtime {

namespace asio = boost::asio;

// The asynchronous runtime: the main task runs on the thread that blocks on it, spawned tasks
// on a pool of worker threads, and blocking work on a pool of its own.
class Runtime {
public:
    static std::expected<std::unique_ptr<Runtime>, platform::SystemError> build();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor worker_executor() { return workers_.get_executor(); }
    asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

    // Runs `task` as the main task on the calling thread until it completes.
    template <class T>
    T block_on(asio::awaitable<T> task) {
        std::optional<T> result;
        std::exception_ptr failure;
        asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e) result.emplace(std::move(value));
        });
        main_.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }

private:
    Runtime() = default;

    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    asio::io_context main_{1};
    asio::io_context workers_;
    std::optional<WorkGuard> workers_guard_;
    std::vector<std::thread> worker_threads_;
    // Threads of our own rather than Asio's thread pool, whose failure to start a thread would be
    // an exception of Boost's own, thrown from the middle of its constructor.
    asio::io_context blocking_;
    std::optional<WorkGuard> blocking_guard_;
    std::vector<std::thread> blocking_threads_;
};

}  // namespace tesvan::runtime
