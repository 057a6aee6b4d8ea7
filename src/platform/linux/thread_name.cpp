#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace tesvan::platform {

void set_current_thread_name(std::string_view name) {
    // The kernel keeps 15 bytes of a thread name.
    std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace tesvan::platform
