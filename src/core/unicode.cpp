/*
 * Decodes and encodes UTF-8 one code point at a time; `utf8_sequence_length` validates, while
 * `next_code_point` decodes without checking.
 */
#include "core/unicode.h"

namespace tesvan {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i, bool allow_surrogates) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    // `i` must lie inside `s`. The lead-byte ranges rule out C0, C1 and F5 and above, so two-byte
    // overlong forms never get past this point.
    std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        std::uint8_t b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Three- and four-byte overlong forms and values above U+10FFFF are refused after decoding:
    // `E2 82 AC` gives 0x20AC and length 3.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (!allow_surrogates && is_surrogate(cp)) return 0;
    return len;
}

std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<std::uint8_t>(s[i++]);
    if (b0 < 0x80) return b0;
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 continuation
    // bytes. A truncated sequence stops at the end of the text.
    std::uint32_t cp = b0 & (0x3F >> extra);
    while (extra-- > 0 && i < s.size()) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i++]) & 0x3F);
    return cp;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace tesvan
