/*
 * Wraps the shared unicode conversion templates for UTF-8 to UTF-16 text and back.
 */
#include "core/utf16.h"

#include "core/unicode.h"

namespace tesvan {

std::u16string utf8_to_utf16(std::string_view text) { return utf8_to_utf16_units<char16_t>(text, false); }

std::string utf16_to_utf8_lossy(std::u16string_view text) { return utf16_units_to_utf8(text, false); }

}  // namespace tesvan
