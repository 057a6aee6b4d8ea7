#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace tesvan::app {

struct SystemSummary {
    std::string gpu;
    std::string cpu;
    std::uint32_t ram_gb = 0;
};

// Never fails: each value has its fallback.
SystemSummary system_summary();

// Prints the summary and checks FFmpeg's capture filter, the NVENC encoder and the gamepad bus.
Result<> run_doctor();

Error ffmpeg_not_found_install(const std::filesystem::path& ffmpeg, Error cause);
Error ffmpeg_not_found_beside_exe(const std::filesystem::path& ffmpeg, Error cause);

}  // namespace tesvan::app
