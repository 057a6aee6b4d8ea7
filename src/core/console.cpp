#include "core/console.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "core/text.h"
#include "platform/console.h"

namespace tesvan {
namespace {

std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

void write_whole(std::FILE* stream, std::string_view text) {
    std::lock_guard lock(console_mutex());
    // The C stream is flushed after every write, so nothing of it waits behind a console write.
    if (platform::write_to_console(stream == stdout ? platform::StdStream::Output : platform::StdStream::Error, text)) {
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

std::string console_escaped(std::string_view outside_text) {
    std::string valid = is_valid_utf8(outside_text) ? std::string(outside_text) : utf8_lossy(outside_text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        std::size_t start = i;
        std::uint32_t cp = next_code_point(valid, i);
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            out += fmt::format("\\u{{{:x}}}", cp);
        } else {
            out.append(valid, start, i - start);
        }
    }
    return out;
}

}  // namespace tesvan
