#include "runtime/ctrl_c.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/interrupt.h"

namespace tesvan::runtime {
namespace {

namespace asio = boost::asio;

// The signal handler stays installed once the first listener has started. Whether a Ctrl+C is
// honoured is decided when it arrives, under the lock that listeners take, so every Ctrl+C
// either becomes pending or ends the process. The watcher's own thread delivers Ctrl+C while
// the main thread is busy (in a blocking request), so the default ending is not delayed.
class Watch {
public:
    static Watch& get() {
        // Never destroyed: its thread may still deliver a Ctrl+C while the process exits.
        static Watch* watch = new Watch();
        return *watch;
    }

    void listen(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
        listening_ = true;
    }

    void stop_listening() {
        std::lock_guard lock(mutex_);
        listening_ = false;
        wake_ = nullptr;
    }

    bool pending() const {
        std::lock_guard lock(mutex_);
        return pending_ || broken_;
    }

    void take() {
        std::lock_guard lock(mutex_);
        pending_ = false;
    }

    void mark_pending() {
        std::lock_guard lock(mutex_);
        pending_ = true;
        if (wake_) wake_();
    }

    void deliver() {
        std::unique_lock lock(mutex_);
        if (!listening_) {
            lock.unlock();
            platform::end_process_as_interrupted();
        }
        pending_ = true;
        if (wake_) wake_();
    }

private:
    Watch() : guard_(io_.get_executor()), signals_(io_) {
        boost::system::error_code ec;
        signals_.add(SIGINT, ec);
        // When the signal handler cannot be registered, every wait sees a pending Ctrl+C.
        broken_ = static_cast<bool>(ec);
        if (broken_) return;
        arm();
        try {
            std::thread([this] { io_.run(); }).detach();
        } catch (const std::system_error&) {
            broken_ = true;
            signals_.clear(ec);
        }
    }

    void arm() {
        signals_.async_wait([this](const boost::system::error_code& ec, int) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                std::lock_guard lock(mutex_);
                broken_ = true;
                if (wake_) wake_();
                return;
            }
            deliver();
            arm();
        });
    }

    mutable std::mutex mutex_;
    bool listening_ = false;
    bool pending_ = false;
    bool broken_ = false;
    std::function<void()> wake_;
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::signal_set signals_;
};

}  // namespace

CtrlCListener::CtrlCListener(std::function<void()> wake) { Watch::get().listen(std::move(wake)); }

CtrlCListener::~CtrlCListener() { Watch::get().stop_listening(); }

bool CtrlCListener::pressed() const { return Watch::get().pending(); }

void take_ctrl_c() { Watch::get().take(); }

void deliver_ctrl_c() { Watch::get().deliver(); }

void mark_ctrl_c_pending() { Watch::get().mark_pending(); }

}  // namespace tesvan::runtime
