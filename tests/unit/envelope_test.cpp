/*
 * Tests of reading and writing signalling envelopes and ICE server lists. parse_envelope must
 * accept an object in any field order or a positional array. It must give a line-and-column
 * message for each refusal and hold every value to a nesting limit of 128 levels. write_envelope
 * must produce compact JSON in type, sessionId, payload order.
 */
#include "signalling/envelope.h"

#include <gtest/gtest.h>

namespace tesvan::signalling {
namespace {

using nlohmann::json;

// Fields outside the envelope are ignored, even when they hold numbers beyond double range. A null
// or absent sessionId reads as nullopt and an absent payload reads as null. A two-element array
// leaves the payload null, and escaped surrogate pairs come out as UTF-8 bytes.
TEST(EnvelopeRead, AcceptedForms) {
    struct Case {
        const char* text;
        Envelope expected;
    } cases[] = {
        {R"({"type":"stop"})", {"stop", std::nullopt, nullptr}},
        {R"({"type":"ice","sessionId":null,"payload":{"candidate":"x"},"x":[1,2]})",
         {"ice", std::nullopt, json{{"candidate", "x"}}}},
        {R"( {"payload":[1,{"a":null}],"sessionId":"s1","type":"offer"} )"
         "\n",
         {"offer", "s1", json::parse(R"([1,{"a":null}])")}},
        {R"(["offer","s1",{"sdp":"x"}])", {"offer", "s1", json{{"sdp", "x"}}}},
        {R"(["stop",null])", {"stop", std::nullopt, nullptr}},
        {R"({"type":"status","payload":"\u00e9\ud83d\ude00"})", {"status", std::nullopt, "\xc3\xa9\xf0\x9f\x98\x80"}},
        {R"({"type":"stop","x":1e999,"y":[-1e999]})", {"stop", std::nullopt, nullptr}},
    };
    // ASSERT ends the test at the first case that fails to read, printing that case's message
    // before any comparison.
    for (const auto& c : cases) {
        auto e = parse_envelope(c.text);
        ASSERT_TRUE(e) << c.text << ": " << e.error().message();
        EXPECT_EQ(*e, c.expected) << c.text;
    }
}

TEST(EnvelopeRead, ReadsTheFullNestingDepth) {
    // The envelope is the first level, so the payload holds 127 more: 128 in all.
    auto payload = std::string(127, '[') + std::string(127, ']');
    auto e = parse_envelope(R"({"type":"stop","payload":)" + payload + "}");
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->payload, json::parse(payload));
    // A skipped field is held to the same limit, so 127 brackets under "x" must still read.
    auto skipped = parse_envelope(R"({"type":"stop","x":)" + payload + "}");
    ASSERT_TRUE(skipped) << skipped.error().message();
}

// Columns point where reading stopped. The duplicate `type` is reported at column 21, the end of
// the second key, and a fourth array element at column 19, where it starts. The depth cases show
// that the limit counts the envelope itself: the prefix before the brackets is 19 or 25
// characters, so the 128th bracket, the 129th level, falls at column 147 or 153.
TEST(EnvelopeRead, RefusedForms) {
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {"hello", "expected value at line 1 column 1"},
        {R"({"sessionId":"a","payload":1})", "missing field `type` at line 1 column 29"},
        {R"({"type":"stop","type":"stop"})", "duplicate field `type` at line 1 column 21"},
        {R"({"type":"stop","sessionId":5})", "invalid type: integer `5`, expected a string at line 1 column 28"},
        {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"(["offer"])", "invalid length 1, expected struct Envelope with 3 elements at line 1 column 9"},
        {R"(["offer","s",null,1])", "trailing characters at line 1 column 19"},
        {"7", "invalid type: integer `7`, expected struct Envelope at line 1 column 1"},
        {R"({"type":"stop"} {})", "trailing characters at line 1 column 17"},
        {R"({"type":"stop","x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "recursion limit exceeded at line 1 column 147"},
        {R"({"type":"stop","payload":)" + std::string(128, '[') + std::string(128, ']') + "}",
         "recursion limit exceeded at line 1 column 153"},
    };
    for (const auto& c : cases) {
        auto e = parse_envelope(c.text);
        ASSERT_FALSE(e) << c.text;
        EXPECT_EQ(e.error().message(), c.expected) << c.text;
    }
}

// A nullopt sessionId is left out, but a null payload is written. Payload object keys come out
// sorted (candidate, sdpMLineIndex, sdpMid) whatever the insertion order. Quotes and newlines are
// escaped, and non-ASCII UTF-8 is written as raw bytes.
TEST(EnvelopeWrite, CompactInFieldOrder) {
    EXPECT_EQ(write_envelope(stop_envelope("s1", "host_fault")),
              R"({"type":"stop","sessionId":"s1","payload":{"reason":"host_fault"}})");
    EXPECT_EQ(write_envelope(status_envelope("s1", "host_connected")),
              R"({"type":"status","sessionId":"s1","payload":{"status":"host_connected"}})");
    EXPECT_EQ(write_envelope(Envelope{"T", std::nullopt, nullptr}), R"({"type":"T","payload":null})");
    json ice;
    ice["sdpMid"] = "";
    ice["sdpMLineIndex"] = 0;
    ice["candidate"] = "candidate:1 1 udp 1 127.0.0.1 5000 typ host";
    EXPECT_EQ(
        write_envelope(new_envelope("ice", "s\"2", ice)),
        R"({"type":"ice","sessionId":"s\"2","payload":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":""}})");
    EXPECT_EQ(write_envelope(new_envelope("x", "\xc3\xa9\n", json::array())),
              "{\"type\":\"x\",\"sessionId\":\"\xc3\xa9\\n\",\"payload\":[]}");
}

// One malformed server refuses the whole list: a wrong field type, a null username, a missing urls
// or a four-element array form. Unknown fields are ignored, and a missing username or credential
// reads as empty.
TEST(IceServers, WholeListOrNothing) {
    auto read = [](const char* text) { return read_ice_servers(json::parse(text)); };
    auto one = read(R"([{"urls":["stun:x"],"other":1}])");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (std::vector<IceServer>{{{"stun:x"}, "", ""}}));
    auto array_form = read(R"([[["turn:x"],"u","c"]])");
    ASSERT_TRUE(array_form);
    EXPECT_EQ(*array_form, (std::vector<IceServer>{{{"turn:x"}, "u", "c"}}));
    EXPECT_TRUE(read("[]") && read("[]")->empty());
    for (const char* bad : {R"([{"urls":"x"}])", R"([{"urls":["x"],"username":null}])", R"([{"username":"u"}])", "{}",
                            R"([{"urls":["x"]},5])", R"([{"urls":[1]}])", R"([[["x"],"u","c","d"]])", "null"}) {
        EXPECT_FALSE(read(bad)) << bad;
    }
}

}  // namespace
}  // namespace tesvan::signalling
