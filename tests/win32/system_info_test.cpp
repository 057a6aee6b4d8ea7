#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "environment_override.h"

namespace tesvan::platform {
namespace {

namespace fs = std::filesystem;

TEST(SystemInfo, TotalPhysicalMemoryIsPlausible) {
    std::optional<std::uint64_t> total = total_physical_memory();
    ASSERT_TRUE(total);
    // At least 64 MiB, which every machine that runs this has, and less than the 64-bit address
    // space.
    EXPECT_GE(*total, std::uint64_t{64} << 20);
    EXPECT_LT(*total, std::uint64_t{1} << 52);
}

TEST(SystemInfo, EnvironmentVariablesAsTextPathAndPresence) {
    const std::wstring long_value(20'000, L'v');
    const struct {
        const char* name;
        const char* variable;
        const wchar_t* wide_variable;
        std::optional<std::wstring> value;  // none: unset
        std::optional<std::string> text;    // what environment_text gives
    } cases[] = {
        {"ASCII", "TESVAN_TEST_ASCII", L"TESVAN_TEST_ASCII", L"C:\\Tools\\x y", "C:\\Tools\\x y"},
        {"non-ASCII", "TESVAN_TEST_UNICODE", L"TESVAN_TEST_UNICODE", L"\u00fc \u20ac \U0001F600",
         "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"empty", "TESVAN_TEST_EMPTY", L"TESVAN_TEST_EMPTY", L"", ""},
        {"unset", "TESVAN_TEST_UNSET", L"TESVAN_TEST_UNSET", std::nullopt, std::nullopt},
        // Longer than a first guess of the size.
        {"long", "TESVAN_TEST_LONG", L"TESVAN_TEST_LONG", long_value, std::string(long_value.size(), 'v')},
        // Valid UTF-16 is needed for text; the path takes whatever the variable holds.
        {"unpaired high surrogate", "TESVAN_TEST_SURROGATE", L"TESVAN_TEST_SURROGATE", L"a\xD800z", std::nullopt},
        {"unpaired low surrogate at the end", "TESVAN_TEST_LOW", L"TESVAN_TEST_LOW", L"a\xDC00", std::nullopt},
        {"non-ASCII name", "TESVAN_TEST_\xC3\x9C", L"TESVAN_TEST_\u00dc", L"umlaut", "umlaut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::EnvironmentOverride set(c.wide_variable, c.value);
        EXPECT_EQ(environment_text(c.variable), c.text);
        EXPECT_EQ(environment_has(c.variable), c.value.has_value());
        std::optional<fs::path> path = environment_path(c.variable);
        ASSERT_EQ(path.has_value(), c.value.has_value());
        if (path) {
            EXPECT_TRUE(path->native() == *c.value) << "the path differs";
        }
    }
}

// The C run time keeps its own copy of the environment, which SetEnvironmentVariableW does not change:
// the answers must come from the process's environment.
TEST(SystemInfo, ChangesMadeThroughTheSystemAreSeen) {
    test::EnvironmentOverride set(L"TESVAN_TEST_LATE", L"first");
    EXPECT_EQ(environment_text("TESVAN_TEST_LATE"), "first");
    ::SetEnvironmentVariableW(L"TESVAN_TEST_LATE", L"second");
    EXPECT_EQ(environment_text("TESVAN_TEST_LATE"), "second");
    ::SetEnvironmentVariableW(L"TESVAN_TEST_LATE", nullptr);
    EXPECT_FALSE(environment_has("TESVAN_TEST_LATE"));
}

}  // namespace
}  // namespace tesvan::platform
