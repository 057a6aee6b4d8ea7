#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesvan::platform {

// Builds the Windows command line on every system (the Linux stand-in splits it back into arguments
// by the C run time's rules). Texts are UTF-8 or WTF-8; only ASCII is added, so either comes out as
// it went in.

// One argument quoted so that CommandLineToArgvW and the C run time both give it back unchanged:
// backslashes are literal except before a quote, where each is doubled and the quote escaped.
std::string quote_windows_arg(std::string_view text);

enum class Quoting {
    // Quotes every argument, also an empty one or one without spaces; games are started this way.
    every,
    // Quotes only the arguments that need it (empty, or holding a blank or a quote). Programs that
    // parse their command line themselves, as cmd does, take "/c" for a switch only when it is not
    // quoted.
    where_needed,
};

// The program, always quoted, and its arguments. The parsers do not read escapes inside the
// program's quotes, which does not matter: a file name cannot hold a quote.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args,
                                 Quoting quoting = Quoting::every);

}  // namespace tesvan::platform
