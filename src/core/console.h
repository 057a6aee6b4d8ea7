#pragma once

#include <string_view>

namespace tesvan {

// Each call writes one whole line, so lines of several threads never mix.
void print_out(std::string_view line);
void print_err(std::string_view line);

// Writes text as it is (no line end added) to standard error, ignoring failures.
void write_err_raw(std::string_view text);
void write_out_raw(std::string_view text);

}  // namespace tesvan
