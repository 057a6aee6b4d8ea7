/*
 * Tests the reader and writer of the on-disk host configuration text: the object and array forms
 * accepted, the exact error messages with line and column, how skipped values and nesting are
 * limited, and the indented layout the writer produces.
 */
#include <gtest/gtest.h>

#include "config/host_config.h"

namespace tesvan::config {
namespace {

// Returns "ok" or only the top error's message, which for these reads already carries the
// position.
std::string parse_error(std::string_view text) {
    auto parsed = parse_disk_config(text);
    if (parsed) return "ok";
    return parsed.error().message();
}

// The smallest valid object: the three required fields, with installations left out.
constexpr const char* kMinimal = R"({"api_url":"https://a","machine_id":"m","agent_token_dpapi":"dA=="})";

TEST(DiskConfigRead, AcceptsTheForms) {
    auto minimal = parse_disk_config(kMinimal);
    ASSERT_TRUE(minimal) << minimal.error().message();
    EXPECT_EQ(minimal->api_url, "https://a");
    EXPECT_TRUE(minimal->installations.empty());

    // Fields may come in any order, unknown keys are skipped at any depth, an installation may be
    // an object or a short array whose missing tail defaults, a null window_process means none,
    // and trailing CR, LF, tab and space are accepted.
    auto full = parse_disk_config(R"( {
        "extra": [1, {"x": null}],
        "installations": {
            "b": {"executable": "/g/b.exe", "title": "B", "launch_args": ["-x", "--y"], "window_process": null, "u": 1},
            "a": ["/g/a.exe", "A"],
            "b": {"title": "B2", "executable": "/g/b2.exe", "window_process": "w.exe"}
        },
        "agent_token_dpapi": "dA==", "machine_id": "m", "api_url": "u"
    } )"
                                  "\r\n\t ");
    ASSERT_TRUE(full) << full.error().message();
    ASSERT_EQ(full->installations.size(), 2u);
    const auto& a = full->installations.at("a");
    EXPECT_EQ(a.executable, "/g/a.exe");
    EXPECT_TRUE(a.launch_args.empty());
    EXPECT_FALSE(a.window_process);
    // A repeated installation id keeps the later entry.
    const auto& b = full->installations.at("b");
    EXPECT_EQ(b.title, "B2");
    EXPECT_EQ(b.window_process, "w.exe");
    EXPECT_TRUE(b.launch_args.empty());

    // In the array form fields are positional: api_url, machine_id, token, installations; an
    // installation array holds executable, title, launch_args and window_process.
    auto array = parse_disk_config(R"(["u","m","dA==",{"i":["/x.exe","T",["a"],"w.exe"]}])");
    ASSERT_TRUE(array) << array.error().message();
    EXPECT_EQ(array->installations.at("i").launch_args, std::vector<std::string>{"a"});
}

