#pragma once

#include <string>
#include <string_view>

namespace tesvan {

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space as '+', every
// other byte as %XX with upper-case hex digits.
std::string form_urlencode(std::string_view text);

// Percent-encoding: letters, digits and "-._~" kept, every other byte as %XX with upper-case
// hex digits.
std::string percent_encode(std::string_view text);

// One path segment of a URL from any text: letters, digits and "-._~" kept, every other byte as
// %XX with upper-case hex digits, and the dots of a "." or ".." segment too, so that no text can
// add a segment, move up to a parent path or start a query or fragment.
std::string path_segment_encode(std::string_view text);

}  // namespace tesvan
