#include "core/console.h"

#include <fmt/format.h>

#include <string>

#include "core/text.h"
#include "core/unicode.h"

namespace tesvan {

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
