/*
 * Implements the WebSocket interface on Boost.Beast, over plain TCP or over TLS. create() parses a
 * ws or wss URL and picks the stream type; for TLS it also sets SNI and host-name verification
 * against one process-wide context built from the embedded roots. open() adds headers and then
 * awaits connect(). Each Socket operation is spawned onto the socket's strand and captures a
 * shared_ptr to the socket, so that operation's own steps never run concurrently and the socket
 * outlives its waits. Headers count only when added before connect, because establish copies them
 * into the handshake decorator.
 */
#include "service/websocket.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <type_traits>

#include "service/ca_bundle.h"
#include "service/curl_url.h"

namespace tesvan::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Limits TCP connect plus TLS handshake only. The timer is cleared before the WebSocket upgrade,
// which uses Beast's suggested client timeouts instead.
constexpr auto kConnectTimeout = std::chrono::seconds(30);

// The completion token of every wait of the client: the error goes into `ec` instead of being thrown.
auto into(beast::error_code& ec) { return asio::redirect_error(use_awaitable, ec); }

// host is what the resolver and SNI get. host_header keeps brackets and any written port for the
// Host header, for example "[::1]:9000" against host "::1" and port "9000".
struct Target {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string host_header;
    std::string path_and_query;
};

Result<Target> parse_target(const std::string& url) {
    CurlUrl u(curl_url());
    // CURLU_NON_SUPPORT_SCHEME lets curl accept ws and wss; the check below then allows only those
    // two.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return fail(fmt::format("URL error: invalid WebSocket URL {}", url));
    }
    auto part = [&](CURLUPart which) { return url_part(u, which).value_or(std::string()); };
    Target t;
    std::string scheme = part(CURLUPART_SCHEME);
    if (scheme != "ws" && scheme != "wss") return fail(fmt::format("URL error: unsupported scheme {}", scheme));
    t.tls = scheme == "wss";
    t.host = part(CURLUPART_HOST);
    std::string explicit_port = part(CURLUPART_PORT);
    t.port = explicit_port.empty() ? (t.tls ? "443" : "80") : explicit_port;
    t.host_header = explicit_port.empty() ? t.host : t.host + ":" + explicit_port;
    // Brackets are stripped only after host_header has taken its copy with them.
    if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    t.path_and_query = part(CURLUPART_PATH);
    if (t.path_and_query.empty()) t.path_and_query = "/";
    if (std::string query = part(CURLUPART_QUERY); !query.empty()) t.path_and_query += "?" + query;
    return t;
}

std::unexpected<Error> io_failure(const beast::error_code& ec) { return fail(ec.message()); }

// Which step of the opening failed, so that a refusal does not read like an outage.
std::unexpected<Error> step_failure(std::string step, const beast::error_code& ec) {
    return fail(std::move(step), Error(ec.message()));
}

