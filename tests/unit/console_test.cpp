#include "core/console.h"

#include <gtest/gtest.h>

namespace tesvan {
namespace {

TEST(ConsoleEscaped, ControlCharactersBecomeEscapes) {
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"plain text", "plain text"},
        {"C:\\Games\\a.exe", "C:\\Games\\a.exe"},  // backslashes of paths stay
        {"caf\xc3\xa9 \xe6\xbc\xa2", "caf\xc3\xa9 \xe6\xbc\xa2"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string_view("\0\x01\x1b[31m\x07\x7f", 9), "\\u{0}\\u{1}\\u{1b}[31m\\u{7}\\u{7f}"},
        {"\xc2\x9b"
         "2J\xc2\x85",
         "\\u{9b}2J\\u{85}"},      // C1 controls, CSI and NEL among them
        {"\xc2\xa0", "\xc2\xa0"},  // the first character after C1 stays
        {"bad \x9b"
         "2J \xff",
         "bad \xef\xbf\xbd"
         "2J \xef\xbf\xbd"},  // a lone byte cannot act as CSI
    };
    for (const auto& c : cases) EXPECT_EQ(console_escaped(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tesvan
