/*
 * Provides three byte-wise encoders that share append_percent. Each byte is judged on its own, so
 * a multi-byte UTF-8 character becomes one %XX for each of its bytes.
 */
#include "core/form_encoding.h"

namespace tesvan {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The high nibble is written first, then the low one; '/' (0x2F) gives "%2F".
void append_percent(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

}  // namespace

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Reading bytes as unsigned char keeps bytes at or above 0x80 positive, so both nibbles stay
    // in 0 to 15. "a b&" gives "a+b%26".
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                    c == '-' || c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            append_percent(out, c);
        }
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '~' || c == '.';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            append_percent(out, c);
        }
    }
    return out;
}

std::string path_segment_encode(std::string_view text) {
    // URL parsers remove "." segments and resolve ".." to the parent, even when the dots are
    // written as %2E.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return percent_encode(text);
}

}  // namespace tesvan
