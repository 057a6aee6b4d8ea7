#pragma once

#include <string>
#include <string_view>

namespace tesvan {

// Each call writes one whole line, so lines of several threads never mix.
void print_out(std::string_view line);
void print_err(std::string_view line);

// Writes text as it is (no line end added) to standard error, ignoring failures.
void write_err_raw(std::string_view text);
void write_out_raw(std::string_view text);

// A text from outside the agent (the service, a file, a child program) made safe to stand inside
// one console line: control characters (C0, DEL, C1) are written as escapes ("\n", "\r", "\t",
// "\u{1b}"), so that such a text can neither start a line of its own nor drive the terminal.
// Invalid UTF-8 is replaced. Everything else, backslashes included, stays as it is.
std::string console_escaped(std::string_view outside_text);

}  // namespace tesvan
