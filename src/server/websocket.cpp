// The WebSocket a client writes to, over TCP on loopback (Boost.Beast).
#include "server/server.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace zarv::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

std::chrono::steady_clock::duration seconds_of(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0)));
}

}  // namespace

class BeastWebSocket : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
public:
    BeastWebSocket(asio::ip::tcp::socket socket, double close_seconds)
        : ws_(std::move(socket)), close_bound_(seconds_of(close_seconds)), write_ended_(ws_.get_executor()) {}

    void write(WsMessage message, std::function<void(std::error_code)> done) override {
        if (aborted_) {
            // Reported on the loop, as a write's end always is.
            asio::post(ws_.get_executor(), [done = std::move(done)] {
                done(std::make_error_code(std::errc::not_connected));
            });
            return;
        }
        auto data = std::make_shared<std::string>(std::move(message.data));
        ws_.binary(message.binary);
        writing_ = true;
        ws_.async_write(asio::buffer(*data), [self = shared_from_this(), data, done = std::move(done)](
                                                 beast::error_code ec, std::size_t) {
            self->writing_ = false;
            self->write_ended_.cancel();
            done(ec);
        });
    }

    void abort() override {
        if (aborted_) return;
        aborted_ = true;
        // A write cut off in the middle of a message leaves nothing that a
        // close frame could follow: the connection is dropped.
        beast::get_lowest_layer(ws_).close();
    }

    asio::awaitable<void> close(int code, std::string reason) override {
        auto self = shared_from_this();
        if (aborted_ || closing_) co_return;
        closing_ = true;
        beast::error_code ec;
        // A close frame can only follow a whole message: a message still
        // being written goes out first, so the client learns why it was
        // closed. One that does not go out within the close bound is cut
        // off, and the connection dropped with it.
        if (writing_) {
            write_ended_.expires_after(close_bound_);
            co_await write_ended_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (writing_) abort();
            if (aborted_) co_return;
        }
        co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<std::optional<WsMessage>> receive() override {
        auto self = shared_from_this();
        if (aborted_) co_return std::nullopt;
        beast::flat_buffer buffer;
        beast::error_code ec;
        co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        co_return WsMessage{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
    }

    std::string target() const override { return std::string(request_.target()); }

    std::optional<std::string> header(std::string_view name) const override {
        auto it = request_.find(beast::string_view(name.data(), name.size()));
        if (it == request_.end()) return std::nullopt;
        return std::string(it->value());
    }

    websocket::stream<beast::tcp_stream> ws_;
    http::request<http::string_body> request_;
    std::chrono::steady_clock::duration close_bound_;
    // Wakes a close that waits for the message in progress.
    asio::steady_timer write_ended_;
    bool writing_ = false;
    bool aborted_ = false;
    bool closing_ = false;
};

asio::awaitable<std::shared_ptr<WebSocket>> accept_websocket(asio::ip::tcp::socket socket, std::size_t max_message,
                                                              double close_seconds) {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto ws = std::make_shared<BeastWebSocket>(std::move(socket), close_seconds);
    auto& stream = beast::get_lowest_layer(ws->ws_);
    stream.expires_after(seconds_of(close_seconds));
    beast::flat_buffer buffer;
    co_await http::async_read(stream, buffer, ws->request_, asio::use_awaitable);
    // From here the WebSocket's own time-outs apply: the handshakes are
    // bounded, an idle connection is not.
    stream.expires_never();
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = seconds_of(close_seconds);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws->ws_.set_option(timeout);
    ws->ws_.read_message_max(max_message);
    co_await ws->ws_.async_accept(ws->request_, asio::use_awaitable);
    co_return ws;
}

}  // namespace zarv::server
