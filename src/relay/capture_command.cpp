/*
 * Builds the FFmpeg command line for one relay. Only the window handle varies, written in decimal
 * into the gfxcapture source; every other option is a fixed constant.
 */
#include "relay/capture_command.h"

namespace tesvan::relay {

// With std::to_string, a handle of 4660 gives gfxcapture=hwnd=4660:…. The scale filter shrinks
// only frames wider than 1920 or taller than 1080, keeps the aspect ratio and forces even sides;
// smaller frames keep their size.
std::vector<std::string> relay_ffmpeg_args(platform::WindowHandle window) {
    return {
        "-hide_banner",
        "-loglevel",
        "warning",
        "-nostdin",
        "-f",
        "lavfi",
        "-i",
        "gfxcapture=hwnd=" + std::to_string(window) + ":capture_cursor=0:display_border=0:max_framerate=60",
        "-vf",
        "hwdownload,format=bgra,scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:"
        "force_divisible_by=2:flags=fast_bilinear,format=yuv420p",
        "-an",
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
        "15",
        "-bf",
        "0",
        "-zerolatency",
        "1",
        "-forced-idr",
        "1",
        "-movflags",
        "frag_keyframe+empty_moov+default_base_moof",
        "-frag_duration",
        "250000",
        "-flush_packets",
        "1",
        "-f",
        "mp4",
        "pipe:1",
    };
}

}  // namespace tesvan::relay
