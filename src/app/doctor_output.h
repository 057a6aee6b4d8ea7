#pragma once

#include <string>
#include <string_view>

namespace tesvan::app {

// How the prerequisite checks read the output of their child programs, apart from running them.

inline constexpr const char* kGpuNotDetected = "NVIDIA GPU not detected";

// The graphics card's name from a graphics-card query that ran: the first line of its output
// without its line end, when the exit code is 0, the output is valid UTF-8 and that line is not
// empty; kGpuNotDetected otherwise.
std::string gpu_name_from_query(int exit_code, std::string_view out);

// True when some word of the text (words are separated by Unicode white space, lines included)
// is exactly `word`. The text must be valid UTF-8.
bool has_word(std::string_view text, std::string_view word);

}  // namespace tesvan::app
