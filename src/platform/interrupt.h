#pragma once

namespace tesvan::platform {

// Ends the process as the console's default Ctrl+C handling does.
[[noreturn]] void end_process_as_interrupted();

}  // namespace tesvan::platform
