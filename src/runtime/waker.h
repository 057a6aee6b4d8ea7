#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tesvan::runtime {

// Lets other threads wake a coroutine that waits on its executor. A wake that comes before
// the wait is kept, so none is lost.
class Waker : public std::enable_shared_from_this<Waker> {
public:
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<Waker> create(boost::asio::any_io_executor executor) {
        return std::shared_ptr<Waker>(new Waker(std::move(executor)));
    }

    // Callable from any thread, also after the waker is gone.
    std::function<void()> notifier() {
        std::weak_ptr<Waker> weak = shared_from_this();
        auto executor = timer_.get_executor();
        return [weak, executor] {
            boost::asio::post(executor, [weak] {
                if (auto self = weak.lock()) {
                    self->pending_ = true;
                    self->timer_.cancel();
                }
            });
        };
    }

    // Returns at the next wake or at `deadline`, whichever comes first. Run on the executor.
    boost::asio::awaitable<void> wait_until(Clock::time_point deadline) {
        if (!pending_) {
            timer_.expires_at(deadline);
            boost::system::error_code ignored;
            co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        }
        pending_ = false;
    }

    boost::asio::awaitable<void> wait() { return wait_until(Clock::time_point::max()); }

private:
    explicit Waker(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

    boost::asio::steady_timer timer_;
    bool pending_ = false;
};

}  // namespace tesvan::runtime
