#pragma once

#include <memory>

#include "signalling/session_services.h"

namespace tesvan::app {

// The game, WebRTC and relay sides of this build, as the session control uses them. Media
// forwarders run on `workers` (the runtime's worker pool), never behind the connection's work.
// The caller owns the result and keeps it for as long as its connections run.
std::unique_ptr<signalling::SessionServices> system_session_services(boost::asio::any_io_executor workers);

}  // namespace tesvan::app
