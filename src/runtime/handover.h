#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waker.h"

namespace tesvan::runtime {

// Hands one value from any thread (a library's callback, a thread of our own) to coroutines that
// wait for it on their own executors, each until a deadline of its own. Only the first value
// counts. Hold it in a shared_ptr when the giving side may outlive the waiting one.
template <class T>
class Handover {
public:
    void finish(T value) {
        std::lock_guard lock(mutex_);
        if (value_) return;
        value_ = std::move(value);
        // Under the lock, so that a waiter that goes meanwhile (with its executor) is not woken after:
        // a wake only posts to the waiter's executor and never runs it here.
        for (auto& [id, wake] : waiting_) wake();
        waiting_.clear();
    }

    bool finished() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

    // True once the value is there (then read it with value() or take()), false when the
    // deadline came first.
    boost::asio::awaitable<bool> wait_until(Waker::Clock::time_point deadline) {
        auto waker = Waker::create(co_await boost::asio::this_coro::executor);
        Registration registration(*this, waker->notifier());
        while (!finished() && Waker::Clock::now() < deadline) co_await waker->wait_until(deadline);
        co_return finished();
    }

    // Only after wait_until has returned true.
    const T& value() const { return *value_; }
    T take() { return std::move(*value_); }

private:
    // A waiter's wake, taken back however its wait ends, also when its coroutine is destroyed.
    class Registration {
    public:
        Registration(Handover& owner, std::function<void()> wake) : owner_(owner) {
            std::lock_guard lock(owner_.mutex_);
            id_ = owner_.next_id_++;
            owner_.waiting_.emplace(id_, std::move(wake));
        }
        ~Registration() {
            std::lock_guard lock(owner_.mutex_);
            owner_.waiting_.erase(id_);
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        Handover& owner_;
        std::uint64_t id_ = 0;
    };

    mutable std::mutex mutex_;
    std::optional<T> value_;
    std::map<std::uint64_t, std::function<void()>> waiting_;
    std::uint64_t next_id_ = 0;
};

}  // namespace tesvan::runtime
