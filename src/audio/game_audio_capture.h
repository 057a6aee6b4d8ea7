#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/error.h"
#include "platform/child_process.h"
#include "platform/process_audio.h"

namespace tesvan::audio {

// One frame: two 32-bit float samples, left then right.
inline constexpr std::size_t kAudioFrameBytes = 8;
inline constexpr std::size_t kAudioBlockBytes = 7680;
inline constexpr std::size_t kAudioQueueCapacity = 30720;
inline constexpr std::chrono::milliseconds kAudioEventWaitMs{100};
inline constexpr std::chrono::seconds kAudioStartTimeout{5};

// Set by the thread itself when it ends, so that its owner can wait for it with a limit.
struct CaptureThreadState {
    std::atomic<bool> ended = false;
};

// One running capture of a game's audio into an encoder's input pipe.
struct GameAudioCapture {
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::optional<std::thread> thread;
    std::shared_ptr<CaptureThreadState> state;

    GameAudioCapture() = default;
    GameAudioCapture(GameAudioCapture&&) noexcept = default;
    GameAudioCapture& operator=(GameAudioCapture&&) noexcept;
    GameAudioCapture(const GameAudioCapture&) = delete;
    GameAudioCapture& operator=(const GameAudioCapture&) = delete;
    // Stops and joins a thread that is still held.
    ~GameAudioCapture();

    // Sets the stop flag and joins the thread, if it is still held; a second call does nothing.
    void stop();
    // Sets the stop flag and waits up to `limit` for the thread to end; true when it has ended
    // (or there is none). The thread stays held either way.
    bool stop_and_wait(std::chrono::milliseconds limit);
};

using CaptureClientFactory = std::function<std::unique_ptr<platform::ProcessLoopbackClient>()>;

// Starts the thread "tesvan-game-audio" that captures what `game_pid` and its descendants play
// and writes it to `pipe` in 20 ms blocks; returns once the stream runs.
Result<GameAudioCapture> start_game_audio_capture(std::uint32_t game_pid, platform::PipeWriter pipe);

// The same over another capture client, with another start wait (tests).
Result<GameAudioCapture> start_game_audio_capture(std::uint32_t game_pid, platform::PipeWriter pipe,
                                                  CaptureClientFactory factory,
                                                  std::chrono::milliseconds start_timeout);

}  // namespace tesvan::audio
