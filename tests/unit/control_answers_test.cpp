/*
 * Checks how the installation id and the hosting flag are read from parsed control API answers,
 * each giving a value or a fixed error message.
 */
#include "service/control_answers.h"

#include <gtest/gtest.h>

namespace tesvan::service {
namespace {

using nlohmann::json;

// Only a string counts as an id; a numeric top-level id, an installation that is a bare string,
// and answers that are an array or a string all give the missing-id message.
TEST(ControlAnswers, InstallationId) {
    const std::string missing = "API did not return an installation ID";
    struct Case {
        const char* answer;
        std::string expected;
    } cases[] = {
        {R"({"installation":{"id":"i-1"},"id":"top"})", "i-1"},
        {R"({"id":"abc"})", "abc"},
        // The pointer leads to a value that is not text: the top-level id is not looked at.
        {R"({"installation":{"id":7},"id":"abc"})", missing},
        {R"({"installation":{"id":null},"id":"abc"})", missing},
        // The pointer leads to nothing: the top-level id counts.
        {R"({"installation":{"other":1},"id":"abc"})", "abc"},
        {R"({"installation":["i-1"],"id":"abc"})", "abc"},
        {R"({"installation":"i-1"})", missing},
        {R"({"id":5})", missing},
        {R"([])", missing},
        {R"("abc")", missing},
    };
    for (const auto& c : cases) {
        auto id = installation_id_from_answer(json::parse(c.answer));
        EXPECT_EQ(id ? *id : id.error().message(), c.expected) << c.answer;
    }
}

// Only a JSON boolean under hostingEnabled is accepted; the text "false", null, a missing key or a
// non-object answer all fail the same way, and other keys are ignored.
TEST(ControlAnswers, HostingEnabled) {
    struct Case {
        const char* answer;
        std::optional<bool> expected;
    } cases[] = {
        {R"({"hostingEnabled":true})", true},
        {R"({"hostingEnabled":false,"x":1})", false},
        {R"({"hostingEnabled":"false"})", std::nullopt},
        {R"({"hostingEnabled":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([true])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto enabled = hosting_enabled_from_answer(json::parse(c.answer));
        // An empty expected value marks a case that must fail.
        if (c.expected) {
            ASSERT_TRUE(enabled) << c.answer;
            EXPECT_EQ(*enabled, *c.expected) << c.answer;
        } else {
            ASSERT_FALSE(enabled) << c.answer;
            EXPECT_EQ(enabled.error().message(), "API did not return the host availability state");
        }
    }
}

}  // namespace
}  // namespace tesvan::service
