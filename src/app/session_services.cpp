/*
 * Builds this system's SessionServices for the signalling layer: launching the approved game,
 * starting a WebRTC session around it, and spawning a relay. Each small class adapts one game,
 * input or media object to the interface the signalling or rtc code expects, and owns it, so that
 * object lives as long as the returned pointer. The worker executor given to
 * system_session_services is shared by the media pipeline, the relay and each relay's environment.
 */
#include "app/session_services.h"

#include "app/relay_environment.h"
#include "game/game_launch.h"
#include "input/scoped_input.h"
#include "media/media_pipeline.h"
#include "relay/relay.h"
#include "rtc/rtc_session.h"

namespace tesvan::app {
namespace {

namespace asio = boost::asio;
using signalling::IceServer;
using signalling::MediaStart;
using signalling::RtcStarted;

// The launched game as the session control holds it.
class LaunchedGameSession final : public signalling::LaunchedGame {
public:
    explicit LaunchedGameSession(game::GameSession session) : session_(std::move(session)) {}

    bool still_running() override { return game::game_still_running(session_); }
    std::uint32_t window_owner_pid() const override { return game::window_owner_pid(session_); }
    // The window handle is returned as the stored integer, without any check that the window still
    // exists.
    std::uintptr_t window_handle() const override { return session_.hwnd; }

private:
    game::GameSession session_;
};

class SessionInputThread final : public rtc::SessionInput {
public:
    explicit SessionInputThread(input::ScopedInput scoped) : scoped_(std::move(scoped)) {}
    rtc::InputHandoff handoff() const override {
        // The returned function captures its own sender, fetched when handoff is called, rather
        // than a reference to this object.
        return [sender = scoped_.sender()](input::InputEvent event) { return sender.try_send(std::move(event)); };
    }

private:
    input::ScopedInput scoped_;
};

class SessionMediaPipeline final : public rtc::SessionMedia {
public:
    explicit SessionMediaPipeline(media::MediaPipeline pipeline) : pipeline_(std::move(pipeline)) {}
    asio::awaitable<void> stop() override {
        // Stopping is synchronous; the coroutine finishes without suspending.
        media::stop_media_pipeline(pipeline_);
        co_return;
    }

private:
    media::MediaPipeline pipeline_;
};

// The game's input thread and media pipeline behind a WebRTC session.
class GameParts final : public rtc::SessionParts {
public:
    explicit GameParts(asio::any_io_executor workers) : workers_(std::move(workers)) {}

    std::unique_ptr<rtc::SessionInput> start_input(std::uint32_t game_pid, platform::WindowHandle window) override {
        return std::make_unique<SessionInputThread>(input::start_scoped_input(game_pid, window));
    }
    asio::awaitable<Result<std::unique_ptr<rtc::SessionMedia>>> start_media(
        platform::WindowHandle window, const std::shared_ptr<media::RtpTrack>& video,
        const std::shared_ptr<media::RtpTrack>& audio, std::uint32_t game_pid) override {
        // Made outside the co_await expression: its arguments are temporaries (GCC 12).
        auto starting = media::start_game_media(window, video, audio, game_pid, workers_);
        auto pipeline = co_await std::move(starting);
        // The media layer's error is wrapped again with fail() before it is returned.
        if (!pipeline) co_return fail(std::move(pipeline.error()));
        co_return std::make_unique<SessionMediaPipeline>(std::move(*pipeline));
    }

private:
    asio::any_io_executor workers_;
};

class SystemServices final : public signalling::SessionServices {
public:
    // worker_ is declared before parts_, so it copies `workers` before parts_ moves from it;
    // reordering the fields would leave worker_ with a moved-from executor.
    explicit SystemServices(asio::any_io_executor workers) : worker_(workers), parts_(std::move(workers)) {}

    // The game side.
    Result<std::unique_ptr<signalling::LaunchedGame>> launch(const config::Installation& installation,
                                                             const std::string& session_id, bool personal) override {
        // The session ID and the personal flag are passed through unchanged with the
        // installation's executable, arguments and window process.
        auto session = game::run_session_launch(game::LaunchRequest{installation.executable, installation.launch_args,
                                                                    installation.window_process, session_id, personal});
        if (!session) return fail(std::move(session.error()));
        return std::make_unique<LaunchedGameSession>(std::move(*session));
    }

    // The WebRTC side.
    asio::awaitable<Result<RtcStarted>> start_rtc(std::string offer, std::vector<IceServer> ice_servers,
                                                  MediaStart media) override {
        // offer and ice_servers are taken by value, so they stay in the coroutine frame across
        // this suspension.
        co_return co_await rtc::start_rtc_session(offer, ice_servers, media, parts_);
    }

    // The relay side.
    std::unique_ptr<signalling::RelayTask> start_relay(const config::HostConfig& config, MediaStart media) override {
        // The session ID, outgoing channel and events are moved out of `media`, which this call
        // owns; the window and game PID are copied.
        relay::RelayInputs inputs{config,
                                  std::move(media.session_id),
                                  std::move(media.outgoing),
                                  std::move(media.events),
                                  media.window,
                                  media.game_pid};
        // A new system environment is made for each relay, on the same worker executor as the
        // relay itself.
        return relay::spawn_relay(worker_, app::system_relay_environment(worker_), std::move(inputs));
    }

private:
    asio::any_io_executor worker_;
    GameParts parts_;
};

}  // namespace

std::unique_ptr<signalling::SessionServices> system_session_services(asio::any_io_executor workers) {
    return std::make_unique<SystemServices>(std::move(workers));
}

}  // namespace tesvan::app
