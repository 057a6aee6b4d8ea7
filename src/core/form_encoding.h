#pragma once

#include <string>
#include <string_view>

namespace tesvan {

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space as '+', every
// other byte as %XX with upper-case hex digits.
std::string form_urlencode(std::string_view text);

}  // namespace tesvan
