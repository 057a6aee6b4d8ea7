/*
 * Parses the program's arguments against a CommandDef tree and returns either the matched values
 * or a ParseExit holding the text and exit code to print. parse_command_line takes the program
 * name from args[0] and hands the rest to parse_command, which walks them in order. A subcommand
 * name recurses on the remaining arguments, "--" turns every later argument into a stray value,
 * long options go through take_long, and single-dash arguments go through short_cluster. finish
 * then checks the required subcommand and options and fills SetTrue defaults. Help, version and
 * error texts are built here by usage_line, help_screen and layout but never printed.
 */
#include "cli/parser.h"

#include <algorithm>
#include <filesystem>
#include <span>

#include "core/text.h"

namespace tesvan::cli {
namespace {

using Outcome = std::variant<Matches, ParseExit>;
using Args = std::span<const std::string>;

// Help texts go on the same lines as their options only when every line then fits in this many
// columns.
constexpr std::size_t kHelpColumns = 100;
// How far help text is indented when layout moves it onto its own line below the option.
constexpr std::size_t kNextLineIndent = 10;
constexpr std::string_view kHelpAbout = "Print help";
constexpr std::string_view kVersionAbout = "Print version";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// Counts code points, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx); "é" is two bytes
// but width 1.
std::size_t display_width(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An argument as it is quoted back to the user; raw bytes may be anything.
std::string shown(std::string_view arg) { return utf8_lossy(arg); }

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "'" + text.
std::string in_quotes(std::string_view arg) {
    std::string out = "'";
    out += shown(arg);
    out += '\'';
    return out;
}

// Set and Append options consume a value; only SetTrue is a bare flag.
bool takes_value(const OptionDef& option) { return option.action != OptionAction::SetTrue; }

// "--name <VALUE>", as options appear in usage lines, help screens and messages.
std::string option_spec(const OptionDef& option) {
    std::string spec = "--" + option.long_name;
    if (takes_value(option)) spec += " <" + option.value_name + ">";
    return spec;
}

// A lone "-" is an ordinary value (it conventionally names standard input).
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// Linear search in definition order; null when no subcommand has that name.
const CommandDef* find_subcommand(const CommandDef& command, std::string_view name) {
    auto it = std::ranges::find(command.subcommands, name, &CommandDef::name);
    return it == command.subcommands.end() ? nullptr : &*it;
}

const OptionDef* find_option(const CommandDef& command, std::string_view long_name) {
    auto it = std::ranges::find(command.options, long_name, &OptionDef::long_name);
    return it == command.options.end() ? nullptr : &*it;
}

// Builds "<bin> [OPTIONS] <each required option> <COMMAND>"; e.g. add-game gives "bin add-game
// [OPTIONS] --game-id <GAME_ID> --exe <EXE>". The missing-arguments error passes false to drop the
// tag.
std::string usage_line(const CommandDef& command, std::string_view bin, bool with_options_tag = true) {
    std::string usage(bin);
    if (with_options_tag && std::ranges::any_of(command.options, [](const OptionDef& o) { return !o.required; })) {
        usage += " [OPTIONS]";
    }
    for (const OptionDef& option : command.options) {
        if (option.required) {
            usage += ' ';
            usage += option_spec(option);
        }
    }
    if (!command.subcommands.empty()) usage += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return usage;
}

struct Row {
    std::string left;  // with its indentation
    std::string_view help;
};

// All rows share one help column, two past the widest left part. Help stays beside only if every
// row fits in kHelpColumns; e.g. widest 30 puts the column at 32, so a 70-wide help (102) sends
// every row's help to the next line.
std::string layout(const std::vector<Row>& rows) {
    std::size_t widest = 0;
    for (const Row& row : rows) widest = std::max(widest, display_width(row.left));
    const std::size_t column = widest + 2;
    const bool beside = std::ranges::all_of(
        rows, [&](const Row& row) { return row.help.empty() || column + display_width(row.help) <= kHelpColumns; });

    std::string out;
    for (const Row& row : rows) {
        out += row.left;
        if (!row.help.empty()) {
            if (beside) {
                // Never less than two spaces, since the column is two past the widest left part.
                out.append(column - display_width(row.left), ' ');
            } else {
                out += '\n';
                out.append(kNextLineIndent, ' ');
            }
            out += row.help;
        }
        out += '\n';
    }
    return out;
}

// Sections in order: about, usage, commands (if any), options. Every command lists -h/--help;
// -V/--version is listed only when a version is set.
std::string help_screen(const CommandDef& command, std::string_view bin) {
    std::string out;
    if (!command.about.empty()) out += command.about + "\n\n";
    out += "Usage: " + usage_line(command, bin) + "\n\n";
    if (!command.subcommands.empty()) {
        std::vector<Row> rows;
        for (const CommandDef& sub : command.subcommands) rows.push_back({"  " + sub.name, sub.about});
        // The built-in help subcommand is listed though it is not in subcommands.
        rows.push_back({"  help", kHelpCommandAbout});
        out += "Commands:\n" + layout(rows) + "\n";
    }
    std::vector<Row> rows;
    // Six spaces line each "--" up with the one in "  -h, --help".
    for (const OptionDef& option : command.options) rows.push_back({"      " + option_spec(option), option.help});
    rows.push_back({"  -h, --help", kHelpAbout});
    if (command.version) rows.push_back({"  -V, --version", kVersionAbout});
    out += "Options:\n" + layout(rows);
    return out;
}

// The "help" subcommand takes the names of the subcommands to describe and has no help flag of its own.
std::string help_command_usage(std::string_view parent_bin) { return std::string(parent_bin) + " help [COMMAND]..."; }

// Screen shown for "help help" and "help <sub> help".
std::string help_command_screen(std::string_view parent_bin) {
    return std::string(kHelpCommandAbout) + "\n\nUsage: " + help_command_usage(parent_bin) + "\n\nArguments:\n" +
           layout({{"  [COMMAND]...", "Print help for the subcommand(s)"}});
}

// Usage errors always exit 2 with all text on standard error.
ParseExit error_with_usage(std::string_view usage, std::string_view message) {
    return {2, "",
            "error: " + std::string(message) + "\n\nUsage: " + std::string(usage) +
                "\n\nFor more information, try '--help'.\n"};
}

ParseExit print_help(const CommandDef& command, std::string_view bin) { return {0, help_screen(command, bin), ""}; }

// Dereferences version unguarded; both callers check command.version first.
ParseExit print_version(const CommandDef& command) { return {0, command.name + " " + *command.version + "\n", ""}; }

ParseExit unexpected_value(const CommandDef& command, std::string_view bin, std::string_view value,
                           std::string_view flag) {
    return usage_error(
        command, bin,
        "unexpected value " + in_quotes(value) + " for '" + std::string(flag) + "' found; no more were expected");
}

// Walks the names down the subcommand tree, extending bin at each step; e.g. "help connect" shows
// the connect screen under "prog connect". A "help" where subcommands exist switches to the help
// command's own screen, after which any further name is an error. No names gives the top command's
// help.
ParseExit help_subcommand(const CommandDef& top, std::string bin, Args names) {
    const CommandDef* current = &top;
    bool at_help = false;
    for (const std::string& name : names) {
        if (!at_help) {
            if (const CommandDef* sub = find_subcommand(*current, name)) {
                current = sub;
                bin += " " + sub->name;
                continue;
            }
            if (name == "help" && !current->subcommands.empty()) {
                at_help = true;
                continue;
            }
        }
        // The usage line belongs to wherever the walk stopped.
        const std::string usage = at_help ? help_command_usage(bin) : usage_line(*current, bin);
        return error_with_usage(usage, "unrecognized subcommand " + in_quotes(name));
    }
    return {0, at_help ? help_command_screen(bin) : help_screen(*current, bin), ""};
}

// No option of ours has a one-letter form, so the first letter of a cluster decides.
ParseExit short_cluster(const CommandDef& command, std::string_view bin, std::string_view arg) {
    // letters is never empty: looks_like_option only passes arguments longer than one byte.
    std::string_view letters = arg.substr(1);
    const auto lead = static_cast<unsigned char>(letters.front());
    // Byte length of the first UTF-8 sequence from its lead byte; below 0xC0 (ASCII or a stray
    // continuation byte) counts as one.
    const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::string_view letter = letters.substr(0, length);
    // A broken or truncated sequence is not cut; the whole rest is quoted instead.
    if (!is_valid_utf8(letter)) letter = letters;
    if (letter == "h") return print_help(command, bin);
    if (letter == "V" && command.version) return print_version(command);
    return usage_error(command, bin, "unexpected argument '-" + shown(letter) + "' found");
}

// Where subcommands exist, a stray value reads as an unknown subcommand, except after "--" when it
// names a real one or "help"; then it is an unexpected argument, because "--" stops subcommand
// matching.
ParseExit stray_value(const CommandDef& command, std::string_view bin, std::string_view arg, bool after_escape) {
    const bool names_subcommand = find_subcommand(command, arg) || arg == "help";
    if (!command.subcommands.empty() && !(after_escape && names_subcommand)) {
        return usage_error(command, bin, "unrecognized subcommand " + in_quotes(arg));
    }
    return usage_error(command, bin, "unexpected argument " + in_quotes(arg) + " found");
}

// Takes the long option at args[i] and its value (moving i past a separate value). Returns an exit when the
// option is refused or asks for help or the version.
std::optional<ParseExit> take_long(const CommandDef& command, std::string_view bin, Args args, std::size_t& i,
                                   Matches& matches) {
    std::string_view name = std::string_view(args[i]).substr(2);
    std::optional<std::string_view> attached;
    // Splits at the first '=' only, so "--title=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
        attached = name.substr(eq + 1);
        name = name.substr(0, eq);
    }
    // Reached by "--=x", whose name is empty.
    if (name.empty()) return usage_error(command, bin, "unexpected argument " + in_quotes(args[i]) + " found");
    // help and version are checked before the command's options, so no option can shadow them.
    if (name == "help") {
        if (attached) return unexpected_value(command, bin, *attached, "--help");
        return print_help(command, bin);
    }
    if (name == "version" && command.version) {
        if (attached) return unexpected_value(command, bin, *attached, "--version");
        return print_version(command);
    }
    const OptionDef* option = find_option(command, name);
    if (!option) return usage_error(command, bin, "unexpected argument '--" + shown(name) + "' found");

    const std::string spec = option_spec(*option);
    auto& values = matches.values[option->id];
    if (!takes_value(*option)) {
        if (attached) return unexpected_value(command, bin, *attached, spec);
        // A SetTrue flag given twice is refused.
        if (!values.empty())
            return usage_error(command, bin, "the argument '" + spec + "' cannot be used multiple times");
        values.emplace_back("true");
        return std::nullopt;
    }

    std::string value;
    if (attached) {
        value = *attached;
    } else if (i + 1 < args.size() && (option->allow_hyphen_values || !looks_like_option(args[i + 1]))) {
        value = args[++i];
    } else {
        return usage_error(command, bin, "a value is required for '" + spec + "' but none was supplied");
    }
    // Checked after the value is read, so the error names the option rather than the value; Append
    // options just accumulate.
    if (option->action == OptionAction::Set && !values.empty()) {
        return usage_error(command, bin, "the argument '" + spec + "' cannot be used multiple times");
    }
    // raw_bytes options (paths) keep any bytes; every other value must be valid UTF-8.
    if (!option->raw_bytes && !is_valid_utf8(value)) {
        return usage_error(command, bin, "invalid UTF-8 was detected in one or more arguments");
    }
    values.push_back(std::move(value));
    return std::nullopt;
}

// With no subcommand chosen and no option given, help_without_args shows the help as an error
// (exit 2, standard error). All missing required options are reported together, one per line.
// SetTrue options that were never given get "false"; try_emplace keeps a given "true".
Outcome finish(const CommandDef& command, std::string_view bin, Matches matches) {
    if (!command.subcommands.empty() && !matches.subcommand) {
        if (command.help_without_args && matches.values.empty()) return ParseExit{2, "", help_screen(command, bin)};
        if (command.subcommand_required) {
            return usage_error(command, bin, "a subcommand is required but one was not provided");
        }
    }
    std::string missing;
    for (const OptionDef& option : command.options) {
        if (option.required && !matches.values.contains(option.id)) missing += "\n  " + option_spec(option);
    }
    if (!missing.empty()) {
        return error_with_usage(usage_line(command, bin, false),
                                "the following required arguments were not provided:" + missing);
    }
    for (const OptionDef& option : command.options) {
        if (option.action == OptionAction::SetTrue)
            matches.values.try_emplace(option.id, std::vector<std::string>{"false"});
    }
    return matches;
}

Outcome parse_command(const CommandDef& command, const std::string& bin, Args args) {
    Matches matches;
    bool after_escape = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!after_escape) {
            if (!command.subcommands.empty()) {
                // "help" counts as a subcommand only where subcommands exist and before "--".
                if (arg == "help") return help_subcommand(command, bin, args.subspan(i + 1));
                if (const CommandDef* sub = find_subcommand(command, arg)) {
                    // The subcommand consumes all later arguments, so options before its name
                    // belong to this command and options after it to the subcommand.
                    Outcome inner = parse_command(*sub, bin + " " + sub->name, args.subspan(i + 1));
                    if (auto* exit = std::get_if<ParseExit>(&inner)) return std::move(*exit);
                    matches.subcommand = std::make_unique<Matches::Subcommand>(
                        Matches::Subcommand{sub->name, std::move(std::get<Matches>(inner))});
                    break;
                }
            }
            if (arg == "--") {
                after_escape = true;
                continue;
            }
            if (arg.starts_with("--")) {
                if (auto exit = take_long(command, bin, args, i, matches)) return std::move(*exit);
                continue;
            }
            if (looks_like_option(arg)) return short_cluster(command, bin, arg);
        }
        // Bare values and every argument after "--" end up here; no command takes positional
        // arguments.
        return stray_value(command, bin, arg, after_escape);
    }
    return finish(command, bin, std::move(matches));
}

// The file name of the program path, as the program calls itself in usage lines.
std::string program_name(const CommandDef& command, const std::vector<std::string>& args) {
    // Falls back to the command name when args[0] is missing, has no file name or cannot be shown
    // as UTF-8.
    if (!args.empty()) {
        auto name = path_to_utf8(path_from_utf8(args.front()).filename());
        if (name && !name->empty()) return *name;
    }
    return command.name;
}

}  // namespace

std::variant<Matches, ParseExit> parse_command_line(const CommandDef& command, const std::vector<std::string>& args) {
    Args rest(args);
    if (!rest.empty()) rest = rest.subspan(1);
    return parse_command(command, program_name(command, args), rest);
}

ParseExit usage_error(const CommandDef& command, std::string_view bin, std::string_view message) {
    return error_with_usage(usage_line(command, bin), message);
}

}  // namespace tesvan::cli
