#pragma once

#include <string>
#include <vector>

#include "platform/window_handle.h"

namespace tesvan::relay {

// The FFmpeg arguments that capture `window` as low-latency H.264 and write it to standard
// output as fragmented MP4, without audio.
std::vector<std::string> relay_ffmpeg_args(platform::WindowHandle window);

}  // namespace tesvan::relay
