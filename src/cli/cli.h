#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser.h"

namespace tesvan::cli {

struct Connect {
    std::string api{}, machine_id{}, token{};
    bool operator==(const Connect&) const = default;
};

struct AddGame {
    std::string game_id{};
    std::filesystem::path exe{};
    std::optional<std::string> title{};
    std::vector<std::string> launch_args{};
    std::optional<std::string> window_process{};
    bool operator==(const AddGame&) const = default;
};

struct Serve {
    bool operator==(const Serve&) const = default;
};

struct Off {
    bool operator==(const Off&) const = default;
};

struct Doctor {
    bool operator==(const Doctor&) const = default;
};

struct TestGame {
    std::filesystem::path exe{};
    std::vector<std::string> launch_args{};
    std::optional<std::string> window_process{};
    bool trusted_profile = false;
    bool operator==(const TestGame&) const = default;
};

struct List {
    bool operator==(const List&) const = default;
};

using CliCommand = std::variant<Connect, AddGame, Serve, Off, Doctor, TestGame, List>;

struct Cli {
    CliCommand command;
    bool operator==(const Cli&) const = default;
};

// The whole command line of the program: subcommands, options, value names, help texts and groups.
CommandDef build_cli();

// Turns what the parser matched against build_cli() into a Cli. Values the parser always supplies are still
// checked: a gap becomes a usage error.
std::variant<Cli, ParseExit> cli_from_matches(const Matches& matches);

// Pure: args[0] is the program path, the arguments are raw bytes (UTF-8, or WTF-8 on Windows).
std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args);

// Reads the process arguments; on help, version or a usage error prints and ends the process.
Cli parse_cli();

}  // namespace tesvan::cli
