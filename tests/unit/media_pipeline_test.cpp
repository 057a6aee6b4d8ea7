/*
 * Covers the media pipeline's pure helpers and its guard paths. It checks the exact FFmpeg
 * argument lists for video capture and for audio encoding, both sent over RTP to a loopback port.
 * It also checks how a child's exit status is written, how a failed start is reported, that
 * start_game_media refuses a window the game does not own, and that stopping twice does no harm.
 * The coroutine case runs start_game_media on its own io_context and takes the Result from the
 * co_spawn completion handler, the only place it is delivered.
 */
#include "media/media_pipeline.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tesvan::media {
namespace {

TEST(MediaPipeline, VideoCommandLineHasItsFortyTwoArgumentsInOrder) {
    // The handle sits near the top of the 64-bit range, so the expected text 18446744073709551600
    // shows it is printed as an unsigned decimal with all 64 bits.
    auto args = video_ffmpeg_args(0xFFFF'FFFF'FFFF'FFF0ull, 5004);
    // The 42 entries are 7 leading options at 0 to 6, the gfxcapture source at 7, one entry at 8,
    // the filter at 9, 31 encoder and output options at 10 to 40, and the URL at 41.
    ASSERT_EQ(args.size(), 42u);
    EXPECT_EQ(args[7], "gfxcapture=hwnd=18446744073709551600:capture_cursor=0:display_border=0:max_framerate=60");
    // The filter downloads the GPU frame as BGRA and scales it down to fit within 1920x1080,
    // keeping the aspect ratio and even dimensions. It then converts the result to yuv420p for the
    // encoder.
    EXPECT_EQ(args[9],
              "hwdownload,format=bgra,scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:"
              "force_divisible_by=2:flags=fast_bilinear,format=yuv420p");
    EXPECT_EQ(args[41], "rtp://127.0.0.1:5004?pkt_size=1200");
    const std::vector<std::string> rest = {"-hide_banner", "-loglevel", "warning", "-nostdin", "-f", "lavfi", "-i"};
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7), rest);
    const std::vector<std::string> encoder = {
        "-c:v",     "h264_nvenc",   "-preset",  "p1",          "-tune", "ull",    "-profile:v",
        "high",     "-level:v",     "4.2",      "-rc",         "cbr",   "-b:v",   "10M",
        "-maxrate", "10M",          "-bufsize", "1M",          "-g",    "30",     "-bf",
        "0",        "-zerolatency", "1",        "-forced-idr", "1",     "-bsf:v", "dump_extra=freq=keyframe",
        "-an",      "-f",           "rtp"};
    EXPECT_EQ(std::vector<std::string>(args.begin() + 10, args.begin() + 41), encoder);
    // Port 65535, the largest, is written in full in the last entry, whatever the handle.
    EXPECT_EQ(video_ffmpeg_args(1, 65535)[41], "rtp://127.0.0.1:65535?pkt_size=1200");
}

TEST(MediaPipeline, AudioCommandLineHasItsTwentyThreeArgumentsInOrder) {
    const std::vector<std::string> expected = {"-hide_banner",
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
                                               "rtp://127.0.0.1:40000?pkt_size=1200"};
    // Raw 32-bit float stereo at 48 kHz comes in on stdin and is encoded as Opus with 20 ms frames
    // at 128 kbit/s. It goes out as RTP, 23 entries in all.
    EXPECT_EQ(audio_ffmpeg_args(40000), expected);
}

TEST(MediaPipeline, ExitStatusesReadAsDecimalOrCrashCodes) {
    struct Case {
        platform::ExitStatus status;
        const char* text;
    };
    // The first field is an exit code and the second a signal. Codes up to 0x7FFFFFFF print in
    // decimal (2147483647), while 0x80000000 and above print as lowercase hex. A status of code 0
    // with signal 9 reads as the signal.
    const Case cases[] = {{{0, 0}, "exit code: 0"},
                          {{1, 0}, "exit code: 1"},
                          {{0x7FFF'FFFF, 0}, "exit code: 2147483647"},
                          {{0xC000'0005, 0}, "exit code: 0xc0000005"},
                          {{0x8000'0000, 0}, "exit code: 0x80000000"},
                          {{0, 9}, "signal: 9"}};
    for (const Case& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
}

TEST(MediaPipeline, StartFailureNamesTheProgramOverTheSystemsError) {
    // The path does not exist, so the start fails. ffmpeg_started puts the program's location
    // before the OS message and its error number in the chain.
    auto child = ffmpeg_started(platform::ChildProcess::start("/nonexistent/ffmpeg", {}, {}), "/nonexistent/ffmpeg");
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().chain(),
              "Could not start FFmpeg at /nonexistent/ffmpeg: No such file or directory (os error 2)");
}

TEST(MediaPipeline, AWindowOutsideTheGameIsRefusedBeforeAnythingStarts) {
    boost::asio::io_context io;
    std::optional<Result<MediaPipeline>> result;
    // The refusal is expected even with null for both pointer arguments, because the ownership
    // check comes before anything starts.
    boost::asio::co_spawn(io, start_game_media(0x7777, nullptr, nullptr, 1),
                          [&](std::exception_ptr, Result<MediaPipeline> r) { result.emplace(std::move(r)); });
    // run() returns only when the spawned coroutine has finished, so result is filled by the time
    // it is checked.
    io.run();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().chain(),
              "Refusing capture: the game window handle no longer belongs to the launched game process");
}

TEST(MediaPipeline, StoppingAnEmptyOrStoppedPipelineIsHarmless) {
    // A default-constructed pipeline has started nothing, and two stops in a row must neither
    // crash nor throw.
    MediaPipeline pipeline;
    stop_media_pipeline(pipeline);
    stop_media_pipeline(pipeline);
}

}  // namespace
}  // namespace tesvan::media
