#include "platform/interrupt.h"

#include <csignal>
#include <cstdlib>

namespace tesvan::platform {

void end_process_as_interrupted() {
    // Killed by the signal, as without a handler, so the parent sees the usual status.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    std::_Exit(128 + SIGINT);
}

}  // namespace tesvan::platform
