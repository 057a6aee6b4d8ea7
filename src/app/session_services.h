#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "signalling/session_control.h"

namespace tesvan::app {

// The game, WebRTC and relay sides of this build, as the session control uses them. `worker`
// runs the tasks they spawn (the relay).
std::unique_ptr<signalling::SessionServices> product_session_services(boost::asio::any_io_executor worker);

}  // namespace tesvan::app
