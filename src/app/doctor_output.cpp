#include "app/doctor_output.h"

#include "core/text.h"
#include "core/unicode.h"

namespace tesvan::app {

std::string gpu_name_from_query(int exit_code, std::string_view out) {
    if (exit_code != 0 || !is_valid_utf8(out)) return kGpuNotDetected;
    std::size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    // "\r\n" ends the line too; a lone '\r' at the very end of the output is part of it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line.empty() ? kGpuNotDetected : std::string(line);
}

bool has_word(std::string_view text, std::string_view word) {
    std::size_t start = 0;
    auto check = [&](std::size_t end) { return text.substr(start, end - start) == word; };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t next = i;
        if (is_unicode_whitespace(next_code_point(text, next))) {
            if (check(i)) return true;
            start = next;
        }
        i = next;
    }
    return check(text.size());
}

}  // namespace tesvan::app