// Columns point at the character where reading stopped; in {"api_url":5} column 12 is the 5.
// Unlike an installation id, a repeated top-level field is an error.
TEST(DiskConfigRead, ReportsTheReadersMessages) {
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"api_url":"u","machine_id":"m"})", "missing field `agent_token_dpapi` at line 1 column 32"},
        {R"({"api_url":"u","machine_id":"m","machine_id":"n","agent_token_dpapi":"t"})",
         "duplicate field `machine_id` at line 1 column 44"},
        {R"({"api_url":"u","machine_id":"m","agent_token_dpapi":"t","installations":null})",
         "invalid type: null, expected a map at line 1 column 76"},
        {R"({"api_url":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {"{\"api_url\":\n  \"u\",\n  \"machine_id\": true}",
         "invalid type: boolean `true`, expected a string at line 3 column 20"},
        {R"("config")", "invalid type: string \"config\", expected struct DiskConfig at line 1 column 8"},
        // Control characters of a string show escaped in the message, DEL and backspace too.
        {R"("a\u0000\u001b\u007f\b\"")",
         "invalid type: string \"a\\0\\u{1b}\\u{7f}\\u{8}\\\"\", expected struct DiskConfig at line 1 column 25"},
        {R"(["u","m"])", "invalid length 2, expected struct DiskConfig with 4 elements at line 1 column 9"},
        {R"(["u","m","t",{},1])", "trailing characters at line 1 column 17"},
        {std::string(kMinimal) + "x", "trailing characters at line 1 column 68"},
        {R"({"api_url":"u","machine_id":"m","agent_token_dpapi":"t","installations":{"i":{"title":"T"}}})",
         "missing field `executable` at line 1 column 90"},
        {R"({"api_url":"u","machine_id":"m","agent_token_dpapi":"t","installations":{"i":{"executable":1,"title":"T"}}})",
         "invalid type: integer `1`, expected path string at line 1 column 92"},
        {R"({"api_url":"u","machine_id":"m","agent_token_dpapi":"t","installations":{"i":{"executable":"e","title":"T","launch_args":null}}})",
         "invalid type: null, expected a sequence at line 1 column 125"},
        {R"({"api_url":"u","machine_id":"m","agent_token_dpapi":"t","installations":{"i":["e"]}})",
         "invalid length 1, expected struct Installation with 4 elements at line 1 column 82"},
        {R"({"api_url":"u","machine_id":"m","agent_token_dpapi":"t","installations":{"i":1.5}})",
         "invalid type: floating point `1.5`, expected struct Installation at line 1 column 80"},
        {R"({"api_url":"u",)", "EOF while parsing a value at line 1 column 15"},
        {R"({"api_url":"u")", "EOF while parsing an object at line 1 column 14"},
        {R"({"api_url":"u",})", "trailing comma at line 1 column 16"},
        {R"({"api_url" "u"})", "expected `:` at line 1 column 12"},
        {"{\"api_url\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        {"{\"api_url\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
}

// Numbers too large for a double are accepted inside unknown keys at the top level and inside an
// installation; in {"extra":1e the eleventh character is the e, so column 12 is the comma where
// exponent digits were expected.
TEST(DiskConfigRead, UnknownValuesAreSkippedWithoutRangeChecks) {
    for (const char* extra : {"1e999", "-1e999", "[1e400, {\"y\": 123456789012345678901234567890e300}]"}) {
        std::string text = std::string(R"({"extra":)") + extra + R"(,"api_url":"u","machine_id":"m",)" +
                           R"("agent_token_dpapi":"dA==","installations":{"a":{"executable":"/a.exe",)" +
                           R"("title":"A","z":)" + extra + "}}}";
        EXPECT_EQ(parse_error(text), "ok") << text;
    }
    // Only the syntax of a skipped number counts.
    EXPECT_EQ(parse_error(R"({"extra":1e,"api_url":"u"})"), "invalid number at line 1 column 12");
}

TEST(DiskConfigRead, NestingLimit) {
    // Builds an object whose x key holds depth nested arrays after a 60-character prefix.
    auto nested = [](int depth) {
        return std::string(R"({"api_url":"u","machine_id":"m","agent_token_dpapi":"t","x":)") +
               std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // The outer object is the first level: 128 levels in all are read, 129 are not.
    EXPECT_EQ(parse_error(nested(127)), "ok");
    // 60 prefix characters plus 128 brackets end at column 188: that 128th bracket would open the
    // 129th level.
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 188");
}

TEST(DiskConfigWrite, Layout) {
    DiskConfig config{"https://api.example/", "m\"1", "dA==", {}};
    // The writer indents by two spaces, puts a space after each colon, writes an empty map as {}
    // and ends without a newline.
    EXPECT_EQ(*write_disk_config(config),
              "{\n"
              "  \"api_url\": \"https://api.example/\",\n"
              "  \"machine_id\": \"m\\\"1\",\n"
              "  \"agent_token_dpapi\": \"dA==\",\n"
              "  \"installations\": {}\n"
              "}");

    config.installations["b"] = Installation{"C:\\Games\\b.exe", "T\x01\b\f\n\r\t\x7f\xc3\xa9/", {}, "b.exe"};
    config.installations["a"] = Installation{"/g/a.exe", "A", {"-x", "y"}, std::nullopt};
    EXPECT_EQ(*write_disk_config(config),
              "{\n"
              "  \"api_url\": \"https://api.example/\",\n"
              "  \"machine_id\": \"m\\\"1\",\n"
              "  \"agent_token_dpapi\": \"dA==\",\n"
              "  \"installations\": {\n"
              "    \"a\": {\n"
              "      \"executable\": \"/g/a.exe\",\n"
              "      \"title\": \"A\",\n"
              "      \"launch_args\": [\n"
              "        \"-x\",\n"
              "        \"y\"\n"
              "      ],\n"
              "      \"window_process\": null\n"
              "    },\n"
              "    \"b\": {\n"
              "      \"executable\": \"C:\\\\Games\\\\b.exe\",\n"
              "      \"title\": \"T\\u0001\\b\\f\\n\\r\\t\x7f\xc3\xa9/\",\n"
              "      \"launch_args\": [],\n"
              "      \"window_process\": \"b.exe\"\n"
              "    }\n"
              "  }\n"
              "}");
}

TEST(DiskConfigWrite, RoundTripsAndRefusesNonUnicodePaths) {
    // Non-ASCII UTF-8, quotes, backslashes, spaced and empty arguments all survive a write
    // followed by a read.
    DiskConfig config{"u", "m", "dA==", {{"i", Installation{"/g/\xc3\xa9.exe", "t\"\\", {"a b", ""}, "w.exe"}}}};
    auto text = write_disk_config(config);
    ASSERT_TRUE(text);
    auto back = parse_disk_config(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->installations, config.installations);

    // The UTF-8 check is on the writer side: one bad byte in an executable path refuses the whole
    // write.
    config.installations["i"].executable = "/g/\xff.exe";
    auto refused = write_disk_config(config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tesvan::config