asio::ssl::context& tls_context() {
    // Built once and never freed, so the context outlives every TLS socket that refers to it.
    static asio::ssl::context* context = [] {
        auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        auto bundle = embedded_ca_bundle();
        boost::system::error_code ignored;
        ctx->add_certificate_authority(asio::buffer(bundle.data(), bundle.size()), ignored);
        ctx->set_verify_mode(asio::ssl::verify_peer);
        return ctx;
    }();
    return *context;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Stream is beast::tcp_stream or TlsStream. ws_ is declared last, so it is built from args after
// the other members. The args from create() are the strand and, for TLS, the shared context.
template <class Stream>
class Socket final : public WebSocket, public std::enable_shared_from_this<Socket<Stream>> {
public:
    template <class... Args>
    Socket(asio::strand<asio::any_io_executor> strand, Target target, std::size_t max_message_bytes, Args&&... args)
        : strand_(strand),
          resolver_(strand),
          target_(std::move(target)),
          max_message_bytes_(max_message_bytes),
          ws_(std::forward<Args>(args)...) {}

    websocket::stream<Stream>& ws() { return ws_; }

    void add_header(std::string name, std::string value) override {
        headers_.emplace_back(std::move(name), std::move(value));
    }

    asio::awaitable<Result<>> connect() override {
        // self keeps the socket alive while the spawned coroutine runs, even if the caller lets go
        // of its pointer.
        auto operation = [self = this->shared_from_this()]() -> asio::awaitable<Result<>> {
            co_return co_await self->establish();
        };
        co_return co_await asio::co_spawn(strand_, std::move(operation), use_awaitable);
    }

    asio::awaitable<Frame> read() override {
        // The operation is a named value, not a temporary of the co_await expression: this
        // compiler destroys such temporaries twice.
        auto operation = [self = this->shared_from_this()]() -> asio::awaitable<Frame> {
            beast::flat_buffer buffer;
            beast::error_code ec;
            co_await self->ws_.async_read(buffer, into(ec));
            if (ec) co_return failed_frame(ec);
            // got_text describes the message just read; the whole message is returned in one
            // piece.
            Frame frame{self->ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
                        beast::buffers_to_string(buffer.data())};
            co_return frame;
        };
        co_return co_await asio::co_spawn(strand_, std::move(operation), use_awaitable);
    }

    asio::awaitable<Frame> read_capped(std::size_t keep_bytes) override {
        // Reads one message but keeps at most keep_bytes of it. A longer message is still read to
        // its end and then returned empty, flagged as oversized, so the next read starts at a
        // message boundary.
        auto operation = [self = this->shared_from_this(), keep_bytes]() -> asio::awaitable<Frame> {
            beast::flat_buffer buffer;
            bool oversized = false;
            beast::error_code ec;
            do {
                // Never more than one byte past the cap is held.
                std::size_t room = oversized ? kDiscardPiece : keep_bytes + 1 - buffer.size();
                // For example, with keep_bytes 100 the first read takes at most 101 bytes. If 101
                // arrive, the buffer is cleared and later pieces are read 64 KiB at a time and
                // thrown away.
                co_await self->ws_.async_read_some(buffer, room, into(ec));
                if (ec) co_return failed_frame(ec);
                if (oversized || buffer.size() > keep_bytes) {
                    oversized = true;
                    buffer.clear();
                }
            } while (!self->ws_.is_message_done());
            Frame frame{self->ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
                        oversized ? std::string() : beast::buffers_to_string(buffer.data()), oversized};
            co_return frame;
        };
        co_return co_await asio::co_spawn(strand_, std::move(operation), use_awaitable);
    }

    asio::awaitable<Result<>> write(bool binary, std::string data) override {
        auto operation = [self = this->shared_from_this(), binary,
                          data = std::move(data)]() -> asio::awaitable<Result<>> {
            beast::error_code ec;
            // Sets the frame type for the message about to be written by this call.
            self->ws_.binary(binary);
            co_await self->ws_.async_write(asio::buffer(data), into(ec));
            if (ec) co_return io_failure(ec);
            co_return Result<>{};
        };
        co_return co_await asio::co_spawn(strand_, std::move(operation), use_awaitable);
    }

    void drop() override {
        auto self = this->shared_from_this();
        // Runs the teardown on the strand. Waits pending on the resolver or socket are cancelled,
        // and an establish() that has not reached its next check sees dropped_.
        asio::dispatch(strand_, [self] {
            self->dropped_ = true;
            self->resolver_.cancel();
            beast::error_code ignored;
            // Shutdown errors, for example on a socket that never connected, are ignored; close()
            // follows in any case.
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->ws_).close();
        });
    }

private:
    static constexpr std::size_t kDiscardPiece = 1 << 16;

    static Frame failed_frame(const beast::error_code& ec) {
        // A clean close by the peer gets its own kind, apart from failures, which carry the error
        // text.
        if (ec == websocket::error::closed) return Frame{Frame::Kind::Closed, {}};
        return Frame{Frame::Kind::Failed, ec.message()};
    }

    // Runs on the strand, so a drop() either comes before it starts or cancels its waits.
    asio::awaitable<Result<>> establish() {
        if (dropped_) co_return fail("the connection was dropped");
        beast::error_code ec;
        auto endpoints = co_await resolver_.async_resolve(target_.host, target_.port, into(ec));
        if (ec) co_return step_failure(fmt::format("could not resolve {}", target_.host), ec);
        // Checked again after resolving: the resolve has already finished, so a drop() that came
        // during it could only cancel the resolver, not the connect that would follow.
        if (dropped_) co_return fail("the connection was dropped");
        auto& layer = beast::get_lowest_layer(ws_);
        layer.expires_after(kConnectTimeout);
        co_await layer.async_connect(endpoints, into(ec));
        if (ec) co_return step_failure(fmt::format("could not connect to {}", target_.host_header), ec);
        // Frames go out as they are written; Nagle's wait would hold a video frame behind the
        // peer's delayed acknowledgement.
        layer.socket().set_option(tcp::no_delay(true), ec);
        // The ec from set_option is overwritten by the next handshake before it is tested, so
        // failing to turn off Nagle does not stop the opening.
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, into(ec));
            if (ec) co_return step_failure("TLS handshake failed", ec);
        }
        // The connect timer is lifted, so the timeouts from suggested() govern the open
        // connection.
        layer.expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        // headers_ is copied into the decorator here, so headers added after this point are not
        // sent.
        ws_.set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& request) {
            for (const auto& [name, value] : headers) request.set(name, value);
        }));
        // Reads of messages longer than max_message_bytes fail.
        ws_.read_message_max(max_message_bytes_);
        websocket::response_type answer;
        co_await ws_.async_handshake(answer, target_.host_header, target_.path_and_query, into(ec));
        // A server that answers the upgrade with an HTTP status, such as 401, is reported with
        // that status and its reason, or Beast's standard phrase when the server sent none.
        if (ec == websocket::error::upgrade_declined) {
            std::string_view reason = answer.reason();
            if (reason.empty()) reason = beast::http::obsolete_reason(answer.result());
            co_return fail(
                fmt::format("WebSocket handshake refused with HTTP status {} ({})", answer.result_int(), reason));
        }
        if (ec) co_return step_failure("WebSocket handshake failed", ec);
        co_return Result<>{};
    }

    asio::strand<asio::any_io_executor> strand_;
    tcp::resolver resolver_;
    Target target_;
    std::size_t max_message_bytes_;
    WebSocket::Headers headers_;
    bool dropped_ = false;
    websocket::stream<Stream> ws_;
};

}  // namespace

