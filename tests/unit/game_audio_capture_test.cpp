#include "audio/game_audio_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../shared/audio_stream.h"
#include "platform/linux/process_audio_stand_in.h"

namespace tesvan::audio {
namespace {

using namespace std::chrono_literals;

struct Packet {
    std::uint32_t frames = 0;
    bool silent = false;  // flagged silent; its bytes still hold the pattern
};

// What the fake audio system does and what it saw; shared with the capture thread, which may
// outlive the test's wait.
struct Script {
    std::mutex mutex;
    // Each wait for the event signals the next group: its packets are ready from then on.
    std::deque<std::vector<Packet>> signals;
    std::deque<Packet> ready;
    std::map<std::string, std::string> fails;  // step -> failure text
    std::int32_t com_result = 0;
    std::chrono::milliseconds activation_delay{0};
    int reader_fd = -1;  // for what the pipe holds at each packet read
    std::vector<std::string> calls;
    std::vector<int> pipe_bytes_at_read;
    std::vector<std::string> buffer_calls;   // GetBuffer and ReleaseBuffer with their frames
    std::vector<std::size_t> ready_at_wait;  // packets left unread when the loop waits
    std::uint8_t next_byte = 0;

    // One packet per signal, as a steady stream gives them.
    void one_per_signal(const std::vector<std::uint32_t>& frames) {
        for (std::uint32_t f : frames) signals.push_back({Packet{f}});
    }

