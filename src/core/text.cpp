#include "core/text.h"

#include <cstdint>

namespace tesvan {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid.
// `allow_surrogates` accepts encoded surrogates (WTF-8).
std::size_t sequence_length(std::string_view s, std::size_t i, bool allow_surrogates = false) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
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
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (!allow_surrogates && cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len = sequence_length(bytes, i);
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

std::string wide_to_wtf8(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::uint32_t cp = static_cast<std::uint16_t>(w[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size()) {
            std::uint32_t lo = static_cast<std::uint16_t>(w[i + 1]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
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
    return out;
}

std::wstring wtf8_to_wide(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = sequence_length(s, i, true);
        if (len == 0) {
            out += L'\xFFFD';
            ++i;
            continue;
        }
        std::uint32_t cp = static_cast<std::uint8_t>(s[i]);
        if (len > 1) {
            cp &= (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
        i += len;
    }
    return out;
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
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
        std::size_t len = sequence_length(bytes, i);
        if (len != 0) {
            i += len;
            continue;
        }
        // How far the bytes at `i` run as the start of a valid sequence.
        auto b0 = static_cast<std::uint8_t>(bytes[i]);
        std::size_t need = b0 >= 0xF0 && b0 <= 0xF4   ? 4
                           : b0 >= 0xE0 && b0 <= 0xEF ? 3
                           : b0 >= 0xC2 && b0 <= 0xDF ? 2
                                                      : 1;
        std::size_t valid = 1;
        if (need > 1) {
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
            if (i + valid == bytes.size() && valid < need) {
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            }
        }
        return "invalid utf-8 sequence of " + std::to_string(valid) + " bytes from index " + std::to_string(i);
    }
    return std::nullopt;
}

}  // namespace tesvan

namespace tesvan {

std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<std::uint8_t>(s[i++]);
    if (b0 < 0x80) return b0;
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
    std::uint32_t cp = b0 & (0x3F >> extra);
    while (extra-- > 0 && i < s.size()) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i++]) & 0x3F);
    return cp;
}

bool is_unicode_whitespace(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_unicode_whitespace(next_code_point(s, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        if (!is_unicode_whitespace(next_code_point(s, i))) end = i;
    }
    return s.substr(begin, end - begin);
}

}  // namespace tesvan
