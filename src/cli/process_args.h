#pragma once

#include <string>
#include <vector>

namespace tesvan::cli {

// The arguments this process was started with, program path first: the bytes as given on Linux, WTF-8 of the
// wide command line on Windows. Empty when they cannot be read.
std::vector<std::string> process_arguments();

}  // namespace tesvan::cli
