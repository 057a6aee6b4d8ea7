#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/cli.h"
#include "core/error.h"
#include "runtime/runtime.h"

namespace tesvan::app {

using runtime::Runtime;

// Runs the operation of one parsed command and yields its result unchanged.
boost::asio::awaitable<Result<>> dispatch(cli::Cli cli, Runtime& runtime);

// Parses the process command line and runs its command.
boost::asio::awaitable<Result<>> run_command(Runtime& runtime);

// The asynchronous entry that the runtime runs.
boost::asio::awaitable<Result<>> async_main(Runtime& runtime);

}  // namespace tesvan::app
