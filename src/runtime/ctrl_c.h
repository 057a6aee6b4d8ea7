#pragma once

#include <functional>

namespace tesvan::runtime {

// Ctrl+C for the waits that honour it. One watch serves the whole process: a press caught
// while a wait listens stays pending until a wait takes it, even when the wait has already
// chosen another source or ended, so no press is lost between two waits. A press while no
// wait listens gets the console's default handling and ends the process at once.
class CtrlCListener {
public:
    // Listens until destroyed; `wake` is called from another thread at a press.
    explicit CtrlCListener(std::function<void()> wake);
    ~CtrlCListener();
    CtrlCListener(const CtrlCListener&) = delete;
    CtrlCListener& operator=(const CtrlCListener&) = delete;

    // A press is pending (caught now or left by an earlier wait).
    bool pressed() const;
};

// Takes the pending press: the caller acts on it.
void take_ctrl_c();

// What the watch does with a press that arrives now; the signal handler's own path, for tests.
void deliver_ctrl_c();

// A press as a wait would have caught it, whether or not one listens now; for tests.
void mark_ctrl_c_pending();

}  // namespace tesvan::runtime
