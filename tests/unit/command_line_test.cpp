/*
 * Checks that Windows argument quoting gives text the standard parsing reads back unchanged, with
 * backslashes doubled only when they precede a quote or the closing quote.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace tesvan::platform {
namespace {

TEST(QuoteWindowsArg, UndoneExactlyByTheStandardParsing) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"two words", R"("two words")"},
        {R"(C:\Games\)", R"("C:\Games\\")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\b)", R"("a\b")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(\\server\share\\)", R"("\\server\share\\\\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_windows_arg(c.in), c.out) << c.in;
}

TEST(WindowsCommandLine, ProgramAndArgumentsAreEachQuoted) {
    EXPECT_EQ(windows_command_line(R"(C:\Games\a b.exe)", {}), R"("C:\Games\a b.exe")");
    EXPECT_EQ(windows_command_line("game.exe", {"-w", "", R"(x\)"}), R"("game.exe" "-w" "" "x\\")");
    // With where_needed, plain words stay bare while empty, spaced and quote-bearing arguments are
    // quoted; a trailing backslash stays single because no closing quote follows it.
    EXPECT_EQ(windows_command_line("cmd", {"/c", "exit", "7", "", "a b", R"(q"t)", "x\\"}, Quoting::where_needed),
              R"("cmd" /c exit 7 "" "a b" "q\"t" x\)");
}

}  // namespace
}  // namespace tesvan::platform
