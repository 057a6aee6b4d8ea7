// A small parser of our own rather than CLI11: our help screens, error texts, output streams and exit codes
// must be exactly the ones below, and CLI11 words each of them and picks their streams its own way.
#include "cli/cli.h"

#include <cstdlib>
#include <utility>

#include "cli/process_args.h"
#include "core/text.h"
#include "platform/console.h"

namespace tesvan::cli {
namespace {

// Shared by add-game and test-game so both show the same help text.
constexpr std::string_view kWindowProcessHelp =
    "Optional game window process image for launchers that hand off to a separate process";

// A Set option (the default action) that the parser insists on; it has no help text.
OptionDef required_value(std::string id, std::string long_name, std::string value_name) {
    return {
        .id = std::move(id), .long_name = std::move(long_name), .value_name = std::move(value_name), .required = true};
}

// A Set option that may be left out; help defaults to empty, which puts no text beside it in help
// screens.
OptionDef optional_value(std::string id, std::string long_name, std::string value_name, std::string_view help = {}) {
    return {.id = std::move(id),
            .long_name = std::move(long_name),
            .value_name = std::move(value_name),
            .help = std::string(help)};
}

// raw_bytes lets a non-UTF-8 path through the parser; cli_from_matches turns it into a path with
// path_from_utf8.
OptionDef exe_option() {
    OptionDef option = required_value("exe", "exe", "EXE");
    option.raw_bytes = true;
    return option;
}

// Launcher arguments are themselves options ("--launch-product=..."), so the next argument is always the value.
OptionDef launch_arg_option(std::string help) {
    return {.id = "launch_args",
            .long_name = "launch-arg",
            .value_name = "LAUNCH_ARGS",
            .help = std::move(help),
            .action = OptionAction::Append,
            .allow_hyphen_values = true};
}

// Rebuilds the definition so the usage line starts with the top command's own name rather than the
// program's file name.
ParseExit conversion_error(std::string_view message) {
    const CommandDef fresh = build_cli();
    return usage_error(fresh, fresh.name, message);
}

// Reads a subcommand's values by argument id and remembers the first required one that is missing.
class ValueReader {
public:
    // Keeps a reference, so the Matches must outlive the reader.
    explicit ValueReader(const decltype(Matches::values)& values) : values_(values) {}

    // On a gap it returns an empty string and records the id, but only the first gap: later ones
    // do not overwrite it.
    std::string text(std::string_view id) {
        if (auto value = optional_text(id)) return *std::move(value);
        if (!missing_) missing_ = std::string(id);
        return {};
    }

    std::filesystem::path path(std::string_view id) { return path_from_utf8(text(id)); }

    // An absent key and an empty value list both count as no value; only the first value is
    // returned.
    std::optional<std::string> optional_text(std::string_view id) const {
        auto it = values_.find(id);
        if (it == values_.end() || it->second.empty()) return std::nullopt;
        return it->second.front();
    }

    // Returns every value in command-line order, or an empty list; a gap is never recorded as
    // missing.
    std::vector<std::string> list(std::string_view id) const {
        auto it = values_.find(id);
        return it == values_.end() ? std::vector<std::string>{} : it->second;
    }

    // Goes through text, so an absent flag counts as missing; the parser's finish always fills
    // "false". Any value other than "true" reads as false.
    bool flag(std::string_view id) { return text(id) == "true"; }

