#include "platform/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tesvan::platform {
namespace {

std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

void write_whole(std::FILE* stream, std::string_view text) {
    std::lock_guard lock(console_mutex());
    // The C stream is flushed after every write, so nothing of it waits behind a console write.
    if (write_to_console(stream == stdout ? StdStream::Output : StdStream::Error, text)) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_out(std::string_view line) { write_whole(stdout, std::string(line) + '\n'); }
void print_err(std::string_view line) { write_whole(stderr, std::string(line) + '\n'); }
void write_out_raw(std::string_view text) { write_whole(stdout, text); }
void write_err_raw(std::string_view text) { write_whole(stderr, text); }

}  // namespace tesvan::platform
