/*
 * Gathers a summary of this PC and runs the doctor checks in a fixed order. It prints GPU, CPU and
 * memory, then checks that FFmpeg runs and lists the gfxcapture filter. Next it encodes one black
 * frame with h264_nvenc, and finally it reports whether the virtual gamepad bus connects. The
 * FFmpeg checks stop at the first failure with an error, while the gamepad check only prints its
 * state. Each child process is bounded by the same time limit.
 */
#include "app/doctor.h"

#include "app/doctor_output.h"
#include "core/console.h"
#include "core/text.h"
#include "gamepad/vigem_client.h"
#include "media/ffmpeg_lookup.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace tesvan::app {
namespace {

// Each child ends within seconds when it works; a hung one (say, on a hung graphics driver) is
// killed and counts as failed.
constexpr std::chrono::seconds kQueryLimit{15};

std::string gpu_name() {
    // If nvidia-smi cannot be run, the name falls back to kGpuNotDetected; otherwise its exit code
    // and output decide the name.
    auto run = platform::run_captured("nvidia-smi", {"--query-gpu=name", "--format=csv,noheader"}, kQueryLimit);
    return run ? gpu_name_from_query(run->exit_code, run->out) : kGpuNotDetected;
}

}  // namespace

SystemSummary system_summary() {
    SystemSummary summary;
    summary.gpu = gpu_name();
    // An unset environment variable gives a generic label instead of an empty name.
    summary.cpu = platform::environment_text("PROCESSOR_IDENTIFIER").value_or("Windows PC");
    if (auto bytes = platform::total_physical_memory()) {
        // Shifting by 30 rounds down to whole gibibytes with a floor of 1: 34359738368 bytes gives
        // 32, and 512 MiB gives 1 rather than 0. If the memory query fails, ram_gb keeps the value
        // SystemSummary starts with.
        summary.ram_gb = static_cast<std::uint32_t>(std::max<std::uint64_t>(*bytes >> 30, 1));
    }
    return summary;
}

Error ffmpeg_not_found_install(const std::filesystem::path& ffmpeg, Error cause) {
    return std::move(cause).context(
        fmt::format("FFmpeg not found at {}. Install a Windows build with gfxcapture, h264_nvenc, and libopus.",
                    path_display(ffmpeg)));
}

Error ffmpeg_not_found_beside_exe(const std::filesystem::path& ffmpeg, Error cause) {
    return std::move(cause).context(
        fmt::format("FFmpeg not found at {}. Put ffmpeg.exe next to TesvanoHost.exe or install an FFmpeg build with "
                    "gfxcapture, h264_nvenc, and libopus.",
                    path_display(ffmpeg)));
}

Result<> run_doctor() {
    SystemSummary summary = system_summary();
    // Names from the system are escaped first, so control characters in them never reach the
    // console raw.
    platform::print_out(fmt::format("GPU: {}", console_escaped(summary.gpu)));
    platform::print_out(fmt::format("CPU: {}", console_escaped(summary.cpu)));
    platform::print_out(fmt::format("Memory: {} GB", summary.ram_gb));

    auto ffmpeg = media::ffmpeg_executable();
    auto filters = platform::run_captured(ffmpeg, {"-hide_banner", "-filters"}, kQueryLimit);
    // A run that fails to start is reported as FFmpeg missing, with the run error kept as the
    // cause.
    if (!filters) return std::unexpected(ffmpeg_not_found_install(ffmpeg, Error(filters.error().text())));
    // Lossy decoding keeps bytes that are not valid UTF-8 from stopping the word search.
    if (!has_word(utf8_lossy(filters->out), "gfxcapture")) {
        return fail(
            "FFmpeg is missing the gfxcapture Windows Graphics Capture filter. Install a compatible Windows FFmpeg "
            "build.");
    }
    platform::print_out("Window-scoped Windows Graphics Capture: ready");

    // Encodes one 1280x720 black frame from the lavfi source into the null muxer. Only the exit
    // code is checked, and FFmpeg's own errors go to the inherited console.
    auto nvenc = platform::run_inherited(
        ffmpeg,
        {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=1280x720:r=1", "-frames:v", "1",
         "-c:v", "h264_nvenc", "-f", "null", "-"},
        kQueryLimit);
    if (!nvenc) return std::unexpected(ffmpeg_not_found_beside_exe(ffmpeg, Error(nvenc.error().text())));
    if (*nvenc != 0) {
        return fail("NVENC H.264 self-test failed. Use a Windows PC with NVIDIA GPU/driver and FFmpeg h264_nvenc.");
    }
    platform::print_out("NVENC H.264: ready");

    // An unreachable bus does not fail the doctor; it is only reported.
    if (auto bus = gamepad::vigem_connect_bus()) {
        platform::print_out("ViGEmBus virtual gamepad: ready");
    } else {
        platform::print_out("ViGEmBus virtual gamepad: unavailable (limited keyboard fallback works)");
    }
    platform::print_out("Per-process audio and window capture are checked when a game launches.");
    return {};
}

}  // namespace tesvan::app