    void log(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::expected<void, std::string> step(const std::string& name) {
        log(name);
        std::lock_guard lock(mutex);
        if (auto it = fails.find(name); it != fails.end()) return std::unexpected(it->second);
        return {};
    }
};

class FakeClient final : public platform::ProcessLoopbackClient {
public:
    explicit FakeClient(std::shared_ptr<Script> script) : s_(std::move(script)) {}
    std::int32_t initialize_com() override {
        s_->log("com");
        return s_->com_result;
    }
    std::expected<void, std::string> activate(std::uint32_t pid) override {
        std::this_thread::sleep_for(s_->activation_delay);
        return s_->step("activate " + std::to_string(pid));
    }
    std::expected<void, std::string> initialize_stream() override { return s_->step("initialize"); }
    std::expected<void, std::string> set_event() override { return s_->step("event"); }
    std::expected<void, std::string> get_capture_client() override { return s_->step("service"); }
    std::expected<void, std::string> start() override { return s_->step("start"); }
    std::expected<void, std::string> stop() override { return s_->step("stop"); }
    std::expected<std::uint32_t, std::string> next_packet_size() override {
        std::lock_guard lock(s_->mutex);
        return s_->ready.empty() ? 0 : s_->ready.front().frames;
    }
    std::expected<platform::CapturePacket, std::string> get_buffer() override {
        std::lock_guard lock(s_->mutex);
        int held = 0;
        if (s_->reader_fd >= 0) ::ioctl(s_->reader_fd, FIONREAD, &held);
        s_->pipe_bytes_at_read.push_back(held);
        Packet packet = s_->ready.front();
        s_->ready.pop_front();
        s_->buffer_calls.push_back("get " + std::to_string(packet.frames));
        buffer_.resize(packet.frames * 8);
        for (std::uint8_t& byte : buffer_) byte = s_->next_byte++;
        return platform::CapturePacket{buffer_.data(), packet.frames, packet.silent};
    }
    std::expected<void, std::string> release_buffer(std::uint32_t frames) override {
        std::lock_guard lock(s_->mutex);
        s_->buffer_calls.push_back("release " + std::to_string(frames));
        return {};
    }
    void wait_event(std::uint32_t) override {
        {
            std::lock_guard lock(s_->mutex);
            s_->ready_at_wait.push_back(s_->ready.size());
            if (!s_->signals.empty()) {
                for (const Packet& p : s_->signals.front()) s_->ready.push_back(p);
                s_->signals.pop_front();
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    void release() override { s_->log("release"); }

private:
    std::shared_ptr<Script> s_;
    std::vector<std::uint8_t> buffer_;
};

struct CaptureRun {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    platform::PipeReader reader;

    Result<GameAudioCapture> start(std::chrono::milliseconds timeout = 2s) {
        auto pipe = platform::create_pipe();
        EXPECT_TRUE(pipe);
        reader = std::move(pipe->read);
        script->reader_fd = static_cast<int>(reader.native_handle());
        auto s = script;
        return start_game_audio_capture(
            4242, std::move(pipe->write), [s] { return std::make_unique<FakeClient>(s); }, timeout);
    }
    std::vector<std::uint8_t> read_to_end() {
        std::vector<std::uint8_t> all;
        std::uint8_t buffer[4096];
        while (true) {
            auto n = reader.read(buffer);
            if (!n || *n == 0) return all;
            all.insert(all.end(), buffer, buffer + *n);
        }
    }
    // Starts the capture, lets it take every scripted packet, stops it and reads what it wrote.
    std::vector<std::uint8_t> play_all() {
        auto capture = start();
        EXPECT_TRUE(capture) << capture.error().chain();
        if (!capture) return {};
        drain();
        std::this_thread::sleep_for(20ms);
        capture->stop();
        auto bytes = read_to_end();
        capture->stop();  // a second stop finds no thread and does nothing
        return bytes;
    }
    // Waits until the fake has handed out every scripted packet.
    void drain() {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(script->mutex);
                if (script->signals.empty() && script->ready.empty()) return;
            }
            std::this_thread::sleep_for(1ms);
        }
        FAIL() << "packets were not read";
    }
};

TEST(GameAudioCapture, WritesWholeTwentyMillisecondBlocksAndDropsTheRestOnStop) {
    struct Case {
        std::vector<std::uint32_t> packets;
        std::vector<int> pipe_bytes_at_read;  // what the pipe held when each packet was read
        std::size_t written;
    };
    const Case cases[] = {
        // Every second 480-frame packet completes a block, written before the next read.
        {{480, 480, 480, 480, 480}, {0, 0, 7680, 7680, 15360}, 15360},
        // 8000 bytes: one block goes out, 320 bytes stay queued and are dropped on stop.
        {{1000}, {0}, 7680},
        {{}, {}, 0},
    };
    for (const Case& c : cases) {
        CaptureRun run;
        run.script->one_per_signal(c.packets);
        auto bytes = run.play_all();
        ASSERT_EQ(bytes.size(), c.written);
        for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i)) << i;
        EXPECT_EQ(run.script->pipe_bytes_at_read, c.pipe_bytes_at_read);
        EXPECT_EQ(run.script->calls, (std::vector<std::string>{"com", "activate 4242", "initialize", "event", "service",
                                                               "start", "stop", "release"}));
    }
}

// Packets that came while a write waited share one signal: all of them are read in that loop
// iteration, each with its own ReleaseBuffer, and a packet flagged silent is written as zeros.
TEST(GameAudioCapture, ReadsEveryReadyPacketInOnePassAndWritesSilenceAsZeros) {
    struct Case {
        std::vector<std::vector<Packet>> signals;
        std::vector<int> pipe_bytes_at_read;
    };
    const Case cases[] = {
        // Four packets on one signal: no write comes between their reads.
        {{{{480}, {480, true}, {480}, {480}}}, {0, 0, 0, 0}},
        {{{{480}}, {{480}, {480}}, {{1000, true}}}, {0, 0, 0, 7680}},
        {{{{960, true}, {960, true}}, {}, {{960}}}, {0, 0, 15360}},
    };
    for (const Case& c : cases) {
        CaptureRun run;
        std::vector<std::uint8_t> expected;
        std::vector<std::string> buffer_calls;
        std::uint8_t next = 0;
        for (const auto& group : c.signals) {
            run.script->signals.push_back(group);
            for (const Packet& p : group) {
                for (std::uint32_t i = 0; i < p.frames * 8; ++i, ++next) expected.push_back(p.silent ? 0 : next);
                buffer_calls.push_back("get " + std::to_string(p.frames));
                buffer_calls.push_back("release " + std::to_string(p.frames));
            }
        }
        expected.resize(expected.size() / kAudioBlockBytes * kAudioBlockBytes);
        auto bytes = run.play_all();
        std::lock_guard lock(run.script->mutex);
        EXPECT_EQ(bytes, expected);
        EXPECT_EQ(run.script->pipe_bytes_at_read, c.pipe_bytes_at_read);
        EXPECT_EQ(run.script->buffer_calls, buffer_calls);
        for (std::size_t left : run.script->ready_at_wait) EXPECT_EQ(left, 0u) << "a ready packet waited a pass";
    }
}

TEST(GameAudioCapture, StopIsSeenWithinOneEventWait) {
    CaptureRun run;
    auto capture = run.start();
    ASSERT_TRUE(capture);
    auto before = std::chrono::steady_clock::now();
    capture->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE(capture->thread.has_value());
}

TEST(GameAudioCapture, FailuresBeforeTheReportAreUnavailableAndLaterOnesDidNotStart) {
    struct Case {
        std::int32_t com_result;
        std::string failing_step;
        std::string error;
        std::string printed;
    };
    const Case cases[] = {
        {static_cast<std::int32_t>(0x80004005), "",
         "Per-process audio capture unavailable: COM initialization: 0x80004005",
         "Game audio stopped: COM initialization: 0x80004005\n"},
        {1, "activate 4242", "Per-process audio capture unavailable: activation refused",
         "Game audio stopped: activation refused\n"},
        {0, "initialize", "Per-process audio capture unavailable: activation refused",
         "Game audio stopped: activation refused\n"},
        {0, "event", "Per-process audio capture did not start", "Game audio stopped: activation refused\n"},
        {0, "start", "Per-process audio capture did not start", "Game audio stopped: activation refused\n"},
    };
    for (const Case& c : cases) {
        CaptureRun run;
        run.script->com_result = c.com_result;
        if (!c.failing_step.empty()) run.script->fails[c.failing_step] = "activation refused";
        testing::internal::CaptureStderr();
        auto before = std::chrono::steady_clock::now();
        auto capture = run.start();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the report queue closes at once";
        // The thread of a start that did not report may still be printing.
        run.read_to_end();
        std::this_thread::sleep_for(20ms);
        std::string printed = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(capture) << c.failing_step;
        EXPECT_EQ(capture.error().chain(), c.error);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(run.script->calls.back(), "release") << "the pipe closed after the audio objects went";
    }
}

TEST(GameAudioCapture, AReportAfterTheStartWaitGoesNowhereAndTheThreadEndsQuietly) {
    CaptureRun run;
    run.script->activation_delay = 300ms;
    run.script->one_per_signal({480, 480});
    testing::internal::CaptureStderr();
    auto capture = run.start(50ms);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().chain(), "Per-process audio capture did not start");
    // The detached thread stops the stream in its first loop iteration and closes the pipe.
    EXPECT_TRUE(run.read_to_end().empty());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::lock_guard lock(run.script->mutex);
    EXPECT_EQ(run.script->calls, (std::vector<std::string>{"com", "activate 4242", "initialize", "event", "service",
                                                           "start", "stop", "release"}));
}

TEST(GameAudioCapture, ABrokenPipeEndsTheCaptureWithTheSystemsError) {
    CaptureRun run;
    run.script->one_per_signal(std::vector<std::uint32_t>(100, 960));
    testing::internal::CaptureStderr();
    auto capture = run.start();
    ASSERT_TRUE(capture);
    run.reader.close();
    for (int i = 0; i < 2000 && !capture->state->ended.load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(capture->state->ended.load());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Game audio stopped: Broken pipe (os error 32)\n");
    capture->stop();  // only joins the finished thread
}

TEST(GameAudioCapture, StandInDeliversATwentyMillisecondToneAtTheRealRate) {
    auto pipe = platform::create_pipe();
    ASSERT_TRUE(pipe);
    auto capture = start_game_audio_capture(1, std::move(pipe->write));
    ASSERT_TRUE(capture) << capture.error().chain();
    std::vector<std::uint8_t> bytes;
    std::thread reader([&] {
        std::uint8_t buffer[7680];
        while (auto n = pipe->read.read(buffer)) {
            if (*n == 0) break;
            bytes.insert(bytes.end(), buffer, buffer + *n);
        }
    });
    std::this_thread::sleep_for(500ms);
    capture->stop();
    reader.join();
    std::size_t total = bytes.size();
    std::vector<float> samples;
    for (std::size_t i = 0; i + 4 <= total; i += 8) {
        float s;
        std::memcpy(&s, bytes.data() + i, 4);
        samples.push_back(s);
    }
    EXPECT_EQ(total % kAudioBlockBytes, 0u);
    // About 25 blocks in half a second; a slow machine may be a few short, never far ahead.
    EXPECT_GE(total / kAudioBlockBytes, 15u);
    EXPECT_LE(total / kAudioBlockBytes, 26u);
    // 440 Hz: 880 sign changes a second in one channel.
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    double seconds = static_cast<double>(samples.size()) / 48000.0;
    EXPECT_NEAR(crossings / seconds, 880.0, 10.0);
}

// A reader that stops for 300 ms blocks the writes until the engine holds many packets under a
// single signal. Afterwards the capture catches up within a few loop iterations, nothing is lost,
// and silent packets arrive as zeros.
TEST(GameAudioCapture, StandInCatchesUpAfterAStalledReaderWithoutLosingAByte) {
    struct Pass {
        bool resumed;
        std::uint64_t read_frames;
        std::uint64_t due_frames;
    };
    auto pipe = platform::create_pipe();
    ASSERT_TRUE(pipe);
    // Small, so that the writes wait soon after the reader stops.
    ::fcntl(static_cast<int>(pipe->read.native_handle()), F_SETPIPE_SZ, 16384);
    test::StallingReader reader(pipe->read);
    std::mutex mutex;
    std::vector<Pass> passes;
    platform::ToneOptions options;
    options.silent_every = 7;
    options.on_wait = [&](std::uint64_t read, std::uint64_t due) {
        std::lock_guard lock(mutex);
        passes.push_back({reader.resumed(), read, due});
    };
    auto capture = start_game_audio_capture(
        1, std::move(pipe->write), [options] { return platform::make_tone_client(options); }, 2s);
    ASSERT_TRUE(capture) << capture.error().chain();
    auto passes_after_resume = [&] {
        std::lock_guard lock(mutex);
        return std::count_if(passes.begin(), passes.end(), [](const Pass& p) { return p.resumed; });
    };
    for (int i = 0; i < 500 && passes_after_resume() < 10; ++i) std::this_thread::sleep_for(10ms);
    capture->stop();
    const auto& bytes = reader.bytes_to_end();

    std::lock_guard lock(mutex);
    ASSERT_FALSE(passes.empty());
    std::uint64_t most_behind = 0;
    std::vector<std::uint64_t> behind_after_resume;
    for (const Pass& p : passes) {
        std::uint64_t behind = p.due_frames - p.read_frames;
        most_behind = std::max(most_behind, behind);
        if (p.resumed) behind_after_resume.push_back(behind);
    }
    ASSERT_GE(behind_after_resume.size(), 10u);
    EXPECT_GE(most_behind, 5u * 480) << "the stall did not hold the writes back";
    constexpr std::uint64_t kBlockFrames = kAudioBlockBytes / kAudioFrameBytes;
    auto caught_up = std::find_if(behind_after_resume.begin(), behind_after_resume.end(),
                                  [](std::uint64_t behind) { return behind < kBlockFrames; });
    EXPECT_LT(caught_up - behind_after_resume.begin(), 5) << "still behind after the reader came back";

    // Every whole block of what was read arrived: the tone, and zeros in place of each 7th packet.
    std::uint64_t read_bytes = passes.back().read_frames * kAudioFrameBytes;
    ASSERT_EQ(bytes.size(), read_bytes / kAudioBlockBytes * kAudioBlockBytes);
    EXPECT_TRUE(test::is_tone_with_silent_packets(bytes, 7));
}

}  // namespace
}  // namespace tesvan::audio
