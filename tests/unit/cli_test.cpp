/*
 * Checks the command-line parser end to end: each test puts a program path in front of the
 * arguments, hands the list to parse_args, and inspects either the parsed Cli command or the
 * ParseExit with its exit code and stdout and stderr text. Help and version requests end with code
 * 0 on stdout, and usage errors end with code 2 on stderr in the layout built by error_screen.
 * Other tests drive lower layers directly: parse_command_line with a hand-built CommandDef for
 * help layout, cli_from_matches with hand-built Matches, build_cli for its groups, and
 * process_arguments and parse_cli against this binary's real argv.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/process_args.h"
#include "core/text.h"

namespace tesvan::cli {
namespace {

using Args = std::vector<std::string>;

// A full path is given on purpose: the expected screens show only the file name, so the directory
// part must never appear in output.
constexpr const char* kProgram = "/opt/tesvan/TesvanoHost";

// Takes args by value so that putting kProgram in front as argv[0] leaves the caller's list
// untouched; parse_args reads the program name from that first element.
std::variant<Cli, ParseExit> run(Args args) {
    args.insert(args.begin(), kProgram);
    return parse_args(args);
}

// For command lines expected to stop parsing; an accepted line records a test failure and returns
// a default ParseExit so the caller's checks still run.
ParseExit exit_of(const Args& args) {
    auto result = run(args);
    if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
    ADD_FAILURE() << "the command line was accepted";
    return {};
}

// Counterpart of exit_of for lines expected to parse; a refusal is reported with its code and both
// output streams so the failure shows the whole screen.
CliCommand command_of(const Args& args) {
    auto result = run(args);
    if (auto* cli = std::get_if<Cli>(&result)) return cli->command;
    const auto& exit = std::get<ParseExit>(result);
    ADD_FAILURE() << "refused with code " << exit.code << ":\n" << exit.out << exit.err;
    return {};
}

// Builds the whole stderr text of a usage error, for example message "x" with usage "TesvanoHost
// serve" gives "error: x", a blank line, "Usage: TesvanoHost serve", a blank line and the --help
// hint, each ending in a newline.
std::string error_screen(const std::string& message, const std::string& usage) {
    return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// Brackets each argument for SCOPED_TRACE, passing it through utf8_lossy so arguments with invalid
// UTF-8 still print; {"a", ""} becomes " [a] []", which keeps empty arguments visible.
std::string describe(const Args& args) {
    std::string text;
    for (const auto& arg : args) text += " [" + utf8_lossy(arg) + "]";
    return text;
}

// Subcommands appear in definition order with their descriptions in one aligned column, and only
// the top level lists -V, --version.
const std::string kTopHelp = R"(Tesvano Windows host agent

Usage: TesvanoHost <COMMAND>

Commands:
  connect    Pair this PC with a machine created on the host dashboard
  add-game   Approve a local executable for a rights-cleared game listing
  serve      Start hosting until Ctrl+C or STOP HOSTING in the dashboard
  off        Immediately make this host unavailable to new sessions
  doctor     Check local NVIDIA/FFmpeg prerequisites
  test-game  Test local game launch, game-window NVENC capture, and process-only audio
  list       Show locally mapped installations (only on this PC)
  help       Print this message or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version
)";

// The widest line, "      --machine-id <MACHINE_ID>", is 31 characters, so descriptions start at
// column 33 and options without help text still leave that column empty.
const std::string kConnectHelp = R"(Pair this PC with a machine created on the host dashboard

Usage: TesvanoHost connect --api <API> --machine-id <MACHINE_ID> --token <TOKEN>

Options:
      --api <API>
      --machine-id <MACHINE_ID>
      --token <TOKEN>
  -h, --help                     Print help
)";

// The help of --window-process would pass 100 columns on one line, so every option's help, the
// help flag's included, moves to its own line indented by ten spaces; options that are not
// required show as [OPTIONS] in the usage.
const std::string kAddGameHelp = R"(Approve a local executable for a rights-cleared game listing

Usage: TesvanoHost add-game [OPTIONS] --game-id <GAME_ID> --exe <EXE>

Options:
      --game-id <GAME_ID>
      --exe <EXE>
      --title <TITLE>
      --launch-arg <LAUNCH_ARGS>
          Repeat for each local launcher argument, e.g. --launch-arg=--launch-product=valorant
      --window-process <WINDOW_PROCESS>
          Optional game window process image for launchers that hand off to a separate process
  -h, --help
          Print help
)";

// --trusted-profile is a flag and so has no value name; as in add-game, the long help texts force
// the below-the-option layout for every entry.
const std::string kTestGameHelp = R"(Test local game launch, game-window NVENC capture, and process-only audio

Usage: TesvanoHost test-game [OPTIONS] --exe <EXE>

Options:
      --exe <EXE>
      --launch-arg <LAUNCH_ARGS>
          Repeat for each argument required by this game's launcher
      --window-process <WINDOW_PROCESS>
          Optional game window process image for launchers that hand off to a separate process
      --trusted-profile
          Launch an owner-approved personal game with the signed-in Windows profile
  -h, --help
          Print help
)";

const std::string kServeHelp = R"(Start hosting until Ctrl+C or STOP HOSTING in the dashboard

Usage: TesvanoHost serve

Options:
  -h, --help  Print help
)";

// The help command lists a positional argument instead of options, and its screen has no -h entry.
const std::string kHelpHelp = R"(Print this message or the help of the given subcommand(s)

Usage: TesvanoHost help [COMMAND]...

Arguments:
  [COMMAND]...  Print help for the subcommand(s)
)";

// Usage lines as they appear in usage errors, the same as the usage line of each help screen
// above.
const std::string kConnectUsage = "TesvanoHost connect --api <API> --machine-id <MACHINE_ID> --token <TOKEN>";
const std::string kAddGameUsage = "TesvanoHost add-game [OPTIONS] --game-id <GAME_ID> --exe <EXE>";
const std::string kTestGameUsage = "TesvanoHost test-game [OPTIONS] --exe <EXE>";

// Holds a reference to one of the screen constants, which live for the whole program, so a case
// list copies no screen text.
struct ScreenCase {
    Args args;
    const std::string& screen;
};

// --help before a subcommand name shows the top-level screen, as the "--help connect" case shows,
// while "help NAME" or a help flag after a subcommand shows that subcommand's screen.
TEST(CliHelp, HelpRequestsPrintTheScreenOfTheCommandConcernedOnStdout) {
    const std::vector<ScreenCase> cases = {
        {{"--help"}, kTopHelp},
        {{"-h"}, kTopHelp},
        {{"help"}, kTopHelp},
        {{"--help", "connect"}, kTopHelp},
        {{"connect", "--help"}, kConnectHelp},
        {{"help", "connect"}, kConnectHelp},
        {{"add-game", "--help"}, kAddGameHelp},
        {{"add-game", "-h"}, kAddGameHelp},
        {{"help", "add-game"}, kAddGameHelp},
        // Help wins over the required options that are still missing.
        {{"add-game", "--title", "Game", "--help"}, kAddGameHelp},
        {{"test-game", "--help"}, kTestGameHelp},
        {{"serve", "--help"}, kServeHelp},
        {{"help", "serve"}, kServeHelp},
        {{"help", "help"}, kHelpHelp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        // A help request is not an error: code 0, the screen on stdout and nothing on stderr.
        const ParseExit exit = exit_of(c.args);
        EXPECT_EQ(exit.code, 0);
        EXPECT_EQ(exit.out, c.screen);
        EXPECT_EQ(exit.err, "");
    }
}

// Commands without options get a generated screen made of the description, a usage line without
// [OPTIONS], and the help flag alone.
TEST(CliHelp, SubcommandsWithoutOptionsShowOnlyTheHelpFlag) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"off", "Immediately make this host unavailable to new sessions"},
        {"doctor", "Check local NVIDIA/FFmpeg prerequisites"},
        {"list", "Show locally mapped installations (only on this PC)"},
    };
    for (const auto& [name, about] : cases) {
        EXPECT_EQ(exit_of({name, "--help"}).out,
                  about + "\n\nUsage: TesvanoHost " + name + "\n\nOptions:\n  -h, --help  Print help\n");
    }
}

// An empty line, and one holding only the "--" separator, still print the top-level help, but on
// stderr with code 2, because a subcommand is required.
TEST(CliHelp, NoArgumentsShowTheTopLevelHelpAsAUsageError) {
    for (const Args& args : {Args{}, Args{"--"}}) {
        SCOPED_TRACE(describe(args));
        const ParseExit exit = exit_of(args);
        EXPECT_EQ(exit.code, 2);
        EXPECT_EQ(exit.out, "");
        EXPECT_EQ(exit.err, kTopHelp);
    }
}

TEST(CliHelp, UsageLinesNameTheProgramByTheFileNameItWasStartedWith) {
    // Calls parse_args directly instead of run, so the first element given is the program path
    // under test.
    auto exit = [](Args args) { return std::get<ParseExit>(parse_args(args)); };

    EXPECT_NE(exit({"/usr/local/bin/host-agent", "--help"}).out.find("\nUsage: host-agent <COMMAND>\n"),
              std::string::npos);
    EXPECT_EQ(exit({"./host-agent", "serve", "--bogus"}).err,
              error_screen("unexpected argument '--bogus' found", "host-agent serve"));
    // The version line always carries the product name.
    EXPECT_EQ(exit({"./host-agent", "--version"}).out, "TesvanoHost 0.1.0\n");
    // Without a usable file name the product name is used instead.
    EXPECT_EQ(exit({}).err, kTopHelp);
    // "/" has no file name, so, as with an empty argv, the fixed product name is used in the
    // screen.
    EXPECT_EQ(exit({"/"}).err, kTopHelp);
}

// A command whose only option has a help text of `help_length` characters: the line "      --aa <A>" is the widest,
// so the help column starts at 16 and the line ends at 16 + help_length.
std::string layout_screen(std::string help) {
    // Only option aa can set the column width here; parse_command_line gets the command's own
    // arguments, its name first, and a help request is expected to end in a ParseExit.
    CommandDef command{.name = "probe", .options = {{.id = "aa", .long_name = "aa", .value_name = "A", .help = help}}};
    return std::get<ParseExit>(parse_command_line(command, {"probe", "--help"})).out;
}

TEST(CliHelpLayout, HelpMovesBelowTheOptionsWhenALineWouldPass100Columns) {
    // 84 characters end the line at exactly column 100 (16 + 84), which still fits on one line.
    const std::string fits(84, 'x');
    EXPECT_EQ(layout_screen(fits),
              "Usage: probe [OPTIONS]\n\nOptions:\n      --aa <A>  " + fits + "\n  -h, --help    Print help\n");

    // 85 characters would reach column 101, so every option switches layout: each help text, the
    // help flag's too, goes on the next line indented by ten spaces.
    const std::string too_long(85, 'x');
    EXPECT_EQ(layout_screen(too_long), "Usage: probe [OPTIONS]\n\nOptions:\n      --aa <A>\n          " + too_long +
                                           "\n  -h, --help\n          Print help\n");

    // Columns are characters, not bytes.
    const std::string accented = std::string(82, 'x') + "\xC3\xA9\xC3\xA9";
    EXPECT_EQ(layout_screen(accented),
              "Usage: probe [OPTIONS]\n\nOptions:\n      --aa <A>  " + accented + "\n  -h, --help    Print help\n");
}

TEST(CliVersion, TopLevelVersionFlagPrintsNameAndVersion) {
    // -V before a subcommand name still prints the version and stops there; after a subcommand
    // name it is a usage error, as ArgumentsTheCommandDoesNotTake shows.
    for (const Args& args : {Args{"--version"}, Args{"-V"}, Args{"-V", "connect"}}) {
        SCOPED_TRACE(describe(args));
        const ParseExit exit = exit_of(args);
        EXPECT_EQ(exit.code, 0);
        EXPECT_EQ(exit.out, "TesvanoHost 0.1.0\n");
        EXPECT_EQ(exit.err, "");
    }
}

TEST(CliUsageError, ScreenIsMessageUsageAndHintOnStderrWithCode2) {
    // --version belongs only to the top level, so inside serve it is an unknown argument and gives
    // the three-part error screen.
    const ParseExit exit = exit_of({"serve", "--version"});
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err,
              "error: unexpected argument '--version' found\n\nUsage: TesvanoHost serve\n\n"
              "For more information, try '--help'.\n");
}

// One expected usage error: the text after "error: " and the usage line that error_screen puts
// around it.
struct ErrorCase {
    Args args;
    std::string message;
    std::string usage;
};

// Every case must end with code 2, nothing on stdout and exactly the composed error screen on
// stderr.
void expect_usage_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        const ParseExit exit = exit_of(c.args);
        EXPECT_EQ(exit.code, 2);
        EXPECT_EQ(exit.out, "");
        EXPECT_EQ(exit.err, error_screen(c.message, c.usage));
    }
}

// Subcommand names are matched case-sensitively. After help, each further name is looked up among
// the subcommands of the name before it, so an extra name is reported against that subcommand's
// usage. Invalid bytes in a name show up replaced in the message.
TEST(CliUsageError, UnknownSubcommands) {
    expect_usage_errors({
        {{"Connect"}, "unrecognized subcommand 'Connect'", "TesvanoHost <COMMAND>"},
        {{"pair", "--api", "x"}, "unrecognized subcommand 'pair'", "TesvanoHost <COMMAND>"},
        {{"help", "Serve"}, "unrecognized subcommand 'Serve'", "TesvanoHost <COMMAND>"},
        {{"help", "--version"}, "unrecognized subcommand '--version'", "TesvanoHost <COMMAND>"},
        {{"help", "connect", "extra"}, "unrecognized subcommand 'extra'", kConnectUsage},
        {{"help", "help", "serve"}, "unrecognized subcommand 'serve'", "TesvanoHost help [COMMAND]..."},
        {{"\xFF"}, "unrecognized subcommand '\xEF\xBF\xBD'", "TesvanoHost <COMMAND>"},
        // After "--" only values follow, and the top level takes none.
        {{"--", "serve"}, "unexpected argument 'serve' found", "TesvanoHost <COMMAND>"},
    });
}

// An unknown option is quoted only up to "=", as "--bogus=1" shows, and long names are
// case-sensitive. Bare words, and subcommand names inside a subcommand, are unexpected
// positionals, and after "--" even option-like words are.
TEST(CliUsageError, ArgumentsTheCommandDoesNotTake) {
    expect_usage_errors({
        {{"--bogus"}, "unexpected argument '--bogus' found", "TesvanoHost <COMMAND>"},
        {{"-x"}, "unexpected argument '-x' found", "TesvanoHost <COMMAND>"},
        {{"connect", "-V"}, "unexpected argument '-V' found", kConnectUsage},
        {{"add-game", "--bogus=1"}, "unexpected argument '--bogus' found", kAddGameUsage},
        {{"add-game", "--Title", "x"}, "unexpected argument '--Title' found", kAddGameUsage},
        {{"serve", "--\xFF"}, "unexpected argument '--\xEF\xBF\xBD' found", "TesvanoHost serve"},
        {{"serve", "now"}, "unexpected argument 'now' found", "TesvanoHost serve"},
        {{"serve", "list"}, "unexpected argument 'list' found", "TesvanoHost serve"},
        {{"off", "help"}, "unexpected argument 'help' found", "TesvanoHost off"},
        {{"connect", "--api", "a", "--", "--token", "t"}, "unexpected argument '--token' found", kConnectUsage},
        // The first fault on the command line is the one reported.
        {{"connect", "--bogus", "--token", "a", "--token", "b"}, "unexpected argument '--bogus' found", kConnectUsage},
    });
}

// For these options the next argument is not taken as the value when it starts with '-', whether
// it is another option, the separator or a help flag. --launch-arg does accept such values, as
// AddGameKeepsEveryLaunchArgument shows, so its case here puts it at the end of the line.
TEST(CliUsageError, MissingValues) {
    const std::string api_required = "a value is required for '--api <API>' but none was supplied";
    expect_usage_errors({
        {{"connect", "--machine-id", "m", "--token", "t", "--api"}, api_required, kConnectUsage},
        {{"connect", "--api", "--machine-id", "m", "--token", "t"}, api_required, kConnectUsage},
        {{"connect", "--api", "-x"}, api_required, kConnectUsage},
        {{"connect", "--api", "--"}, api_required, kConnectUsage},
        // A help flag where a value belongs is a missing value, not a request for help.
        {{"connect", "--api", "--help"}, api_required, kConnectUsage},
        {{"add-game", "--title", "-h"},
         "a value is required for '--title <TITLE>' but none was supplied",
         kAddGameUsage},
        {{"test-game", "--exe", "--trusted-profile"},
         "a value is required for '--exe <EXE>' but none was supplied",
         kTestGameUsage},
        {{"add-game", "--launch-arg"},
         "a value is required for '--launch-arg <LAUNCH_ARGS>' but none was supplied",
         kAddGameUsage},
    });
}

// A single-valued option given twice is refused even when both values are empty, and "--opt v" and
// "--opt=v" count as the same option. A flag takes no value, so any "=" after it is an error that
// quotes the value, an empty one included.
TEST(CliUsageError, RepeatedOptionsAndValuesForTheFlag) {
    expect_usage_errors({
        {{"connect", "--token", "a", "--token", "b"},
         "the argument '--token <TOKEN>' cannot be used multiple times",
         kConnectUsage},
        {{"connect", "--token=", "--token="},
         "the argument '--token <TOKEN>' cannot be used multiple times",
         kConnectUsage},
        {{"add-game", "--window-process", "a.exe", "--window-process=b.exe"},
         "the argument '--window-process <WINDOW_PROCESS>' cannot be used multiple times",
         kAddGameUsage},
        {{"test-game", "--exe", "a", "--exe", "b"},
         "the argument '--exe <EXE>' cannot be used multiple times",
         kTestGameUsage},
        {{"test-game", "--exe", "a", "--trusted-profile", "--trusted-profile"},
         "the argument '--trusted-profile' cannot be used multiple times",
         kTestGameUsage},
        {{"test-game", "--trusted-profile=x"},
         "unexpected value 'x' for '--trusted-profile' found; no more were expected",
         kTestGameUsage},
        {{"test-game", "--trusted-profile=", "--exe", "a"},
         "unexpected value '' for '--trusted-profile' found; no more were expected",
         kTestGameUsage},
    });
}

// Text options refuse several malformed byte sequences, in both the separate and "=" forms. The
// add-game --launch-arg case lacks --game-id and --exe, so invalid UTF-8 is reported before
// missing required options.
TEST(CliUsageError, TextValuesMustBeValidUtf8) {
    const std::string message = "invalid UTF-8 was detected in one or more arguments";
    const std::string lone_surrogate = "\xED\xA0\x80";  // what an unpaired UTF-16 surrogate becomes in WTF-8
    expect_usage_errors({
        {{"connect", "--api", "\xFF", "--machine-id", "m", "--token", "t"}, message, kConnectUsage},
        {{"connect", "--api", "a", "--machine-id", "m", "--token=" + lone_surrogate}, message, kConnectUsage},
        {{"add-game", "--game-id", "g", "--exe", "e", "--title=caf\xC3"}, message, kAddGameUsage},
        {{"add-game", "--launch-arg", "--x=" + lone_surrogate}, message, kAddGameUsage},
        {{"test-game", "--exe", "e", "--window-process", "\xC0\xAF.exe"}, message, kTestGameUsage},
    });
}

// Missing required options are listed one per line in definition order. The usage line drops
// [OPTIONS] and keeps only the required options, so for connect, whose options are all required,
// it is kConnectUsage.
TEST(CliUsageError, MissingRequiredOptionsAreListedWithOnlyTheRequiredOptionsInTheUsage) {
    const std::string heading = "the following required arguments were not provided:";
    expect_usage_errors({
        {{"add-game", "--game-id", "g"},
         heading + "\n  --exe <EXE>",
         "TesvanoHost add-game --game-id <GAME_ID> --exe <EXE>"},
        {{"add-game", "--exe", "e", "--title", "t"},
         heading + "\n  --game-id <GAME_ID>",
         "TesvanoHost add-game --game-id <GAME_ID> --exe <EXE>"},
        {{"test-game", "--trusted-profile"}, heading + "\n  --exe <EXE>", "TesvanoHost test-game --exe <EXE>"},
        {{"connect", "--machine-id", "m"}, heading + "\n  --api <API>\n  --token <TOKEN>", kConnectUsage},
        {{"connect"}, heading + "\n  --api <API>\n  --machine-id <MACHINE_ID>\n  --token <TOKEN>", kConnectUsage},
    });
}

// Values pass through as given: no trimming, no emptiness check, and a URL's trailing slash is
// kept.
TEST(CliParse, ConnectTakesValuesInEitherFormAndUnchanged) {
    EXPECT_EQ(command_of({"connect", "--api", "https://api.example/", "--machine-id", "m-1", "--token", "t0k"}),
              CliCommand(Connect{"https://api.example/", "m-1", "t0k"}));
    EXPECT_EQ(command_of({"connect", "--token=t0k", "--api=https://api.example", "--machine-id=m-1"}),
              CliCommand(Connect{"https://api.example", "m-1", "t0k"}));
    // The connect command, not the parser, refuses empty values; "=" splits only once; "-" alone is a value.
    EXPECT_EQ(command_of({"connect", "--api=", "--machine-id", "", "--token=a=b=="}),
              CliCommand(Connect{"", "", "a=b=="}));
    // "-" on its own counts as a value, not an option, so --machine-id takes it.
    EXPECT_EQ(command_of({"connect", "--api", " spaced ", "--machine-id", "-", "--token", "\xE2\x9C\x93"}),
              CliCommand(Connect{" spaced ", "-", "\xE2\x9C\x93"}));
    // Subcommand names are plain values inside a subcommand.
    EXPECT_EQ(command_of({"connect", "--api", "serve", "--machine-id", "help", "--token", "connect"}),
              CliCommand(Connect{"serve", "help", "connect"}));
}

// --launch-arg takes values that begin with '-', "--" and "--help" among them, and repeats append
// in command-line order; its five uses here give five launch args, the last one empty.
TEST(CliParse, AddGameKeepsEveryLaunchArgumentInOrderEvenWhenItLooksLikeAnOption) {
    const CliCommand command = command_of({"add-game", "--launch-arg", "--launch-product=valorant", "--game-id", "g-7",
                                           "--launch-arg=--launch-product=valorant", "--exe", "C:\\Games\\Game.exe",
                                           "--title", "My Game", "--launch-arg", "--", "--launch-arg", "--help",
                                           "--window-process", "Game-Win64.exe", "--launch-arg="});
    EXPECT_EQ(command, CliCommand(AddGame{.game_id = "g-7",
                                          .exe = path_from_utf8("C:\\Games\\Game.exe"),
                                          .title = "My Game",
                                          .launch_args = {"--launch-product=valorant", "--launch-product=valorant",
                                                          "--", "--help", ""},
                                          .window_process = "Game-Win64.exe"}));
}

// Options left out take their defaults: no optional text, empty launch_args and trusted_profile
// false. This is why the designated initializers name only the fields that were given.
TEST(CliParse, OptionalValuesDefaultToNoneEmptyAndFalse) {
    EXPECT_EQ(command_of({"add-game", "--game-id", "g", "--exe", "game.exe"}),
              CliCommand(AddGame{.game_id = "g", .exe = "game.exe"}));
    EXPECT_EQ(command_of({"test-game", "--exe", "game.exe"}), CliCommand(TestGame{.exe = "game.exe"}));
    EXPECT_EQ(
        command_of({"test-game", "--trusted-profile", "--exe", "game.exe", "--launch-arg", "-windowed",
                    "--window-process=w.exe"}),
        CliCommand(TestGame{
            .exe = "game.exe", .launch_args = {"-windowed"}, .window_process = "w.exe", .trusted_profile = true}));
}

// --exe is exempt from the UTF-8 check on text options, and in both option forms the result must
// equal path_from_utf8 applied to the raw bytes.
TEST(CliParse, ExePathsNeedNotBeValidUtf8) {
    const std::string raw = "C:\\Games\\\xFF\xED\xA0\x80.exe";
    EXPECT_EQ(command_of({"add-game", "--game-id", "g", "--exe", raw}),
              CliCommand(AddGame{.game_id = "g", .exe = path_from_utf8(raw)}));
    EXPECT_EQ(command_of({"test-game", "--exe=" + raw}), CliCommand(TestGame{.exe = path_from_utf8(raw)}));
}

TEST(CliParse, SubcommandsWithoutOptions) {
    EXPECT_EQ(command_of({"serve"}), CliCommand(Serve{}));
    EXPECT_EQ(command_of({"off"}), CliCommand(Off{}));
    // A trailing "--" with nothing after it is accepted by a command that takes no positionals.
    EXPECT_EQ(command_of({"doctor", "--"}), CliCommand(Doctor{}));
    EXPECT_EQ(command_of({"list"}), CliCommand(List{}));
}

// Matches as the parser would leave them if it failed to supply a value it always supplies.
Matches matches_of(std::string subcommand, decltype(Matches::values) values) {
    // Top-level Matches whose only content is the named subcommand with the given values; the
    // inner Matches has no subcommand of its own.
    Matches matches;
    matches.subcommand = std::make_unique<Matches::Subcommand>(
        Matches::Subcommand{std::move(subcommand), Matches{.values = std::move(values), .subcommand = nullptr}});
    return matches;
}

// cli_from_matches turns Matches into a Cli. Any expected entry that is absent, or present with no
// values as machine_id shows, becomes a code-2 error against the top-level usage rather than the
// subcommand's. Entries are named by id, so the message says machine_id, not --machine-id.
TEST(CliConversion, GapsInTheMatchesBecomeUsageErrorsAgainstTheTopLevel) {
    struct Case {
        Matches matches;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({Matches{}, "a subcommand is required but one was not provided"});
    cases.push_back({matches_of("pair", {}), "the subcommand 'pair' wasn't recognized"});
    cases.push_back(
        {matches_of("connect", {{"token", {"t"}}}), "the following required argument was not provided: api"});
    cases.push_back({matches_of("connect", {{"api", {"a"}}, {"machine_id", {}}, {"token", {"t"}}}),
                     "the following required argument was not provided: machine_id"});
    cases.push_back({matches_of("add-game", {{"game_id", {"g"}}, {"title", {"t"}}}),
                     "the following required argument was not provided: exe"});
    // A flag needs an entry too: with trusted_profile absent the conversion refuses instead of
    // assuming false.
    cases.push_back({matches_of("test-game", {{"exe", {"e"}}}),
                     "the following required argument was not provided: trusted_profile"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto result = cli_from_matches(c.matches);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
        const auto& exit = std::get<ParseExit>(result);
        EXPECT_EQ(exit.code, 2);
        EXPECT_EQ(exit.out, "");
        EXPECT_EQ(exit.err, error_screen(c.message, "TesvanoHost <COMMAND>"));
    }
}

// The top level has one empty group named Cli. Each subcommand with options has one group named
// after its variant, holding every option id in definition order, with multiple set and required
// unset, and no subcommand carries a version.
TEST(CliDefinition, EachVariantGroupHoldsExactlyItsSubcommandsOptions) {
    const CommandDef cli = build_cli();
    ASSERT_EQ(cli.groups.size(), 1u);
    EXPECT_EQ(cli.groups[0].name, "Cli");
    EXPECT_TRUE(cli.groups[0].members.empty());

    const std::map<std::string, std::string> group_of = {
        {"connect", "Connect"}, {"add-game", "AddGame"}, {"test-game", "TestGame"}};
    for (const CommandDef& sub : cli.subcommands) {
        SCOPED_TRACE(sub.name);
        EXPECT_FALSE(sub.version.has_value());
        // Subcommands without options must have no group at all.
        if (sub.options.empty()) {
            EXPECT_TRUE(sub.groups.empty());
            continue;
        }
        ASSERT_EQ(sub.groups.size(), 1u);
        const ArgGroup& group = sub.groups[0];
        EXPECT_EQ(group.name, group_of.at(sub.name));
        EXPECT_TRUE(group.multiple);
        EXPECT_FALSE(group.required);
        std::vector<std::string> ids;
        for (const OptionDef& option : sub.options) ids.push_back(option.id);
        EXPECT_EQ(group.members, ids);
    }
}

TEST(CliProcessArguments, AreTheArgumentsThisProcessWasStartedWith) {
    // process_arguments must give back the argv this test binary received, as gtest recorded it.
    EXPECT_EQ(process_arguments(), testing::internal::GetArgvs());
}

// parse_cli reads the real process arguments, writes the screen and exits with code 2 by itself on
// a usage error, so it must run as a death test; EXPECT_EXIT checks the exit code and searches
// stderr for the expected text as a regular expression.
TEST(CliParseCliDeathTest, PrintsTheUsageErrorAndExitsWithCode2) {
    // This test program's own arguments are no command line of ours; with none at all the help is the error.
    const std::string program = std::filesystem::path(testing::internal::GetArgvs().front()).filename().string();
    EXPECT_EXIT(parse_cli(), testing::ExitedWithCode(2), "Usage: " + program + " <COMMAND>\n");
}

}  // namespace
}  // namespace tesvan::cli
