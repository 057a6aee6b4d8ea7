#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/game_audio_capture.h"
#include "core/error.h"
#include "media/rtp_forwarder.h"
#include "media/rtp_track.h"
#include "platform/child_process.h"
#include "platform/window_handle.h"
#include "runtime/stop_signal.h"

namespace tesvan::media {

inline constexpr std::chrono::milliseconds kMediaLivenessWaitMs{750};

// The running media of one session: two FFmpeg children, the audio capture thread and the two
// RTP forwarders with their packet counters. Destroying it stops it.
struct MediaPipeline {
    platform::ChildProcess video_child;
    platform::ChildProcess audio_child;
    audio::GameAudioCapture audio_capture;
    runtime::StopSignal stop_tx;
    std::vector<ForwarderTask> forwarders;  // video, then audio
    PacketCounter video_packets;
    PacketCounter audio_packets;

    MediaPipeline() = default;
    MediaPipeline(MediaPipeline&&) noexcept = default;
    MediaPipeline& operator=(MediaPipeline&&) noexcept;
    MediaPipeline(const MediaPipeline&) = delete;
    MediaPipeline& operator=(const MediaPipeline&) = delete;
    ~MediaPipeline();
};

// Checks that `hwnd` still belongs to the game, binds the two loopback RTP ports, starts the
// forwarders into the tracks, the two FFmpeg children and the audio capture, and after 750 ms
// checks that both children still run. The forwarders run on `forwarders_on` (the caller's
// executor when empty): give it the runtime's workers, so that video does not wait behind the
// caller's own work.
boost::asio::awaitable<Result<MediaPipeline>> start_game_media(platform::WindowHandle hwnd,
                                                               std::shared_ptr<RtpTrack> video_track,
                                                               std::shared_ptr<RtpTrack> audio_track,
                                                               std::uint32_t game_pid,
                                                               boost::asio::any_io_executor forwarders_on = {});

// Stops everything the pipeline runs; never fails, prints nothing, may be called again.
void stop_media_pipeline(MediaPipeline& pipeline);

// The 42 arguments of the video child and the 23 of the audio child.
std::vector<std::string> video_ffmpeg_args(platform::WindowHandle hwnd, std::uint16_t video_port);
std::vector<std::string> audio_ffmpeg_args(std::uint16_t audio_port);

// "exit code: N", or "exit code: 0x…" for codes with the high bit set.
std::string exit_status_text(const platform::ExitStatus& status);

// "Could not start FFmpeg at {}" over the system's error.
Result<platform::ChildProcess> ffmpeg_started(std::expected<platform::ChildProcess, platform::SystemError> child,
                                              const std::filesystem::path& program);

}  // namespace tesvan::media
