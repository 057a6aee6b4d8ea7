#pragma once

#include <string_view>

namespace tesvan::platform {

// Each call writes one whole line, so lines of several threads never mix.
void print_out(std::string_view line);
void print_err(std::string_view line);

// Writes text as it is (no line end added) to standard error, ignoring failures.
void write_err_raw(std::string_view text);
void write_out_raw(std::string_view text);

// Sets the process up for its console output, once at start before anything is written: on Linux
// a closed output pipe must fail the write instead of killing the agent.
void prepare_process_console();

enum class StdStream { Output, Error };

// When the stream is a console window, writes the UTF-8 text to it as the characters it encodes
// and returns true (a failed write is ignored, as for any console line). Returns false, having
// written nothing, when the stream is a file or a pipe, which take the bytes as they are.
bool write_to_console(StdStream stream, std::string_view utf8);

}  // namespace tesvan::platform
