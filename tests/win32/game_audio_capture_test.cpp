#include "audio/game_audio_capture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../shared/audio_stream.h"
#include "child_modes.h"
#include "environment_override.h"
#include "platform/child_process.h"
#include "platform/process_audio.h"
#include "scratch_folder.h"
#include "wine.h"

namespace tesvan::audio {
namespace {

using namespace std::chrono_literals;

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

using FixtureAudioFrames = void(WINAPI*)(UINT64* due, UINT64* delivered);

// The audio system's stand-in reports its progress; Wine's own audio system has no such export.
FixtureAudioFrames stand_in_progress() {
    HMODULE mmdevapi = ::GetModuleHandleW(L"mmdevapi.dll");
    if (mmdevapi == nullptr) return nullptr;
    return reinterpret_cast<FixtureAudioFrames>(
        reinterpret_cast<void*>(::GetProcAddress(mmdevapi, "TesvanFixtureAudioFrames")));
}

// Runs this one test again in a copy of this program that loads the audio system's stand-in from
// its own folder, with every 7th packet flagged silent. Wine reads WINEDLLOVERRIDES only from the
// environment that Unix gave the first program, so the copy's override goes into Wine's registry
// under the copy's name.
void run_over_the_stand_in(const char* test_name) {
    test::ScratchFolder folder;
    std::filesystem::path program = test::test_program_path();
    std::wstring name = L"tesvan-audio-stand-in-" + std::to_wstring(::GetCurrentProcessId()) + L".exe";
    std::filesystem::copy_file(program, folder.path() / name);
    std::filesystem::copy_file(program.parent_path() / "fixtures" / "audio" / "mmdevapi.dll",
                               folder.path() / "mmdevapi.dll");
    std::wstring app_key = L"Software\\Wine\\AppDefaults\\" + name;
    HKEY overrides = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (app_key + L"\\DllOverrides").c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &overrides, nullptr),
              ERROR_SUCCESS);
    const wchar_t native[] = L"native";
    LSTATUS set =
        ::RegSetValueExW(overrides, L"mmdevapi", 0, REG_SZ, reinterpret_cast<const BYTE*>(native), sizeof native);
    ::RegCloseKey(overrides);
    struct KeyRemoval {
        std::wstring key;
        ~KeyRemoval() { ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
    } removal{app_key};
    ASSERT_EQ(set, ERROR_SUCCESS);

    test::EnvironmentOverride silent(L"FAKE_AUDIO_SILENT_EVERY", L"7");
    auto child = platform::ChildProcess::start(
        folder.path() / name, {std::string("--gtest_filter=GameAudioCapture.") + test_name}, platform::ChildStdio{});
    ASSERT_TRUE(child) << child.error().text();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->code, 0u) << "the run over the stand-in failed (its output is above)";
}

// A reader that stops for 300 ms holds the writes back while the stand-in's packets pile up under
// one signal of the event. Afterwards the capture catches up at once, nothing is lost, and the
// packets flagged silent reach the reader as zeros.
TEST(GameAudioCapture, CatchesUpAfterAStalledReaderAndWritesSilenceAsZeros) {
    if (!test::running_under_wine()) GTEST_SKIP() << "Windows always loads its own mmdevapi.dll";
    FixtureAudioFrames progress = stand_in_progress();
    if (progress == nullptr) {
        ASSERT_FALSE(test::environment_variable(L"FAKE_AUDIO_SILENT_EVERY")) << "the stand-in was not loaded";
        return run_over_the_stand_in("CatchesUpAfterAStalledReaderAndWritesSilenceAsZeros");
    }
    auto backlog = [progress] {
        UINT64 due = 0, delivered = 0;
        progress(&due, &delivered);
        return due - std::min(due, delivered);
    };

    auto pipe = platform::create_pipe();
    ASSERT_TRUE(pipe);
    test::StallingReader reader(pipe->read);
    auto capture = start_game_audio_capture(::GetCurrentProcessId(), std::move(pipe->write));
    ASSERT_TRUE(capture) << capture.error().chain();
    constexpr UINT64 kBlockFrames = kAudioBlockBytes / kAudioFrameBytes;
    UINT64 most_behind = 0, behind = 0;
    bool caught_up = false;
    for (int i = 0; i < 2000 && !caught_up; ++i) {
        behind = backlog();
        if (!reader.resumed()) most_behind = std::max(most_behind, behind);
        caught_up = reader.resumed() && behind < kBlockFrames;
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(100ms);
    capture->stop();
    const auto& bytes = reader.bytes_to_end();
    EXPECT_GE(most_behind, 5u * 480) << "the stall did not hold the writes back";
    EXPECT_TRUE(caught_up) << "still " << behind << " frames behind after the reader came back";

    // Every whole block of what was handed out arrived: the tone, and zeros for each 7th packet.
    UINT64 delivered = 0;
    progress(nullptr, &delivered);
    ASSERT_EQ(bytes.size(), delivered * kAudioFrameBytes / kAudioBlockBytes * kAudioBlockBytes);
    EXPECT_TRUE(test::is_tone_with_silent_packets(bytes, 7));
}

}  // namespace
}  // namespace tesvan::audio
