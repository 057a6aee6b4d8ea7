#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tesvan::service {

// A WebSocket client over plain TCP ("ws") or TLS ("wss", checked against the built-in root
// list with host-name verification). Its operations may be awaited from any executor: they
// run on the socket's own strand, one read and one write at a time.
class WebSocket {
public:
    struct Frame {
        enum class Kind { Text, Binary, Closed, Failed };
        Kind kind;
        std::string data;        // the payload, or the error text for Failed
        bool oversized = false;  // read_capped only: the message was longer and `data` is empty
    };

    using Headers = std::vector<std::pair<std::string, std::string>>;

    virtual ~WebSocket() = default;

    // Connects and completes the opening handshake. `io` runs the socket's strand.
    static boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> open(boost::asio::any_io_executor io,
                                                                           std::string url, Headers headers,
                                                                           std::size_t max_message_bytes);

    // The two halves of open(): the opening request for `url` (fails on a URL the client cannot
    // open), then connect(). A message above `max_message_bytes` fails a read (0: no limit).
    static Result<std::shared_ptr<WebSocket>> create(boost::asio::any_io_executor io, const std::string& url,
                                                     std::size_t max_message_bytes);
    // Before connect(): one more header of the opening request.
    virtual void add_header(std::string name, std::string value) = 0;
    // Resolves, connects, runs TLS for "wss" and the opening handshake. drop() cancels it.
    virtual boost::asio::awaitable<Result<>> connect() = 0;

    // The next data frame, or the close, error or end of the stream.
    virtual boost::asio::awaitable<Frame> read() = 0;

    // Like read(), but a message longer than `keep_bytes` is read in pieces and thrown away, so
    // a huge frame costs no memory; it comes back empty and marked oversized.
    virtual boost::asio::awaitable<Frame> read_capped(std::size_t keep_bytes) = 0;

    // Sends one frame and waits until it has been written.
    virtual boost::asio::awaitable<Result<>> write(bool binary, std::string data) = 0;

    // Drops the connection without a close frame; pending operations end with an error.
    virtual void drop() = 0;
};

}  // namespace tesvan::service
