#include "media/ffmpeg_lookup.h"

#include <system_error>

#include "platform/process.h"
#include "platform/system_info.h"

namespace tesvan::media {

std::filesystem::path ffmpeg_executable() {
    if (auto configured = platform::environment_path("TESVAN_FFMPEG")) return *configured;
    if (auto self = platform::current_executable_path(); self && self->has_parent_path()) {
        auto beside = self->parent_path() / "ffmpeg.exe";
        std::error_code ec;
        auto status = std::filesystem::status(beside, ec);
        if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return beside;
    }
    return "ffmpeg";
}

}  // namespace tesvan::media
