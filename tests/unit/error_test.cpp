/*
 * Checks how an Error with a chain of causes is printed: report() as a multi-line block with
 * numbered causes, chain() as one line joined by ": ", and the plain and alternate fmt forms.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace tesvan {
namespace {

// Builds the chain from the innermost cause outward, so chain_of({"top", "a", "b"}) wraps "b" in
// "a" and then in "top".
Error chain_of(std::initializer_list<const char*> messages) {
    // The last message is the innermost cause.
    auto it = std::rbegin(messages);
    Error e(*it++);
    for (; it != std::rend(messages); ++it) e = std::move(e).context(*it);
    return e;
}

// A single cause is printed unnumbered and several are numbered from 0. Continuation lines of a
// multi-line message line up under the message text, not under its number.
TEST(ErrorReport, Layouts) {
    struct Case {
        Error error;
        const char* expected;
    } cases[] = {
        {Error("Machine ID and token are required"), "Error: Machine ID and token are required\n"},
        {chain_of({"top", "only cause"}), "Error: top\n\nCaused by:\n    only cause\n"},
        {chain_of({"top", "first", "second"}), "Error: top\n\nCaused by:\n    0: first\n    1: second\n"},
        {chain_of({"top", "line one\nline two"}), "Error: top\n\nCaused by:\n    line one\n    line two\n"},
        {chain_of({"top", "a\nb", "c"}), "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.expected);
}

// Indices are right-aligned to the widest one, so with causes 0 to 10 "0:" gets four leading
// spaces and "10:" three.
TEST(ErrorReport, ElevenCausesAlignNumbersRight) {
    Error e("cause 10");
    for (int i = 9; i >= 0; --i) e = std::move(e).context(fmt::format("cause {}", i));
    e = std::move(e).context("top");
    std::string report = e.report();
    EXPECT_NE(report.find("\n    0: cause 0\n"), std::string::npos);
    EXPECT_NE(report.find("\n   10: cause 10\n"), std::string::npos);
}

TEST(ErrorChain, OneLineAndFormatting) {
    Error e = chain_of({"Could not enable hosting", "error sending request", "connection refused"});
    EXPECT_EQ(e.chain(), "Could not enable hosting: error sending request: connection refused");
    EXPECT_EQ(fmt::format("{:#}", e), e.chain());
    EXPECT_EQ(fmt::format("{}", e), "Could not enable hosting");
    // Wrapping a copy leaves the original as it was.
    Error wrapped = e.context("outer");
    EXPECT_EQ(wrapped.causes().size(), 3u);
    EXPECT_EQ(e.causes().size(), 2u);
}

}  // namespace
}  // namespace tesvan
