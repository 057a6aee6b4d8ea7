/*
 * Opens a client WebSocket connection from a "ws" or "wss" URL and hands it out as a WebSocket.
 * open parses the URL, resolves the host on a new strand, and builds a Socket over plain TCP or
 * TLS. establish then runs the TCP connect, the TLS handshake where there is one, and the upgrade.
 * Each read and write of a Socket is spawned onto that strand with a shared_ptr to the socket, so
 * the socket lives until the operation ends even if the caller drops it.
 */
#include "signalling/websocket.h"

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

#include "app/ca_bundle.h"

namespace tesvan::signalling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

constexpr auto kConnectTimeout = std::chrono::seconds(30);

struct Target {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string host_header;
    std::string path_and_query;
};

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

Result<Target> parse_target(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    // CURLU_NON_SUPPORT_SCHEME lets curl accept ws and wss; the scheme itself is checked below.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return fail(fmt::format("URL error: invalid WebSocket URL {}", url));
    }
    // Any part curl cannot return, such as an absent port or query, comes back as an empty string.
    auto part = [&](CURLUPart which, unsigned flags = 0) -> std::string {
        char* text = nullptr;
        if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return {};
        std::string out = text;
        curl_free(text);
        return out;
    };
    Target t;
    std::string scheme = part(CURLUPART_SCHEME);
    if (scheme != "ws" && scheme != "wss") return fail(fmt::format("URL error: unsupported scheme {}", scheme));
    t.tls = scheme == "wss";
    t.host = part(CURLUPART_HOST);
    std::string explicit_port = part(CURLUPART_PORT);
    t.port = explicit_port.empty() ? (t.tls ? "443" : "80") : explicit_port;
    // The Host header is built before the brackets are stripped, so an IPv6 literal keeps them
    // there.
    t.host_header = explicit_port.empty() ? t.host : t.host + ":" + explicit_port;
    // The resolver and the TLS server name need the bare address.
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

// The stored strand runs every operation on ws_, so a read and a write never touch the stream at
// the same time. The remaining constructor arguments build ws_: for plain TCP the executor, for
// TLS the executor and the TLS context.
template <class Stream>
class Socket final : public WebSocket, public std::enable_shared_from_this<Socket<Stream>> {
public:
    template <class... Args>
    explicit Socket(asio::strand<asio::any_io_executor> strand, Args&&... args)
        : strand_(strand), ws_(std::forward<Args>(args)...) {}

    websocket::stream<Stream>& ws() { return ws_; }

    asio::awaitable<Frame> read() override {
        // The operation is a named value, not a temporary of the co_await expression: this
        // compiler destroys such temporaries twice.
        auto operation = [self = this->shared_from_this()]() -> asio::awaitable<Frame> {
            // A fresh buffer per call holds exactly one message, which is copied out whole.
            beast::flat_buffer buffer;
            beast::error_code ec;
            co_await self->ws_.async_read(buffer, asio::redirect_error(use_awaitable, ec));
            // A close frame from the peer is reported as Closed; any other error becomes Failed
            // with its message.
            if (ec == websocket::error::closed) co_return Frame{Frame::Kind::Closed, {}};
            if (ec) co_return Frame{Frame::Kind::Failed, ec.message()};
            Frame frame{self->ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
                        beast::buffers_to_string(buffer.data())};
            co_return frame;
        };
        co_return co_await asio::co_spawn(strand_, std::move(operation), use_awaitable);
    }

    asio::awaitable<Result<>> write(bool binary, std::string data) override {
        auto operation = [self = this->shared_from_this(), binary,
                          data = std::move(data)]() -> asio::awaitable<Result<>> {
            beast::error_code ec;
            // The frame type is set on the strand just before the write it applies to.
            self->ws_.binary(binary);
            co_await self->ws_.async_write(asio::buffer(data), asio::redirect_error(use_awaitable, ec));
            if (ec) co_return io_failure(ec);
            co_return Result<>{};
        };
        co_return co_await asio::co_spawn(strand_, std::move(operation), use_awaitable);
    }

    // Shutdown errors are ignored, since the socket may already be disconnected; close runs either
    // way. dispatch may run the lambda at once when already on the strand.
    void drop() override {
        auto self = this->shared_from_this();
        asio::dispatch(strand_, [self] {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->ws_).close();
        });
    }

private:
    asio::strand<asio::any_io_executor> strand_;
    websocket::stream<Stream> ws_;
};

