#include "platform/console.h"

#include <csignal>

namespace tesvan::platform {

void prepare_process_console() {
    // A reader that went away turns into EPIPE on the write, which the console code ignores.
    std::signal(SIGPIPE, SIG_IGN);
}

// Linux terminals take UTF-8 bytes as they are.
bool write_to_console(StdStream, std::string_view) { return false; }

}  // namespace tesvan::platform
