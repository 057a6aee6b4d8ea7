#include "audio/game_audio_capture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/child_process.h"
#include "platform/process_audio.h"

namespace tesvan::audio {
namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ProcessAudio, HresultsAreWrittenWithEightUpperCaseDigits) {
    EXPECT_EQ(platform::hresult_text(static_cast<std::int32_t>(0x80070002)), "0x80070002");
    EXPECT_EQ(platform::hresult_text(1), "0x00000001");
    EXPECT_EQ(platform::hresult_text(static_cast<std::int32_t>(0x8889000A)), "0x8889000A");
}

// Wine has no process-loopback device: the activation fails, which is the path tested here.
TEST(GameAudioCapture, ActivationFailureIsReportedAndTheThreadEndsWithTheSameText) {
    auto pipe = platform::create_pipe();
    ASSERT_TRUE(pipe);
    testing::internal::CaptureStderr();
    auto capture = start_game_audio_capture(::GetCurrentProcessId(), std::move(pipe->write));
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(capture) << "process loopback is not expected under Wine";
    const std::string prefix = "Per-process audio capture unavailable: Windows returned an error: ";
    std::string text = capture.error().chain();
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_TRUE(ends_with(text, "(0x80070002)")) << text;
    std::string reason = text.substr(std::string("Per-process audio capture unavailable: ").size());
    EXPECT_EQ(printed, "Game audio stopped: " + reason + "\n");
    // The thread closed the pipe on its way out: the read end sees the end at once.
    std::uint8_t byte;
    auto read = pipe->read.read({&byte, 1});
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, 0u);
}

}  // namespace
}  // namespace tesvan::audio
