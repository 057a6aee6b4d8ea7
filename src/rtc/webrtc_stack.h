#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/error.h"

namespace tesvan::rtc {

// Begins GStreamer's start and the loading of the WebRTC stack (load_webrtc_stack) once per
// process, on a thread of its own that nobody waits for: the process may end while it runs, which
// takes a minute when GStreamer builds its plugin registry on a busy machine. Later calls do nothing.
void start_webrtc_stack();

// Waits at most `limit` on the caller's executor for that start (begun here if nobody has) and
// gives its outcome, or the error "The WebRTC stack was not ready within N s".
boost::asio::awaitable<Result<>> webrtc_stack_ready(std::chrono::seconds limit);

// Whether that start has begun and not yet ended.
bool webrtc_stack_starting();

}  // namespace tesvan::rtc
