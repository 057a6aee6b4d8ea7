/*
 * Text checks and conversions built on the UTF-8 walker `utf8_sequence_length`: validation, lossy
 * repair, a description of the first fault, Unicode white-space trimming, and conversion of
 * filesystem paths. On Windows, where native paths are wide strings, paths pass through WTF-8;
 * elsewhere their native bytes are used directly.
 */
#include "core/text.h"

#include <cstdint>

#include "core/unicode.h"

namespace tesvan {

bool is_valid_utf8(std::string_view text) {
    // Surrogates are not allowed here, so WTF-8 with an encoded surrogate is invalid; empty text
    // is valid.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len = utf8_sequence_length(bytes, i);
        // Each rejected byte becomes one U+FFFD and the walk retries at the next byte, so the
        // bytes `E2 82` at the end of the text give two replacements.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

#ifdef _WIN32

std::string wide_to_wtf8(std::wstring_view wide) { return utf16_units_to_utf8(wide, true); }

std::wstring wtf8_to_wide(std::string_view text) { return utf8_to_utf16_units<wchar_t>(text, true); }

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    // A lone surrogate in the wide path becomes an encoded surrogate in WTF-8, which
    // `is_valid_utf8` rejects, so such a path gives none.
    std::string text = wide_to_wtf8(path.native());
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(wide_to_wtf8(path.native())); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(wtf8_to_wide(text)); }

#else

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    if (!is_valid_utf8(path.native())) return std::nullopt;
    return path.native();
}

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

#endif

}  // namespace tesvan

namespace tesvan {

std::optional<std::string> utf8_error_text(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len = utf8_sequence_length(bytes, i);
        if (len != 0) {
            i += len;
            continue;
        }
        // How far the bytes at `i` run as the start of a valid sequence.
        auto b0 = static_cast<std::uint8_t>(bytes[i]);
        // `need` is the length the lead byte calls for; a byte that cannot start a sequence counts
        // as 1.
        std::size_t need = b0 >= 0xF0 && b0 <= 0xF4   ? 4
                           : b0 >= 0xE0 && b0 <= 0xEF ? 3
                           : b0 >= 0xC2 && b0 <= 0xDF ? 2
                                                      : 1;
        std::size_t valid = 1;
        if (need > 1) {
            // The allowed range of continuation byte `k`: after E0, ED, F0 and F4 the second byte
            // is narrowed to exclude overlong forms, surrogates and code points above U+10FFFF.
            auto lo = [&](std::size_t k) -> std::pair<std::uint8_t, std::uint8_t> {
                if (k == 1 && b0 == 0xE0) return {0xA0, 0xBF};
                if (k == 1 && b0 == 0xED) return {0x80, 0x9F};
                if (k == 1 && b0 == 0xF0) return {0x90, 0xBF};
                if (k == 1 && b0 == 0xF4) return {0x80, 0x8F};
                return {0x80, 0xBF};
            };
            while (valid < need && i + valid < bytes.size()) {
                auto b = static_cast<std::uint8_t>(bytes[i + valid]);
                auto [min, max] = lo(valid);
                if (b < min || b > max) break;
                ++valid;
            }
            // Running out of input while every byte so far fits is reported as incomplete: for
            // `ab` followed by `E2 82`, the message names index 2.
            if (i + valid == bytes.size() && valid < need) {
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            }
        }
        // Otherwise `valid` counts the fitting bytes before the fault: `C0 80` gives a sequence of
        // 1 bytes from index 0.
        return "invalid utf-8 sequence of " + std::to_string(valid) + " bytes from index " + std::to_string(i);
    }
    return std::nullopt;
}

}  // namespace tesvan

namespace tesvan {

bool is_unicode_whitespace(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        // Requires valid UTF-8, since `next_code_point` decodes without checking.
        if (!is_unicode_whitespace(next_code_point(s, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    // `next_code_point` advances `i`, so `end` lands just past the last code point that is not
    // white space. For ` ab ` this gives begin 1 and end 3, so the result is `ab`; text that is
    // all white space gives an empty view.
    for (std::size_t i = begin; i < s.size();) {
        if (!is_unicode_whitespace(next_code_point(s, i))) end = i;
    }
    return s.substr(begin, end - begin);
}

}  // namespace tesvan
