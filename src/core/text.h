#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tesvan {

bool is_valid_utf8(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The path's text when it is valid Unicode, otherwise none.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The path for showing: invalid characters are replaced.
std::string path_display(const std::filesystem::path& path);

// A path from UTF-8 text (on Windows, from WTF-8 so that unpaired surrogates survive).
std::filesystem::path path_from_utf8(std::string_view text);

#ifdef _WIN32
// WTF-8: UTF-8 that also carries unpaired surrogates, so any wide string round-trips.
std::string wide_to_wtf8(std::wstring_view wide);
std::wstring wtf8_to_wide(std::string_view text);
#endif

}  // namespace tesvan

namespace tesvan {

// Unicode White_Space.
bool is_unicode_whitespace(std::uint32_t code_point);

// Valid UTF-8 text without the Unicode white space at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

// None for valid UTF-8, else a description of the first fault ("invalid utf-8 sequence of 1 bytes from index 2").
std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace tesvan
