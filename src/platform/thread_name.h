#pragma once

#include <string_view>

namespace tesvan::platform {

// Names the calling thread for debuggers and process listings; failures are ignored.
void set_current_thread_name(std::string_view name);

}  // namespace tesvan::platform
