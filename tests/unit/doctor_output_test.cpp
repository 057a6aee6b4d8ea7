/*
 * Checks the doctor output helpers that take the GPU name from a query's output and look for a
 * whole word in tool output.
 */
#include "app/doctor_output.h"

#include <gtest/gtest.h>

namespace tesvan::app {
namespace {

// Only exit code 0 counts; the first line is taken with LF or CR LF removed but a lone trailing CR
// and spaces kept, and an empty first line or invalid UTF-8 gives kGpuNotDetected.
TEST(DoctorOutput, GpuNameIsTheFirstLine) {
    struct Case {
        int exit_code;
        std::string_view out;
        std::string expected;
    } cases[] = {
        {0, "NVIDIA GeForce RTX 4080\n", "NVIDIA GeForce RTX 4080"},
        {0, "First GPU\r\nSecond GPU\r\n", "First GPU"},
        {0, "  Spaced  \n", "  Spaced  "},
        {0, "No line end", "No line end"},
        {0, "Ends in CR\r", "Ends in CR\r"},
        {0, "\nSecond", kGpuNotDetected},
        {0, "\r\n", kGpuNotDetected},
        {0, "", kGpuNotDetected},
        {0, "Bad \xff byte\n", kGpuNotDetected},
        {9, "NVIDIA GeForce RTX 4080\n", kGpuNotDetected},
        {-1, "NVIDIA GeForce RTX 4080\n", kGpuNotDetected},
    };
    for (const auto& c : cases) EXPECT_EQ(gpu_name_from_query(c.exit_code, c.out), c.expected) << c.out;
}

// A match must be bounded by the text's ends or by white space, Unicode spaces included; the
// search is case-sensitive and a letter or digit next to the word rejects it.
TEST(DoctorOutput, WholeWordsOnly) {
    struct Case {
        std::string_view text;
        bool found;
    } cases[] = {
        {" ... gfxcapture        V->V       Capture a window\n", true},
        {"gfxcapture", true},
        {"a\ngfxcapture\n", true},
        {"x\xe2\x80\x83gfxcapture\xe3\x80\x80y", true},  // em space and ideographic space
        {"x\xc2\xa0gfxcapture", true},                   // no-break space is white space too
        {" ... gfxcapture2 V->V\n ... xgfxcapture V->V\n", false},
        {"GFXCAPTURE", false},
        {"gfx capture", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_word(c.text, "gfxcapture"), c.found) << c.text;
}

}  // namespace
}  // namespace tesvan::app
