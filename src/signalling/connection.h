#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/host_config.h"
#include "core/error.h"
#include "service/http_client.h"
#include "service/signalling_url.h"
#include "signalling/session_control.h"

namespace tesvan::signalling {

enum class ConnectionEnd { Interrupted, StopServing };

struct ConnectionExecutors {
    boost::asio::any_io_executor worker;    // the socket and the writer task
    boost::asio::any_io_executor blocking;  // game launches
};

// Holds one signalling connection until it is interrupted or serving should stop; an error
// means it could not be opened.
boost::asio::awaitable<Result<ConnectionEnd>> run_signalling_connection(const service::HttpClient& client,
                                                                        const config::HostConfig& config,
                                                                        SessionServices& services,
                                                                        ConnectionExecutors executors);

}  // namespace tesvan::signalling