Result<std::shared_ptr<WebSocket>> WebSocket::create(asio::any_io_executor io, const std::string& url,
                                                     std::size_t max_message_bytes) {
    auto target = parse_target(url);
    if (!target) return std::unexpected(std::move(target.error()));
    auto strand = asio::make_strand(io);
    if (!target->tls) {
        // The strand is passed twice: once for the socket's own operations and once to construct
        // the stream on it.
        return std::make_shared<Socket<beast::tcp_stream>>(strand, std::move(*target), max_message_bytes, strand);
    }
    // host is copied before target is moved into the socket, for SNI and for the certificate name
    // check.
    std::string host = target->host;
    auto socket =
        std::make_shared<Socket<TlsStream>>(strand, std::move(*target), max_message_bytes, strand, tls_context());
    auto& tls = socket->ws().next_layer();
    // SNI is set before any handshake, and host_name_verification checks the certificate against
    // the same host without brackets.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) return fail("Could not set the TLS server name");
    tls.set_verify_callback(asio::ssl::host_name_verification(host));
    return socket;
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> WebSocket::open(asio::any_io_executor io, std::string url,
                                                                    Headers headers, std::size_t max_message_bytes) {
    auto socket = create(io, url, max_message_bytes);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    // Headers are added before connect, because establish reads them only once.
    for (auto& [name, value] : headers) (*socket)->add_header(std::move(name), std::move(value));
    auto connected = co_await (*socket)->connect();
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return std::move(*socket);
}

}  // namespace tesvan::service
