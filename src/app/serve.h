#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "core/error.h"
#include "runtime/runtime.h"

namespace tesvan::app {

using runtime::Runtime;

// Hosts until Ctrl+C during a wait, "stop_hosting", or hosting turned off in the dashboard.
boost::asio::awaitable<Result<>> run_serve(Runtime& runtime);

// Waits `delay` seconds or until Ctrl+C, then doubles `delay` up to 30; true on Ctrl+C.
boost::asio::awaitable<bool> wait_before_retry(std::uint64_t& delay);

// A status answer from 400 to 499 other than 429: retrying can never succeed.
bool is_fatal_api_error(const Error& error);

}  // namespace tesvan::app
