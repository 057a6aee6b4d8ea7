#pragma once

#include <string>
#include <string_view>

namespace tesvan {

// Makes a text from outside the agent (the service, a file, a child program) safe to print inside
// one console line: control characters (C0, DEL, C1) are written as escapes ("\n", "\r", "\t",
// "\u{1b}"), so that such a text can neither start a line of its own nor drive the terminal.
// Invalid UTF-8 is replaced. Everything else, backslashes included, stays as it is.
std::string console_escaped(std::string_view outside_text);

}  // namespace tesvan
