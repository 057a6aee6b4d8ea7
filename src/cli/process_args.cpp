#include "cli/process_args.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: shellapi.h depends on its types.
#include <shellapi.h>

#include "core/text.h"
#else
#include <fstream>
#include <iterator>
#endif

namespace tesvan::cli {

#ifdef _WIN32

std::vector<std::string> process_arguments() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return {};
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(wide_to_wtf8(argv[i]));
    LocalFree(argv);
    return args;
}

#else

// Each argument in /proc/self/cmdline ends with a NUL byte, so an empty argument is an empty field.
std::vector<std::string> process_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    for (std::size_t start = 0; start < data.size();) {
        std::size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        args.emplace_back(data, start, end - start);
        start = end + 1;
    }
    return args;
}

#endif

}  // namespace tesvan::cli
