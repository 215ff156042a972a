// A WebSocket that stands in for a connection: it records what a client
// writes and how it closes, and completes writes at once or when told.
#pragma once

#include "server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <deque>

namespace zarv::server::testing {

// In auto-complete mode, writes land in written at once; otherwise one write is held until
// complete() or abort().
class FakeWebSocket : public WebSocket {
public:
    explicit FakeWebSocket(asio::io_context& context, bool auto_complete = true)
        : context_(context), auto_complete(auto_complete), inbound_ready_(context) {}

    void write(WsMessage message, std::function<void(std::error_code)> done) override {
        ++writes_started;
        // After abort, every write fails, still through the loop.
        if (aborted) {
            asio::post(context_, [done] { done(std::make_error_code(std::errc::not_connected)); });
            return;
        }
        if (auto_complete) {
            written.push_back(std::move(message));
            // The completion is posted, so done never runs inside write but on a later turn of the
            // loop.
            asio::post(context_, [done] { done({}); });
        } else {
            // Manual mode keeps a single held write.
            pending_message = std::move(message);
            pending = std::move(done);
        }
    }
    void abort() override {
        aborted = true;
        if (pending) {
            auto done = std::move(pending);
            pending = nullptr;
            // A held write fails as cancelled, and its message never reaches written.
            asio::post(context_, [done] { done(std::make_error_code(std::errc::operation_canceled)); });
        }
    }
    asio::awaitable<void> close(int code, std::string reason) override {
        closes.emplace_back(code, reason);
        co_return;
    }
    asio::awaitable<std::optional<WsMessage>> receive() override {
        while (inbound.empty() && !ended) {
            // The event is cleared before waiting, so an earlier set does not end this wait with
            // nothing queued.
            inbound_ready_.clear();
            co_await inbound_ready_.wait();
        }
        // Once ended with nothing queued, the receiver sees the end of the stream.
        if (inbound.empty()) co_return std::nullopt;
        WsMessage message = std::move(inbound.front());
        inbound.pop_front();
        co_return message;
    }
    std::string target() const override { return "/"; }
    std::optional<std::string> header(std::string_view) const override { return std::nullopt; }

    // Completes the pending write (manual mode) with `ec`.
    void complete(std::error_code ec = {}) {
        auto done = std::move(pending);
        pending = nullptr;
        // A failed completion drops the message, like a write that never went out.
        if (!ec) written.push_back(std::move(pending_message));
        done(ec);
    }
    void push(WsMessage message) {
        inbound.push_back(std::move(message));
        inbound_ready_.set();
    }
    void end() {
        ended = true;
        inbound_ready_.set();
    }

    asio::io_context& context_;
    bool auto_complete;
    bool aborted = false;
    int writes_started = 0;
    std::vector<WsMessage> written;
    WsMessage pending_message;
    std::function<void(std::error_code)> pending;
    std::vector<std::pair<int, std::string>> closes;
    std::deque<WsMessage> inbound;
    bool ended = false;
    Event inbound_ready_;
};

// Runs every ready handler of the loop.
inline void settle_loop(asio::io_context& context) {
    context.restart();
    // restart clears a stop left by an earlier run; poll then runs what is ready without blocking.
    context.poll();
}

}  // namespace zarv::server::testing
