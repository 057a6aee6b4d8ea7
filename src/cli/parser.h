#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tesvan::cli {

// What the parser prints before ending the process (help, version, usage errors).
struct ParseExit {
    int code;
    std::string out;  // exactly one of out and err is non-empty
    std::string err;
};

enum class OptionAction {
    Set,      // one value, at most once
    Append,   // one value per occurrence, any number of occurrences
    SetTrue,  // no value; "true" when given, "false" otherwise
};

// A long option ("--name"). Values arrive as the next argument or after "=".
struct OptionDef {
    std::string id{};         // key of the option's values in Matches
    std::string long_name{};  // without the leading "--"
    std::string value_name{};
    std::string help{};
    OptionAction action = OptionAction::Set;
    bool required = false;
    bool allow_hyphen_values = false;  // the next argument is the value even when it looks like an option
    bool raw_bytes = false;            // the value is a path: kept as given, not required to be UTF-8
};

// Names the options of a command that belong together. The groups of this program allow any
// combination of their members and require none, so the parser does not consult them.
struct ArgGroup {
    std::string name{};
    std::vector<std::string> members{};
    bool multiple = true;
    bool required = false;
};

// One command of the command line. The parser adds -h/--help to every command, -V/--version to a
// command with a version, and the "help" subcommand to a command with subcommands.
struct CommandDef {
    std::string name{};
    std::string about{};
    std::optional<std::string> version{};
    std::vector<OptionDef> options{};
    std::vector<ArgGroup> groups{};
    std::vector<CommandDef> subcommands{};
    bool subcommand_required = false;
    bool help_without_args = false;  // no argument at all shows the help as a usage error
};

// The values given to one command, and the subcommand chosen below it.
struct Matches {
    struct Subcommand;

    // By option id, in command-line order; a SetTrue option always has exactly one value.
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::unique_ptr<Subcommand> subcommand;
};

struct Matches::Subcommand {
    std::string name;
    Matches matches;
};

// args[0] is the program path; the file name in it names the program in usage lines.
std::variant<Matches, ParseExit> parse_command_line(const CommandDef& command, const std::vector<std::string>& args);

// A usage error of `command` (exit code 2, on standard error); `bin` is the name that starts its usage line.
ParseExit usage_error(const CommandDef& command, std::string_view bin, std::string_view message);

}  // namespace tesvan::cli
