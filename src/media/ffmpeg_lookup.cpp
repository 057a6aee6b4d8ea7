/*
 * Picks the FFmpeg program to start from the environment, the agent's own folder or the search
 * path.
 */
#include "media/ffmpeg_lookup.h"

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace tesvan::media {

std::filesystem::path ffmpeg_executable() {
    if (auto configured = platform::environment_path("TESVAN_FFMPEG")) return *configured;
    if (auto self = platform::current_executable_path(); self && self->has_parent_path()) {
        auto beside = self->parent_path() / "ffmpeg.exe";
        if (platform::exists_and_is_not_folder(beside)) return beside;
    }
    // A bare name, so the system's program search finds it.
    return "ffmpeg";
}

}  // namespace tesvan::media
