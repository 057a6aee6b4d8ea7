/*
 * Tests base64_encode and base64_decode with a round trip over every input length from 0 to 63
 * bytes, fixed encodings for short inputs, and a table of malformed inputs whose exact error
 * messages are checked through decode_text.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace tesvan {
namespace {

// Flattens the decode result into one string, either the bytes as text or "error: " plus the
// message, so success and failure cases compare the same way.
std::string decode_text(std::string_view in) {
    auto out = base64_decode(in);
    if (!out) return "error: " + out.error().message();
    return std::string(out->begin(), out->end());
}

TEST(Base64, RoundTripsEveryLength) {
    std::vector<std::uint8_t> bytes;
    // The vector grows only after each check, so lengths 0 to 63 are covered; n * 37 + 255 wraps
    // modulo 256, giving 255 for n = 0 and 36 for n = 1.
    for (int n = 0; n < 64; ++n) {
        auto text = base64_encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes);
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 255));
    }
}

TEST(Base64, KnownValues) {
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    EXPECT_EQ(base64_encode(bytes("")), "");
    EXPECT_EQ(base64_encode(bytes("f")), "Zg==");
    EXPECT_EQ(base64_encode(bytes("fo")), "Zm8=");
    EXPECT_EQ(base64_encode(bytes("foo")), "Zm9v");
    EXPECT_EQ(base64_encode(bytes("\xfb\xff")), "+/8=");
}

TEST(Base64, RefusesNonCanonicalInput) {
    struct Case {
        const char* in;
        const char* expected;
    } cases[] = {
        {"Zm9v\nYmFy", "error: Invalid symbol 10, offset 4."},
        {"Zm 9v", "error: Invalid symbol 32, offset 2."},
        {"Zm-v", "error: Invalid symbol 45, offset 2."},
        {"Zg=v", "error: Invalid symbol 61, offset 2."},
        {"Zm9vY", "error: Invalid input length: 5"},
        {"Zg", "error: Invalid padding"},
        {"Zg=", "error: Invalid padding"},
        {"Zm8==", "error: Invalid padding"},
        {"Zm9v====", "error: Invalid padding"},
        {"Zh==", "error: Invalid last symbol 104, offset 1."},
        {"Zm9=", "error: Invalid last symbol 57, offset 2."},
        {"Zm8=", "fo"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.in), c.expected) << c.in;
}

}  // namespace
}  // namespace tesvan
