#include "platform/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace tesvan::platform {

void set_current_thread_name(std::string_view name) {
    // The kernel keeps 15 bytes of a thread name; the cut never splits a UTF-8 character.
    std::size_t size = std::min<std::size_t>(name.size(), 15);
    if (size < name.size()) {
        while (size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
    }
    std::string cut(name.substr(0, size));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace tesvan::platform
