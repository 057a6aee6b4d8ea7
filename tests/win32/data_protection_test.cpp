/*
 * Tests per-user protection of byte strings. protect_for_current_user turns plain bytes into a
 * blob, and unprotect_for_current_user turns the blob back. Round trips cover empty, single-byte,
 * every-value, large and multibyte inputs. Other tests check that a blob hides the plain text and
 * differs on every call, and that cut, foreign or bit-flipped blobs fail. Failures are expected to
 * carry a nonzero system code, a message, and a text() that joins them.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "wine.h"

namespace tesvan::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Asserting macros cannot be used in a function that returns a value. So a failed protection is
// only recorded, and an empty blob is returned; the caller's own checks then fail on it.
Bytes protect(const Bytes& plain) {
    auto blob = protect_for_current_user(plain);
    EXPECT_TRUE(blob) << blob.error().text();
    return blob ? *blob : Bytes{};
}

TEST(DataProtection, RoundTripsAnyBytes) {
    Bytes every_value(256);
    for (std::size_t i = 0; i < every_value.size(); ++i) every_value[i] = static_cast<std::uint8_t>(i);
    Bytes large(100'000);
    // Each byte is the index times 7919, shifted right by three and cut to eight bits. For i = 1
    // that is 7919 >> 3 = 989, which as a byte is 989 - 768 = 221.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7919 >> 3);

    const struct {
        const char* name;
        Bytes plain;
    } cases[] = {
        {"empty", {}},
        {"one zero byte", {0}},
        {"every byte value", every_value},
        {"100 000 bytes", large},
        {"UTF-8 token", bytes_of("tok-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80-0123456789abcdef")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto blob = protect_for_current_user(c.plain);
        ASSERT_TRUE(blob) << blob.error().text();
        // Even the empty input must grow: the blob always carries more than the plain bytes.
        EXPECT_GT(blob->size(), c.plain.size());
        auto plain = unprotect_for_current_user(*blob);
        ASSERT_TRUE(plain) << plain.error().text();
        EXPECT_EQ(*plain, c.plain);
    }
}

// The token is stored only in protected form: its bytes must not appear in the blob.
TEST(DataProtection, BlobDoesNotCarryThePlainText) {
    const Bytes token = bytes_of("pairing-token-6f1c2a9e4b7d4e0f8a3b5c6d7e8f9a0b");
    Bytes blob = protect(token);
    EXPECT_FALSE(contains(blob, token));
    // The first 16 bytes are checked too, so a leak of only the token's start is caught as well.
    EXPECT_FALSE(contains(blob, Bytes(token.begin(), token.begin() + 16)));
}

// Saving the same token twice writes different files.
TEST(DataProtection, EveryProtectionIsDifferent) {
    const Bytes token = bytes_of("same token");
    Bytes first = protect(token);
    Bytes second = protect(token);
    // Two protections of the same bytes must differ, yet the second still unprotects to the
    // original token.
    EXPECT_NE(first, second);
    auto plain = unprotect_for_current_user(second);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(*plain, token);
}

TEST(DataProtection, DamagedBlobsFail) {
    const Bytes blob = protect(bytes_of("a token that must not come back"));
    // The blob must exceed 64 bytes, so that cutting 16 bytes or keeping 8 gives a blob shorter
    // than the real one but not empty.
    ASSERT_GT(blob.size(), 64u);

    const struct {
        const char* name;
        Bytes blob;
    } cases[] = {
        {"cut short", Bytes(blob.begin(), blob.end() - 16)},
        {"cut to a few bytes", Bytes(blob.begin(), blob.begin() + 8)},
        {"empty", {}},
        {"plain text", bytes_of("not a protected blob at all, only some text of some length")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = unprotect_for_current_user(c.blob);
        ASSERT_FALSE(plain);
        EXPECT_NE(plain.error().code, 0);
        EXPECT_FALSE(plain.error().message.empty());
    }
}

// The end of a blob holds the encrypted data and its signature. (Wine, unlike Windows, leaves parts of
// its header unsigned, so changes there are not tried.)
TEST(DataProtection, ChangesToTheSignedPartAreDetected) {
    const Bytes blob = protect(bytes_of("a token that must not come back"));
    ASSERT_GT(blob.size(), 64u);
    // Each of the last 64 bytes gets its lowest bit flipped in a fresh copy, one position per
    // round. SCOPED_TRACE names the offset that failed.
    for (std::size_t at = blob.size() - 64; at < blob.size(); ++at) {
        SCOPED_TRACE(at);
        Bytes damaged = blob;
        damaged[at] ^= 0x01;
        ::SetLastError(ERROR_SUCCESS);
        // The last error was cleared just before this call, so a nonzero code below cannot be left
        // over from an earlier call.
        auto plain = unprotect_for_current_user(damaged);
        ASSERT_FALSE(plain);
        EXPECT_NE(plain.error().code, 0);
    }
}

TEST(DataProtection, ChangedSignatureReportsInvalidData) {
    Bytes blob = protect(bytes_of("token"));
    ASSERT_FALSE(blob.empty());
    blob.back() ^= 0x80;
    auto plain = unprotect_for_current_user(blob);
    ASSERT_FALSE(plain);
    EXPECT_FALSE(plain.error().message.empty());
    // Under Wine the exact code is pinned through the formatted text; elsewhere only a nonzero
    // code is required.
    if (test::running_under_wine()) {
        EXPECT_EQ(plain.error().text(), plain.error().message + " (os error 13)");
    } else {
        EXPECT_NE(plain.error().code, 0);
    }
}

}  // namespace
}  // namespace tesvan::platform
