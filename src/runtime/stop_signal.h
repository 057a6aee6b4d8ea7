#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tesvan::runtime {

// A watched boolean with one sender and any number of receivers. A receiver sees each value
// published after it subscribed, and the sender's destruction, as a change.
class StopSignal {
    struct State {
        std::mutex mutex;
        bool value = false;
        std::uint64_t version = 0;
        bool sender_alive = true;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, std::function<void()>> watchers;  // one per live receiver
    };

public:
    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& other) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                unsubscribe();
                state_ = std::move(other.state_);
                seen_ = other.seen_;
                id_ = other.id_;
            }
            return *this;
        }
        ~Receiver() { unsubscribe(); }

        // True once a value was published after the subscription, or the sender is gone.
        bool changed() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->version != seen_ || !state_->sender_alive;
        }

        // Called (on the publishing thread, outside any lock of the signal) at every change.
        void on_change(std::function<void()> watcher) {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->watchers[id_] = std::move(watcher);
        }

    private:
        friend class StopSignal;
        void unsubscribe() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->watchers.erase(id_);
            state_.reset();
        }
        std::shared_ptr<State> state_;
        std::uint64_t seen_ = 0;
        std::uint64_t id_ = 0;
    };

    StopSignal() : state_(std::make_shared<State>()) {}
    StopSignal(StopSignal&&) noexcept = default;
    StopSignal& operator=(StopSignal&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    ~StopSignal() { drop(); }

    explicit operator bool() const { return state_ != nullptr; }

    Receiver subscribe() {
        Receiver receiver;
        if (!state_) return receiver;
        std::lock_guard lock(state_->mutex);
        receiver.state_ = state_;
        receiver.seen_ = state_->version;
        receiver.id_ = state_->next_id++;
        state_->watchers[receiver.id_] = nullptr;
        return receiver;
    }

    std::size_t receiver_count() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->watchers.size();
    }

    // False when no receiver exists; the value is then not stored.
    bool publish(bool value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->watchers.empty()) return false;
            state_->value = value;
            ++state_->version;
        }
        notify();
        return true;
    }

private:
    void notify() {
        std::map<std::uint64_t, std::function<void()>> watchers;
        {
            std::lock_guard lock(state_->mutex);
            watchers = state_->watchers;
        }
        for (auto& [id, watcher] : watchers) {
            if (watcher) watcher();
        }
    }
    void drop() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        notify();
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

}  // namespace tesvan::runtime