template <class Stream>
void configure(websocket::stream<Stream>& ws, const WebSocket::Headers& headers, std::size_t max_message_bytes) {
    // Beast's suggested client timeouts take over once the connect timeout is cleared in
    // establish.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // The headers are copied into the decorator and set on the upgrade request; a name given twice
    // keeps the last value.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // A message larger than this ends the read with an error, which read reports as Failed.
    ws.read_message_max(max_message_bytes);
}

asio::ssl::context& tls_context() {
    // Created on first call and never deleted, so every TLS socket shares one context for the life
    // of the program.
    static asio::ssl::context* context = [] {
        auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
        // Besides SSL 2 and 3, TLS 1.0 and 1.1 are turned off, leaving TLS 1.2 and newer.
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        auto bundle = app::embedded_ca_bundle();
        boost::system::error_code ignored;
        ctx->add_certificate_authority(asio::buffer(bundle.data(), bundle.size()), ignored);
        ctx->set_verify_mode(asio::ssl::verify_peer);
        return ctx;
    }();
    return *context;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Connects, runs the TLS handshake where the stream has one, then the WebSocket opening.
// Parameters are references: the caller keeps them alive across the waits.
template <class Stream>
asio::awaitable<Result<std::shared_ptr<WebSocket>>> establish(const std::shared_ptr<Socket<Stream>>& socket,
                                                              const tcp::resolver::results_type& endpoints,
                                                              const Target& target, const WebSocket::Headers& headers,
                                                              std::size_t max_message_bytes) {
    beast::error_code ec;
    auto& layer = beast::get_lowest_layer(socket->ws());
    // One 30-second deadline covers both the TCP connect and the TLS handshake.
    layer.expires_after(kConnectTimeout);
    co_await layer.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return step_failure(fmt::format("could not connect to {}", target.host_header), ec);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        co_await socket->ws().next_layer().async_handshake(asio::ssl::stream_base::client,
                                                           asio::redirect_error(use_awaitable, ec));
        if (ec) co_return step_failure("TLS handshake failed", ec);
    }
    // The stream deadline is cleared before the upgrade, because the websocket stream's own
    // timeout option set in configure governs from here on.
    layer.expires_never();
    configure(socket->ws(), headers, max_message_bytes);
    websocket::response_type answer;
    co_await socket->ws().async_handshake(answer, target.host_header, target.path_and_query,
                                          asio::redirect_error(use_awaitable, ec));
    // The server answered the upgrade with a plain HTTP response. Its status goes into the error,
    // and an empty reason phrase is replaced by the standard one, for example 401 gives
    // "Unauthorized".
    if (ec == websocket::error::upgrade_declined) {
        std::string_view reason = answer.reason();
        if (reason.empty()) reason = beast::http::obsolete_reason(answer.result());
        co_return fail(
            fmt::format("WebSocket handshake refused with HTTP status {} ({})", answer.result_int(), reason));
    }
    if (ec) co_return step_failure("WebSocket handshake failed", ec);
    // The Socket pointer converts to a shared_ptr of the WebSocket base here.
    Result<std::shared_ptr<WebSocket>> opened(std::in_place, socket);
    co_return opened;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocket>>> WebSocket::open(asio::any_io_executor io, std::string url,
                                                                    Headers headers, std::size_t max_message_bytes) {
    auto target = parse_target(url);
    // A parse error is passed back unchanged.
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto strand = asio::make_strand(io);

    // The resolver shares the strand, so every step of the opening runs on it.
    tcp::resolver resolver(strand);
    beast::error_code ec;
    auto endpoints =
        co_await resolver.async_resolve(target->host, target->port, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return step_failure(fmt::format("could not resolve {}", target->host), ec);

    if (!target->tls) {
        // The first strand is stored for the operations; the second builds the tcp_stream.
        auto socket = std::make_shared<Socket<beast::tcp_stream>>(strand, strand);
        co_return co_await establish(socket, endpoints, *target, headers, max_message_bytes);
    }
    auto socket = std::make_shared<Socket<TlsStream>>(strand, strand, tls_context());
    auto& tls = socket->ws().next_layer();
    // SNI carries the unbracketed host; without it, servers that pick a certificate by name may
    // answer with the wrong one.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str())) {
        co_return fail("Could not set the TLS server name");
    }
    // With verify_peer set on the context, the certificate must also name this host.
    tls.set_verify_callback(asio::ssl::host_name_verification(target->host));
    co_return co_await establish(socket, endpoints, *target, headers, max_message_bytes);
}

}  // namespace tesvan::signalling
