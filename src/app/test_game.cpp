/*
 * Implements test-game: validates the executable, launches it as a session would, feeds its window
 * and audio into two local tracks that discard their packets, and polls the pipeline's packet
 * counters. Polling ends when both counters are above zero, the game stops running or the deadline
 * passes. The blocking launch runs on the runtime's blocking executor, the media on its worker
 * executor, and the timer on the caller's executor. The pipeline is released before the game
 * session, and both are released before the counts are printed and judged.
 */
#include "app/test_game.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "app/doctor.h"
#include "config/game_checks.h"
#include "core/console.h"
#include "game/game_launch.h"
#include "game/game_window.h"
#include "media/media_pipeline.h"
#include "media/rtp_track.h"
#include "platform/console.h"

namespace tesvan::app {
namespace {

namespace asio = boost::asio;

// With a poll every 500 ms, a run that never succeeds checks the counters about 50 times before
// giving up.
constexpr std::chrono::seconds kTestDeadline{25};
constexpr std::chrono::milliseconds kTestPoll{500};

// A send track that no peer receives: the pipeline counts what reaches it, the track drops it.
struct LocalTestTrack final : media::RtpTrack {
    LocalTestTrack(std::string id, std::string mime, std::uint32_t clock, std::uint16_t channel_count)
        : track_id(std::move(id)), mime_type(std::move(mime)), clock_rate(clock), channels(channel_count) {}
    // Every write reports success and keeps nothing; only the pipeline's counters show that data
    // arrived.
    Result<> write_rtp(std::span<const std::uint8_t>) override { return {}; }

    const std::string track_id;
    const std::string stream_id = "test";
    const std::string mime_type;
    const std::uint32_t clock_rate;
    const std::uint16_t channels;
    const std::string fmtp_line;
};

// Result<T> has no empty value, which the spawned task's completion needs.
using LaunchOutcome = std::optional<Result<game::GameSession>>;

// Wraps the blocking launch in a coroutine, so co_spawn can run it on whichever executor is given.
asio::awaitable<LaunchOutcome> launch_task(game::LaunchRequest request) {
    co_return game::run_test_launch(std::move(request));
}

}  // namespace

asio::awaitable<Result<>> run_test_game(runtime::Runtime& runtime, std::filesystem::path exe,
                                        std::vector<std::string> launch_args, std::optional<std::string> window_process,
                                        bool trusted_profile) {
    auto canonical = config::validate_game_exe(exe);
    if (!canonical) co_return std::unexpected(canonical.error());
    auto process = config::validate_window_process(window_process);
    if (!process) co_return std::unexpected(process.error());
    game::remove_left_session_folders(game::system_game_platform());
    // The prerequisite check runs after the left session folders are removed and before anything
    // is launched.
    if (auto doctor = run_doctor(); !doctor) co_return std::unexpected(doctor.error());

    game::LaunchRequest request{*canonical, std::move(launch_args), *process, game::kTestSessionId, trusted_profile};
    LaunchOutcome launched;
    try {
        launched =
            co_await asio::co_spawn(runtime.blocking_executor(), launch_task(std::move(request)), asio::use_awaitable);
    } catch (const std::exception& e) {
        // use_awaitable rethrows an exception that escaped the spawned task here; its text becomes
        // the failure.
        co_return fail(e.what());
    }
    if (!launched) co_return fail("game launch task ended without a result");
    if (!*launched) co_return std::unexpected(launched->error());
    // Held in an optional so the session can be ended at chosen points below rather than only at
    // scope exit.
    std::optional<game::GameSession> game(std::move(**launched));

    // A client size that cannot be read is printed as 0×0.
    auto size = game::window_client_size(*game).value_or(std::pair<std::int32_t, std::int32_t>{0, 0});
    std::string title = game::window_title(*game);
    platform::print_out(fmt::format("Launched PID {}, captured game PID {}, {}, HWND 0x{:x}, client area {}\u00d7{}",
                                    game->pid, game->window_pid, console_escaped(title),
                                    static_cast<std::uint64_t>(game->hwnd), size.first, size.second));

    auto video_track = std::make_shared<LocalTestTrack>("test-video", "video/H264", 90000, 0);
    auto audio_track = std::make_shared<LocalTestTrack>("test-audio", "audio/opus", 48000, 2);
    // The media pipeline is given the window owner's PID, which is read from the session, not the
    // launched PID printed above.
    std::uint32_t pid = game::window_owner_pid(*game);
    platform::WindowHandle hwnd = game->hwnd;
    auto started = co_await media::start_game_media(hwnd, std::move(video_track), std::move(audio_track), pid,
                                                    runtime.worker_executor());
    if (!started) {
        // Ends the game session before the error is returned.
        game.reset();
        co_return std::unexpected(started.error());
    }
    std::optional<media::MediaPipeline> pipeline(std::move(*started));

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
    while (true) {
        // Success is detected as soon as both counters are above zero, which can be well before
        // the deadline.
        if (pipeline->video_packets->load() > 0 && pipeline->audio_packets->load() > 0) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        // An exited game ends the wait early; the counts are still read and judged below.
        if (!game::game_still_running(*game)) break;
        timer.expires_after(kTestPoll);
        boost::system::error_code ignored;
        // A timer error is stored and ignored; the loop simply checks the counters again.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // The counts are read before the pipeline is released, since the counters belong to it.
    std::uint64_t video = pipeline->video_packets->load();
    std::uint64_t audio = pipeline->audio_packets->load();
    // The media stops before the game session it captures is ended.
    pipeline.reset();
    game.reset();
    platform::print_out(
        fmt::format("Captured {} game-window H.264 RTP packets and {} process-only Opus RTP packets", video, audio));
    // For example, 120 video packets and 0 audio packets still fails; both must be above zero.
    if (video == 0 || audio == 0) co_return fail("Capture test failed: both video and audio must produce RTP");
    co_return Result<>{};
}

}  // namespace tesvan::app
