/*
 * Turns the parsed command line into one operation and returns its result. async_main awaits
 * run_command, which parses the process command line and hands it to dispatch. dispatch tests the
 * command variant one alternative at a time; serve and test-game are awaited with the runtime, the
 * other operations run synchronously.
 */
#include "app/runner.h"

#include <variant>

#include "app/doctor.h"
#include "app/pairing.h"
#include "app/serve.h"
#include "app/test_game.h"

namespace tesvan::app {

boost::asio::awaitable<Result<>> dispatch(cli::Cli cli, Runtime& runtime) {
    auto& command = cli.command;
    if (auto* c = std::get_if<cli::Connect>(&command)) co_return run_connect(c->api, c->machine_id, c->token);
    if (auto* c = std::get_if<cli::AddGame>(&command)) {
        co_return run_add_game(c->game_id, c->exe, c->title, c->launch_args, c->window_process);
    }
    if (std::holds_alternative<cli::Serve>(command)) co_return co_await run_serve(runtime);
    if (std::holds_alternative<cli::Off>(command)) co_return run_off();
    if (std::holds_alternative<cli::Doctor>(command)) co_return run_doctor();
    if (auto* test = std::get_if<cli::TestGame>(&command)) {
        co_return co_await run_test_game(runtime, test->exe, test->launch_args, test->window_process,
                                         test->trusted_profile);
    }
    // Every command alternative not matched above reaches this line and lists the approved
    // installations.
    co_return list_installations();
}

boost::asio::awaitable<Result<>> run_command(Runtime& runtime) {
    co_return co_await dispatch(cli::parse_cli(), runtime);
}

boost::asio::awaitable<Result<>> async_main(Runtime& runtime) { co_return co_await run_command(runtime); }

}  // namespace tesvan::app
