#pragma once

#include <functional>

namespace tesvan::runtime {

// Ctrl+C for the waits that honour it. One watcher serves the whole process: a Ctrl+C caught
// while a wait listens stays pending until a wait takes it, even when that wait has already
// chosen another source or ended, so no Ctrl+C is lost between two waits. A Ctrl+C while no
// wait listens gets the console's default handling and ends the process at once.
class CtrlCListener {
public:
    // Listens until destroyed; `wake` is called from another thread when Ctrl+C arrives.
    explicit CtrlCListener(std::function<void()> wake);
    ~CtrlCListener();
    CtrlCListener(const CtrlCListener&) = delete;
    CtrlCListener& operator=(const CtrlCListener&) = delete;

    // Whether a Ctrl+C is pending (caught now or left by an earlier wait).
    bool pressed() const;
};

// Takes the pending Ctrl+C: the caller acts on it.
void take_ctrl_c();

// Handles a Ctrl+C that arrives now, as the signal handler does; for tests.
void deliver_ctrl_c();

// Leaves a Ctrl+C pending as a wait would have caught it, whether or not one listens now; for tests.
void mark_ctrl_c_pending();

}  // namespace tesvan::runtime
