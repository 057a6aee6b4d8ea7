#include "app/runner.h"

#include <variant>

#include "app/pairing.h"

namespace tesvan::app {
namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

Result<> not_built(std::string_view name) { return fail(fmt::format("{} is not built yet", name)); }

}  // namespace

boost::asio::awaitable<Result<>> dispatch(cli::Cli cli) {
    co_return std::visit(Overload{
                             [](cli::Connect&) { return not_built("connect"); },
                             [](cli::AddGame&) { return not_built("add-game"); },
                             [](cli::Serve&) { return not_built("serve"); },
                             [](cli::Off&) { return not_built("off"); },
                             [](cli::Doctor&) { return not_built("doctor"); },
                             [](cli::TestGame&) { return not_built("test-game"); },
                             [](cli::List&) { return list_installations(); },
                         },
                         cli.command);
}

boost::asio::awaitable<Result<>> run_command() { co_return co_await dispatch(cli::parse_cli()); }

boost::asio::awaitable<Result<>> async_main() { co_return co_await run_command(); }

}  // namespace tesvan::app
