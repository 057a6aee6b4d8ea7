/*
 * Turns a program and its arguments into one Windows command line, quoting each argument with
 * quote_windows_arg unless where_needed finds that it needs no quotes.
 */
#include "platform/command_line.h"

namespace tesvan::platform {

std::string quote_windows_arg(std::string_view text) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and one more escapes the quote, so the input a\"
        // becomes a\\\"; backslashes anywhere else stay as they are.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote follows: backslashes before it are doubled too.
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args, Quoting quoting) {
    std::string line = quote_windows_arg(program);
    for (const std::string& arg : args) {
        line += ' ';
        // An empty argument is always quoted, or it would vanish from the line.
        const bool bare =
            quoting == Quoting::where_needed && !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos;
        line += bare ? arg : quote_windows_arg(arg);
    }
    return line;
}

}  // namespace tesvan::platform
