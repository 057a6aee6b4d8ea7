#pragma once

#include <filesystem>

namespace tesvan::media {

// Which FFmpeg program to start: TESVAN_FFMPEG when set, else "ffmpeg.exe" beside the agent
// when that is a file, else "ffmpeg" from the search path. Asked afresh at every use.
std::filesystem::path ffmpeg_executable();

}  // namespace tesvan::media
