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

enum class Quoting {
    // Every argument, the empty one and one without spaces too: what a game is started with.
    every,
    // Only the arguments that need it (empty, or holding a blank or a quote). Programs that read
    // their own line, as cmd does, take "/c" for a switch only when it stands bare.
    where_needed,
};

// The program, always quoted, and its arguments. The program's quotes are not escapes for the
// parsers, which is no matter: a file name holds no quote.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args,
                                 Quoting quoting = Quoting::every);

}  // namespace tesvan::platform
