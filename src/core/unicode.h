#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tesvan {

// The one codec of UTF-8 and UTF-16; the text conversions and the JSON reader both use it.

inline constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

constexpr bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool is_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
// The code point of a high and a low surrogate.
constexpr std::uint32_t join_surrogates(std::uint32_t high, std::uint32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid. `allow_surrogates` accepts
// encoded surrogates (WTF-8).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, bool allow_surrogates = false);

// The code point at `i` of valid UTF-8 (or WTF-8) text; `i` moves past it.
std::uint32_t next_code_point(std::string_view text, std::size_t& i);

// Appends the UTF-8 bytes of `code_point`; a surrogate comes out as WTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// The code point at `i` of UTF-16 units, a surrogate pair joined; a lone surrogate comes back as
// itself. `i` moves past it.
template <class Unit>
std::uint32_t next_utf16_code_point(std::basic_string_view<Unit> units, std::size_t& i) {
    std::uint32_t first = static_cast<std::uint16_t>(units[i++]);
    if (is_high_surrogate(first) && i < units.size()) {
        std::uint32_t second = static_cast<std::uint16_t>(units[i]);
        if (is_low_surrogate(second)) {
            ++i;
            return join_surrogates(first, second);
        }
    }
    return first;
}

// Appends the UTF-16 units of `code_point` (a pair above U+FFFF).
template <class Unit>
void append_utf16(std::basic_string<Unit>& out, std::uint32_t code_point) {
    if (code_point >= 0x10000) {
        code_point -= 0x10000;
        out += static_cast<Unit>(0xD800 + (code_point >> 10));
        out += static_cast<Unit>(0xDC00 + (code_point & 0x3FF));
    } else {
        out += static_cast<Unit>(code_point);
    }
}

// UTF-16 units from UTF-8 text, every invalid byte replaced with U+FFFD; `allow_surrogates` takes
// WTF-8, whose encoded surrogates come out as lone units.
template <class Unit>
std::basic_string<Unit> utf8_to_utf16_units(std::string_view text, bool allow_surrogates) {
    std::basic_string<Unit> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (utf8_sequence_length(text, i, allow_surrogates) == 0) {
            out += static_cast<Unit>(kReplacementCharacter);
            ++i;
        } else {
            append_utf16(out, next_code_point(text, i));
        }
    }
    return out;
}

// UTF-8 from UTF-16 units; a lone surrogate is kept as WTF-8 or replaced with U+FFFD.
template <class Unit>
std::string utf16_units_to_utf8(std::basic_string_view<Unit> units, bool keep_lone_surrogates) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size();) {
        std::uint32_t code_point = next_utf16_code_point(units, i);
        if (is_surrogate(code_point) && !keep_lone_surrogates) code_point = kReplacementCharacter;
        append_utf8(out, code_point);
    }
    return out;
}

}  // namespace tesvan
