/*
 * Checks how ffmpeg_executable picks the ffmpeg program: TESVAN_FFMPEG is returned verbatim, even
 * when empty or padded with spaces. Without it, a regular file named ffmpeg.exe beside the test
 * executable is used, otherwise the bare name "ffmpeg". TearDown clears the variable and removes
 * that file or folder after each test.
 */
#include "media/ffmpeg_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process.h"

namespace tesvan::media {
namespace {

class FfmpegLookup : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("TESVAN_FFMPEG");
        std::error_code ec;
        std::filesystem::remove_all(beside(), ec);
    }
    // The place beside the running executable that the lookup checks.
    static std::filesystem::path beside() { return platform::current_executable_path()->parent_path() / "ffmpeg.exe"; }
};

TEST_F(FfmpegLookup, VariableWinsUnchanged) {
    // The file beside the executable exists, yet the variable still wins.
    std::ofstream(beside()) << "x";
    for (const char* value : {"/nowhere/ffmpeg", "", " relative path "}) {
        ::setenv("TESVAN_FFMPEG", value, 1);
        EXPECT_EQ(ffmpeg_executable(), std::filesystem::path(value));
    }
}

TEST_F(FfmpegLookup, BesideTheAgentOrFromThePath) {
    ::unsetenv("TESVAN_FFMPEG");
    EXPECT_EQ(ffmpeg_executable(), "ffmpeg");
    std::filesystem::create_directory(beside());
    EXPECT_EQ(ffmpeg_executable(), "ffmpeg") << "a folder is not the program";
    std::filesystem::remove(beside());
    // Asked afresh every time: a file placed now is found at once.
    std::ofstream(beside()) << "x";
    EXPECT_EQ(ffmpeg_executable(), beside());
}

}  // namespace
}  // namespace tesvan::media