    const std::optional<std::string>& missing() const { return missing_; }

private:
    const decltype(Matches::values)& values_;
    std::optional<std::string> missing_;
};

}  // namespace

// Subcommands are listed in help screens in the order given here.
CommandDef build_cli() {
    CommandDef connect{
        .name = "connect",
        .about = "Pair this PC with a machine created on the host dashboard",
        .options = {required_value("api", "api", "API"), required_value("machine_id", "machine-id", "MACHINE_ID"),
                    required_value("token", "token", "TOKEN")},
        .groups = {{.name = "Connect", .members = {"api", "machine_id", "token"}}},
    };
    CommandDef add_game{
        .name = "add-game",
        .about = "Approve a local executable for a rights-cleared game listing",
        .options = {required_value("game_id", "game-id", "GAME_ID"), exe_option(),
                    optional_value("title", "title", "TITLE"),
                    launch_arg_option(
                        "Repeat for each local launcher argument, e.g. --launch-arg=--launch-product=valorant"),
                    optional_value("window_process", "window-process", "WINDOW_PROCESS", kWindowProcessHelp)},
        .groups = {{.name = "AddGame", .members = {"game_id", "exe", "title", "launch_args", "window_process"}}},
    };
    CommandDef test_game{
        .name = "test-game",
        .about = "Test local game launch, game-window NVENC capture, and process-only audio",
        .options = {exe_option(),
                    launch_arg_option("Repeat for each argument required by this game's launcher"),
                    optional_value("window_process", "window-process", "WINDOW_PROCESS", kWindowProcessHelp),
                    {.id = "trusted_profile",
                     .long_name = "trusted-profile",
                     .value_name = "TRUSTED_PROFILE",
                     .help = "Launch an owner-approved personal game with the signed-in Windows profile",
                     .action = OptionAction::SetTrue}},
        .groups = {{.name = "TestGame", .members = {"exe", "launch_args", "window_process", "trusted_profile"}}},
    };
    // For subcommands that take no options.
    auto plain = [](std::string name, std::string about) {
        return CommandDef{.name = std::move(name), .about = std::move(about)};
    };
    // help_without_args makes a bare run print the help as a usage error (exit 2).
    return CommandDef{
        .name = "TesvanoHost",
        .about = "Tesvano Windows host agent",
        .version = "0.1.0",
        .groups = {{.name = "Cli"}},
        .subcommands = {std::move(connect), std::move(add_game),
                        plain("serve", "Start hosting until Ctrl+C or STOP HOSTING in the dashboard"),
                        plain("off", "Immediately make this host unavailable to new sessions"),
                        plain("doctor", "Check local NVIDIA/FFmpeg prerequisites"), std::move(test_game),
                        plain("list", "Show locally mapped installations (only on this PC)")},
        .subcommand_required = true,
        .help_without_args = true,
    };
}

std::variant<Cli, ParseExit> cli_from_matches(const Matches& matches) {
    // Checked even though subcommand_required already makes the parser refuse this case.
    if (!matches.subcommand) return conversion_error("a subcommand is required but one was not provided");
    const std::string& name = matches.subcommand->name;
    ValueReader read(matches.subcommand->matches.values);

    // Braced lists evaluate left to right, so the first missing value is the first in field order.
    CliCommand command;
    // Names must match those in build_cli; anything else becomes an unrecognized-subcommand error.
    if (name == "connect") {
        command = Connect{read.text("api"), read.text("machine_id"), read.text("token")};
    } else if (name == "add-game") {
        command = AddGame{read.text("game_id"), read.path("exe"), read.optional_text("title"), read.list("launch_args"),
                          read.optional_text("window_process")};
    } else if (name == "serve") {
        command = Serve{};
    } else if (name == "off") {
        command = Off{};
    } else if (name == "doctor") {
        command = Doctor{};
    } else if (name == "test-game") {
        command = TestGame{read.path("exe"), read.list("launch_args"), read.optional_text("window_process"),
                           read.flag("trusted_profile")};
    } else if (name == "list") {
        command = List{};
    } else {
        return conversion_error("the subcommand '" + utf8_lossy(name) + "' wasn't recognized");
    }
    // Only the first missing id is reported, even when several values were absent.
    if (const auto& id = read.missing()) {
        return conversion_error("the following required argument was not provided: " + *id);
    }
    return Cli{std::move(command)};
}

// A ParseExit from the parser passes through unchanged; only a full match is converted.
std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args) {
    auto parsed = parse_command_line(build_cli(), args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
    return cli_from_matches(std::get<Matches>(parsed));
}

Cli parse_cli() {
    auto result = parse_args(process_arguments());
    if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
    const ParseExit& exit = std::get<ParseExit>(result);
    // Help and version go to standard output, usage errors to standard error, with the ParseExit's
    // code (0 or 2).
    if (!exit.out.empty()) platform::write_out_raw(exit.out);
    if (!exit.err.empty()) platform::write_err_raw(exit.err);
    // std::exit ends the process without unwinding this stack, which is why the function never
    // returns in this branch.
    std::exit(exit.code);
}

}  // namespace tesvan::cli
