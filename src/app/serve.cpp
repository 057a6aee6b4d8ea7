/*
 * Runs the serve command: checks every stored approval and the prerequisites, enables hosting with
 * retries, then keeps reconnecting the signalling connection until it is told to stop, and finally
 * disables hosting. One retry delay is shared by both loops; wait_before_retry doubles it and only
 * a successful enable resets it. Fatal API errors return straight away and skip the final disable.
 */
#include "app/serve.h"

#include <array>
#include <boost/asio/this_coro.hpp>

#include "app/doctor.h"
#include "app/session_services.h"
#include "config/game_checks.h"
#include "core/console.h"
#include "game/game_launch.h"
#include "platform/console.h"
#include "rtc/webrtc_stack.h"
#include "runtime/ctrl_c.h"
#include "runtime/select.h"
#include "runtime/waker.h"
#include "service/control_api.h"
#include "signalling/connection.h"

namespace tesvan::app {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kFirstRetryDelay = 2;
constexpr std::uint64_t kMaxRetryDelay = 30;

}  // namespace

// An error with no HTTP status, such as a network failure, is never fatal: 401 ends serving, while
// 429 and 503 are retried.
bool is_fatal_api_error(const Error& error) {
    auto status = error.http_status();
    return status && *status >= 400 && *status <= 499 && *status != 429;
}

asio::awaitable<bool> wait_before_retry(std::uint64_t& delay) {
    auto main = co_await asio::this_coro::executor;
    auto waker = runtime::Waker::create(main);
    auto deadline = runtime::Waker::Clock::now() + std::chrono::seconds(delay);
    bool pressed = false;
    {
        // A Ctrl+C that arrives after the wait has ended stays pending for the next wait.
        runtime::CtrlCListener interrupt(waker->notifier());
        // Both conditions are checked again after every wake, since a wake can come from the
        // Ctrl+C notifier before the deadline.
        while (!(pressed = interrupt.pressed()) && runtime::Waker::Clock::now() < deadline) {
            co_await waker->wait_until(deadline);
        }
    }
    bool elapsed = runtime::Waker::Clock::now() >= deadline;
    // Doubles whether the wait ended by time or by Ctrl+C: 2, 4, 8, 16, then 32 capped to 30, and
    // 30 from then on.
    delay = std::min(delay * 2, kMaxRetryDelay);
    // When Ctrl+C has arrived and the delay has also run out, neither one takes precedence.
    pressed = runtime::pick_ready(std::array{pressed, elapsed}) == 0;
    // The Ctrl+C is taken only when it was the pick; a press that lost to the elapsed delay is not
    // taken here.
    if (pressed) runtime::take_ctrl_c();
    co_return pressed;
}

asio::awaitable<Result<>> run_serve(Runtime& runtime) {
    auto config = config::load_config();
    if (!config) co_return std::unexpected(std::move(config.error()));
    if (config->installations.empty()) co_return fail("No approved local game. Use `add-game` before serving.");
    for (const auto& [id, installation] : config->installations) {
        // Every approved executable is checked again; the first missing one ends serve with its
        // installation ID.
        if (auto checked = config::validate_game_exe(installation.executable); !checked) {
            co_return fail(fmt::format("Installation {} is missing", console_escaped(id)), std::move(checked.error()));
        }
    }
    // Left session folders are removed before the prerequisite check and before hosting is
    // enabled.
    game::remove_left_session_folders(game::system_game_platform());
    if (auto ready = run_doctor(); !ready) co_return ready;
    auto client = service::http_client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    std::uint64_t retry_delay = kFirstRetryDelay;

    while (true) {
        auto enabled = service::set_hosting_enabled(*client, *config, true);
        if (enabled) {
            platform::print_out("Hosting enabled. Press Ctrl+C or use STOP HOSTING in the dashboard.");
            // A successful enable restarts the delay at 2 seconds for the reconnect loop below.
            retry_delay = kFirstRetryDelay;
            break;
        }
        // A fatal error returns here, before the final disable at the end.
        if (is_fatal_api_error(enabled.error())) co_return enabled;
        platform::print_err(fmt::format("Could not enable hosting yet: {:#}", enabled.error()));
        // Ctrl+C during this wait ends serve successfully; hosting was never enabled, so no
        // disable is sent.
        if (co_await wait_before_retry(retry_delay)) co_return Result<>{};
    }

    signalling::ConnectionExecutors executors{runtime.worker_executor(), runtime.blocking_executor()};
    // Nothing waits for this start: an offer waits for it with a limit, and serve ends without it.
    rtc::start_webrtc_stack();
    auto services = system_session_services(runtime.worker_executor());
    while (true) {
        auto connection = co_await signalling::run_signalling_connection(*client, *config, *services, executors);
        // Only StopServing ends the loop directly; any other normal end and every failure go on to
        // the availability check.
        if (connection && *connection == signalling::ConnectionEnd::StopServing) break;
        if (connection) {
            platform::print_err("Host connection interrupted; checking availability before reconnecting");
        } else {
            platform::print_err(fmt::format("Host connection failed: {:#}", connection.error()));
        }

        auto available = service::fetch_hosting_enabled(*client, *config);
        if (available && !*available) {
            platform::print_out("Hosting was disabled in the dashboard.");
            break;
        }
        // A non-fatal check failure still leads to the wait and another connection; a fatal one
        // returns without the final disable.
        if (!available) {
            if (is_fatal_api_error(available.error())) co_return std::unexpected(std::move(available.error()));
            platform::print_err(fmt::format("Could not check host availability yet: {:#}", available.error()));
        }
        // The delay is never reset in this loop, so four interrupted connections in a row wait 2,
        // 4, 8 and 16 seconds, and 30 after that.
        if (co_await wait_before_retry(retry_delay)) break;
    }

    // A failure here is only printed; serve still returns success.
    if (auto disabled = service::set_hosting_enabled(*client, *config, false); !disabled) {
        platform::print_err(fmt::format("Could not confirm hosting is disabled: {:#}", disabled.error()));
    }
    co_return Result<>{};
}

}  // namespace tesvan::app
