#pragma once

#include <memory>
#include <thread>

#include "signalling/session_services.h"

namespace tesvan::app {

// The game, WebRTC and relay sides of this build, as the session control uses them. Media
// forwarders run on `workers` (the runtime's worker pool), never behind the connection's work.
// The caller owns the result and keeps it for as long as its connections run.
std::unique_ptr<signalling::SessionServices> system_session_services(boost::asio::any_io_executor workers);

// Makes the DTLS certificate and loads the WebRTC stack's plugins ahead of time, which the first
// peer connection of a process would otherwise do. The work runs on a thread of its own so that
// serve connects without waiting for it; a session that starts meanwhile waits on the stack's own
// locks. The caller must destroy the returned thread (which joins it) before the process exits:
// joined from a static destructor, the thread could be stopped while it loads a plugin's module,
// which needs the C runtime's lock that exit holds.
std::jthread start_webrtc_warm_up();

}  // namespace tesvan::app
