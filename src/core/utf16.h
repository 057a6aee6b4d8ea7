#pragma once

#include <string>
#include <string_view>

namespace tesvan {

// UTF-16 from UTF-8; invalid UTF-8 sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-8 from UTF-16; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

}  // namespace tesvan
