#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesvan::platform {

// The Windows command line, built here on every system (the stand-in splits it back by the C run
// time's rules). Texts are UTF-8 or WTF-8; only ASCII is added, so either comes out as it went in.

// One argument quoted so that CommandLineToArgvW and the C run time both give it back unchanged:
// backslashes are literal except before a quote, where each is doubled and the quote escaped.
std::string quote_windows_arg(std::string_view text);

// The program and its arguments, each quoted. The program's quotes are not escapes for the
// parsers, which is no matter: a file name holds no quote.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace tesvan::platform
