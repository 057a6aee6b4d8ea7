/*
 * Builds and tears down one session's game media: two FFmpeg children, the game audio capture and
 * two loopback RTP forwarders. start_game_media checks the window's owner, binds both ports,
 * starts the forwarders, then the video child, the audio child and the capture that writes into
 * the audio child's stdin, and finally checks that both children survive a short wait. A start
 * that fails part way undoes what already runs, while a finished MediaPipeline stops itself
 * through stop_media_pipeline when destroyed or overwritten. The argument builders and status
 * texts are kept as separate functions.
 */
#include "media/media_pipeline.h"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.h"
#include "game/process_tree.h"
#include "media/ffmpeg_lookup.h"

namespace tesvan::media {

namespace {

// How long stopping lets the capture thread finish its last write before it ends the audio child:
// a child that has stopped reading would otherwise keep the join waiting.
constexpr std::chrono::milliseconds kCaptureJoinBound{2000};

}  // namespace

// The capture is scaled to fit within 1920x1080, keeping its aspect and even sides: 2560x1440
// becomes 1920x1080, while 1280x720 stays as it is. A keyframe comes every 30 frames with no
// B-frames, dump_extra repeats the stream headers on each keyframe, and packets stay within 1200
// bytes.
std::vector<std::string> video_ffmpeg_args(platform::WindowHandle hwnd, std::uint16_t video_port) {
    return {"-hide_banner",
            "-loglevel",
            "warning",
            "-nostdin",
            "-f",
            "lavfi",
            "-i",
            fmt::format("gfxcapture=hwnd={}:capture_cursor=0:display_border=0:max_framerate=60",
                        static_cast<std::uint64_t>(hwnd)),
            "-vf",
            "hwdownload,format=bgra,scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:"
            "force_divisible_by=2:flags=fast_bilinear,format=yuv420p",
            "-c:v",
            "h264_nvenc",
            "-preset",
            "p1",
            "-tune",
            "ull",
            "-profile:v",
            "high",
            "-level:v",
            "4.2",
            "-rc",
            "cbr",
            "-b:v",
            "10M",
            "-maxrate",
            "10M",
            "-bufsize",
            "1M",
            "-g",
            "30",
            "-bf",
            "0",
            "-zerolatency",
            "1",
            "-forced-idr",
            "1",
            "-bsf:v",
            "dump_extra=freq=keyframe",
            "-an",
            "-f",
            "rtp",
            fmt::format("rtp://127.0.0.1:{}?pkt_size=1200", video_port)};
}

// Reads raw 32-bit float stereo at 48 kHz from stdin, which is where the audio capture writes, and
// sends 20 ms Opus frames over RTP.
std::vector<std::string> audio_ffmpeg_args(std::uint16_t audio_port) {
    return {"-hide_banner",
            "-loglevel",
            "warning",
            "-f",
            "f32le",
            "-ar",
            "48000",
            "-ac",
            "2",
            "-i",
            "pipe:0",
            "-vn",
            "-c:a",
            "libopus",
            "-application",
            "lowdelay",
            "-frame_duration",
            "20",
            "-b:a",
            "128k",
            "-f",
            "rtp",
            fmt::format("rtp://127.0.0.1:{}?pkt_size=1200", audio_port)};
}

// A signal takes precedence over the code, and a code with the top bit set prints in hex, for
// example "exit code: 0x80000001".
std::string exit_status_text(const platform::ExitStatus& status) {
    if (status.signal != 0) return fmt::format("signal: {}", status.signal);
    if (status.code & 0x8000'0000u) return fmt::format("exit code: 0x{:x}", status.code);
    return fmt::format("exit code: {}", status.code);
}

// Turns a start result into a Result, naming the program's path in the message.
Result<platform::ChildProcess> ffmpeg_started(std::expected<platform::ChildProcess, platform::SystemError> child,
                                              const std::filesystem::path& program) {
    if (!child) {
        return fail(fmt::format("Could not start FFmpeg at {}", path_display(program)), Error(child.error().text()));
    }
    return std::move(*child);
}

// The pipeline's own running parts are stopped before being overwritten, since they would
// otherwise be lost while still running; exchanging forwarders leaves the source with an empty
// list.
MediaPipeline& MediaPipeline::operator=(MediaPipeline&& other) noexcept {
    if (this != &other) {
        stop_media_pipeline(*this);
        video_child = std::move(other.video_child);
        audio_child = std::move(other.audio_child);
        audio_capture = std::move(other.audio_capture);
        stop_tx = std::move(other.stop_tx);
        forwarders = std::exchange(other.forwarders, {});
        video_packets = std::move(other.video_packets);
        audio_packets = std::move(other.audio_packets);
    }
    return *this;
}

MediaPipeline::~MediaPipeline() { stop_media_pipeline(*this); }

void stop_media_pipeline(MediaPipeline& pipeline) {
    // A signal with no subscribers is not published, which covers a default-made or
    // already-stopped pipeline.
    if (pipeline.stop_tx.receiver_count() > 0) pipeline.stop_tx.publish(true);
    // The list is emptied, so a second call aborts nothing.
    for (ForwarderTask& task : std::exchange(pipeline.forwarders, {})) task.abort();
    // The thread ends within one event wait and one block write while FFmpeg reads; an encoder that
    // stopped reading without exiting is ended first, which breaks the write.
    if (!pipeline.audio_capture.stop_and_wait(kCaptureJoinBound) && pipeline.audio_child) {
        (void)pipeline.audio_child.kill();
    }
    // After the bounded wait, or after killing the audio child when that wait failed, the capture
    // is stopped for good.
    pipeline.audio_capture.stop();
    // Video is ended and waited for before audio; an empty child is skipped, so repeated calls are
    // harmless.
    if (pipeline.video_child) (void)pipeline.video_child.kill_and_wait();
    if (pipeline.audio_child) (void)pipeline.audio_child.kill_and_wait();
}

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

std::string socket_error(const boost::system::error_code& ec) {
    return platform::system_error_from_code(ec.value()).text();
}

Result<udp::socket> bind_loopback(const asio::any_io_executor& executor) {
    // The socket is put on a strand of the given executor.
    udp::socket socket(asio::make_strand(executor));
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    // Binding is attempted only if opening succeeded. Port 0 lets the system choose a free
    // loopback port, which is read back later and passed to FFmpeg.
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (ec) return fail(socket_error(ec));
    return socket;
}

// Undoes a start that failed after a child was started: the forwarders are told to stop and
// aborted, the children that run are killed and waited for; the caller's locals release the rest.
void undo_start(runtime::StopSignal& stop_tx, std::vector<ForwarderTask>& forwarders, platform::ChildProcess* video,
                platform::ChildProcess* audio) {
    // Published unconditionally, because both forwarders hold subscriptions at this point.
    stop_tx.publish(true);
    for (ForwarderTask& task : forwarders) task.abort();
    for (platform::ChildProcess* child : {video, audio}) {
        // A null or empty child is skipped, so the caller passes only what it has started.
        if (child != nullptr && *child) (void)child->kill_and_wait();
    }
}

}  // namespace

asio::awaitable<Result<MediaPipeline>> start_game_media(platform::WindowHandle hwnd,
                                                        std::shared_ptr<RtpTrack> video_track,
                                                        std::shared_ptr<RtpTrack> audio_track, std::uint32_t game_pid,
                                                        asio::any_io_executor forwarders_on) {
    // Checked first, so no port, task or child is created for a window that no longer belongs to
    // the game.
    if (!game::window_belongs_to_process(game_pid, hwnd)) {
        co_return fail("Refusing capture: the game window handle no longer belongs to the launched game process");
    }
    asio::any_io_executor caller = co_await asio::this_coro::executor;
    // An empty forwarders_on falls back to the executor this coroutine runs on.
    asio::any_io_executor executor = forwarders_on ? forwarders_on : caller;

    auto video_socket = bind_loopback(executor);
    if (!video_socket) co_return std::unexpected(video_socket.error());
    auto audio_socket = bind_loopback(executor);
    if (!audio_socket) co_return std::unexpected(audio_socket.error());
    boost::system::error_code ec;
    std::uint16_t video_port = video_socket->local_endpoint(ec).port();
    if (ec) co_return fail(socket_error(ec));
    std::uint16_t audio_port = audio_socket->local_endpoint(ec).port();
    if (ec) co_return fail(socket_error(ec));

    // One signal with one subscription per forwarder, so a single publish stops both.
    runtime::StopSignal stop_tx;
    auto video_packets = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto audio_packets = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<ForwarderTask> forwarders;
    // Both sockets are bound and both forwarders started before FFmpeg is given the ports.
    forwarders.push_back(spawn_local_rtp_forwarder(std::move(*video_socket), std::move(video_track),
                                                   stop_tx.subscribe(), video_packets));
    forwarders.push_back(spawn_local_rtp_forwarder(std::move(*audio_socket), std::move(audio_track),
                                                   stop_tx.subscribe(), audio_packets));

    // Looked up on each start, so a changed TESVAN_FFMPEG takes effect on the next session.
    std::filesystem::path program = ffmpeg_executable();
    // If the video child does not start, the forwarders are left to end by themselves: they end
    // when `stop_tx` is destroyed along with this coroutine's frame.
    auto video_child = ffmpeg_started(
        platform::ChildProcess::start(program, video_ffmpeg_args(hwnd, video_port),
                                      {platform::Stdio::inherit, platform::Stdio::null, platform::Stdio::inherit}),
        program);
    if (!video_child) co_return std::unexpected(video_child.error());

    // Only the audio child gets a piped stdin, because the capture feeds it there; the video
    // child's stdin is null.
    auto audio_child =
        platform::ChildProcess::start(program, audio_ffmpeg_args(audio_port),
                                      {platform::Stdio::pipe, platform::Stdio::null, platform::Stdio::inherit});
    if (!audio_child) {
        undo_start(stop_tx, forwarders, &*video_child, nullptr);
        co_return fail("Could not start FFmpeg Opus encoder", Error(audio_child.error().text()));
    }
    auto pipe = audio_child->take_stdin();
    // Both a missing handle and an empty one count as failure.
    if (!pipe || !*pipe) {
        undo_start(stop_tx, forwarders, &*video_child, &*audio_child);
        co_return fail("FFmpeg Opus stdin unavailable");
    }
    auto capture = audio::start_game_audio_capture(game_pid, std::move(*pipe));
    if (!capture) {
        undo_start(stop_tx, forwarders, &*video_child, &*audio_child);
        co_return std::unexpected(capture.error());
    }

    // Once the pipeline owns every part, its destructor does the stopping, so no later failure
    // calls undo_start.
    MediaPipeline pipeline;
    pipeline.video_child = std::move(*video_child);
    pipeline.audio_child = std::move(*audio_child);
    pipeline.audio_capture = std::move(*capture);
    pipeline.stop_tx = std::move(stop_tx);
    pipeline.forwarders = std::move(forwarders);
    pipeline.video_packets = std::move(video_packets);
    pipeline.audio_packets = std::move(audio_packets);

    // The timer runs on the caller's executor. Its error goes into ec and is not checked, so a
    // cancelled wait still moves on to the checks.
    asio::steady_timer liveness(caller, kMediaLivenessWaitMs);
    co_await liveness.async_wait(asio::redirect_error(asio::use_awaitable, ec));

    // A failure below destroys, and so stops, the pipeline on the way out.
    auto video_exit = pipeline.video_child.try_wait();
    if (!video_exit) co_return fail(video_exit.error().text());
    if (*video_exit) {
        co_return fail(fmt::format("Game capture/NVENC exited immediately with {}", exit_status_text(**video_exit)));
    }
    auto audio_exit = pipeline.audio_child.try_wait();
    if (!audio_exit) co_return fail(audio_exit.error().text());
    if (*audio_exit) {
        co_return fail(fmt::format("Game audio/Opus exited immediately with {}", exit_status_text(**audio_exit)));
    }
    // Reached only when both children are still running after the wait.
    co_return pipeline;
}

}  // namespace tesvan::media
