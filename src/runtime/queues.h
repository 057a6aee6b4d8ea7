#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tesvan::runtime {

// An unbounded multi-producer queue with one consumer. Senders never wait; once the queue is
// closed every send is refused and the item dropped by its sender.
template <class T>
class Queue {
    struct State {
        std::mutex mutex;
        std::deque<T> items;
        bool closed = false;
        std::function<void()> wake;  // called after every accepted send, outside the lock
    };

public:
    class Sender {
    public:
        Sender() = default;
        // False when the queue is closed (or the sender is empty).
        bool send(T item) const {
            if (!state_) return false;
            std::function<void()> wake;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->closed) return false;
                state_->items.push_back(std::move(item));
                wake = state_->wake;
            }
            if (wake) wake();
            return true;
        }

    private:
        friend class Queue;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Queue() : state_(std::make_shared<State>()) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue() { close(); }

    Sender sender() const { return Sender(state_); }

    // Set before any send can happen; the consumer uses it to wake its wait.
    void on_send(std::function<void()> wake) {
        std::lock_guard lock(state_->mutex);
        state_->wake = std::move(wake);
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    bool empty() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.empty();
    }

    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->wake = nullptr;
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace tesvan::runtime
