/*
 * Checks the conversions between UTF-8 and UTF-16. Turning UTF-8 into UTF-16 replaces each invalid
 * byte with U+FFFD. The lossy UTF-16 to UTF-8 conversion joins surrogate pairs and replaces lone
 * surrogates. With the flag set to true, both directions keep lone surrogates as three-byte
 * sequences. The cases are tables whose names are added to each failure message.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "core/utf16.h"

namespace tesvan {
namespace {

// The expected outputs have one U+FFFD per bad byte, so a rejected three-byte sequence gives three
// replacements, not one.
TEST(Unicode, Utf8ToUtf16ReplacesEachInvalidByte) {
    const struct {
        const char* name;
        std::string in;
        std::u16string out;
    } cases[] = {
        {"ASCII", "abc", u"abc"},
        {"two, three and four bytes", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00FC\u20AC\U0001F600"},
        {"a stray continuation byte", "a\x80z", u"a\uFFFDz"},
        {"a cut sequence at the end", "a\xE2\x82", u"a\uFFFD\uFFFD"},
        {"an encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"an overlong encoding", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), c.out) << c.name;
}

// A lone surrogate becomes one replacement whether a letter, another surrogate or the end of the
// string follows it.
TEST(Unicode, Utf16ToUtf8JoinsPairsAndReplacesLoneSurrogates) {
    const struct {
        const char* name;
        std::u16string in;
        std::string out;
    } cases[] = {
        {"a pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"a lone high surrogate before a letter", std::u16string{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBDx"},
        {"a lone high surrogate at the end", std::u16string{u'x', char16_t(0xD83D)}, "x\xEF\xBF\xBD"},
        {"a lone low surrogate", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"the last code points of each length", u"\x7F\u07FF\uFFFF\U0010FFFF",
         "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8_lossy(c.in), c.out) << c.name;
}

TEST(Unicode, Wtf8KeepsLoneSurrogatesBothWays) {
    const std::u16string lone{u'a', char16_t(0xD800), u'b', char16_t(0xDFFF)};
    // With the flag set to true, each lone surrogate is written as its own three-byte sequence
    // instead of a replacement.
    std::string wtf8 = utf16_units_to_utf8(std::u16string_view(lone), true);
    EXPECT_EQ(wtf8,
              "a\xED\xA0\x80"
              "b\xED\xBF\xBF");
    // Reading the bytes back with the same flag gives the original units, lone surrogates
    // included.
    EXPECT_EQ(utf8_to_utf16_units<char16_t>(wtf8, true), lone);
}

}  // namespace
}  // namespace tesvan
