#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "relay/relay.h"

namespace tesvan::app {

// The environment of the real agent: the game's process tree, the WebSocket client, the
// input thread and the FFmpeg program.
std::shared_ptr<relay::RelayEnvironment> system_relay_environment(boost::asio::any_io_executor io);

}  // namespace tesvan::app
