#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tesvan::signalling {

// A WebSocket client over plain TCP ("ws") or TLS ("wss", checked against the built-in root
// list with host-name verification). Its operations may be awaited from any executor: they
// run on the socket's own strand, one read and one write at a time.
class WebSocket {
public:
    struct Frame {
        enum class Kind { Text, Binary, Closed, Failed };
        Kind kind;
        std::string data;  // the payload, or the error text for Failed
    };

    using Headers = std::vector<std::pair<std::string, std::string>>;

    virtual ~WebSocket() = default;

    // Connects and completes the opening handshake. `io` runs the socket's strand.
    static boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> open(boost::asio::any_io_executor io,
                                                                           std::string url, Headers headers,
                                                                           std::size_t max_message_bytes);

    // The next data frame, or the close, error or end of the stream.
    virtual boost::asio::awaitable<Frame> read() = 0;

    // Sends one frame and waits until it has been written.
    virtual boost::asio::awaitable<Result<>> write(bool binary, std::string data) = 0;

    // Drops the connection without a close frame; pending operations end with an error.
    virtual void drop() = 0;
};

}  // namespace tesvan::signalling
