#pragma once

#include "signalling/session_control.h"

namespace tesvan::app {

// The game, WebRTC and relay sides of this build, as the session control uses them.
signalling::SessionServices& product_session_services();

}  // namespace tesvan::app
