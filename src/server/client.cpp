// One connection of the desktop app: its queues, flow control and sender.
#include "server/server.hpp"

#include "json_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarv::server {

std::string frame_header(std::uint8_t kind, std::int64_t session_id, std::uint64_t offset) {
    // Negative ids and ids above 0xFFFFFFFF throw out_of_range, so the cast below never truncates.
    if (session_id < 0 || session_id > 0xFFFFFFFFLL) {
        throw std::out_of_range("a session id must fit in 32 bits: " + std::to_string(session_id));
    }
    std::string header(HEADER_SIZE, '\0');
    header[0] = static_cast<char>(kind);
    auto id = static_cast<std::uint32_t>(session_id);
    // The id goes into bytes 1 to 4 and the offset into bytes 5 to 12, both big-endian; id 258,
    // for example, becomes 00 00 01 02.
    for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>((id >> (8 * (3 - i))) & 0xFF);
    for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<char>((offset >> (8 * (7 - i))) & 0xFF);
    return header;
}

namespace {

// One write of the sender, shared with the socket's completion, which may
// come after the sender gave up on it.
struct WriteState {
    // The socket's completion callback holds its own reference, so it can still set `done` and
    // `ec` after the sender has timed out and returned.
    explicit WriteState(asio::io_context& context) : done(context) {}
    Event done;
    std::error_code ec;
};

asio::awaitable<void> close_socket(std::shared_ptr<WebSocket> ws, int code, std::string reason) {
    // The coroutine owns a shared pointer to the socket, which keeps the socket alive until the
    // close finishes.
    co_await ws->close(code, std::move(reason));
}

}  // namespace

// progress_ starts at construction time, so a stall is measured from then until the first
// acknowledgement.
Client::Client(asio::io_context& context, std::shared_ptr<WebSocket> ws, const Limits& limits_, Spawn spawn,
               Forget forget, Clock clock)
    : limits(limits_),
      context_(context),
      ws_(std::move(ws)),
      spawn_(std::move(spawn)),
      forget_(std::move(forget)),
      clock_(std::move(clock)),
      progress_(clock_()),
      wake_(context) {}

std::shared_ptr<Client> Client::create(asio::io_context& context, std::shared_ptr<WebSocket> ws,
                                       const Limits& limits, Spawn spawn, Forget forget, Clock clock) {
    std::shared_ptr<Client> client(
        new Client(context, std::move(ws), limits, std::move(spawn), std::move(forget), std::move(clock)));
    // The sender is the client's own: `close` stops it; no one awaits it.
    asio::co_spawn(context, send_loop(client), asio::detached);
    return client;
}

bool Client::reserve(std::int64_t size) {
    if (closed_) return false;
    // Every queued byte counts against limits.outbound. With an outbound limit of 100, 90 bytes
    // queued and 20 more asked for, the client is closed as a slow consumer; once closed, every
    // reservation fails.
    if (queued_ + size > limits.outbound) {
        close(CLOSE_SLOW, "slow consumer: outbound queue full");
        return false;
    }
    queued_ += size;
    wake_.set();
    return true;
}

void Client::send_json(const Json& message) { send_text(json_text::dump(message), false); }

void Client::send_text(std::string text, bool is_state) {
    // Only the newest state message is kept: the bytes of each queued state item are freed before
    // the new one is reserved, and the other control items keep their order.
    if (is_state && !control_.empty()) {
        // A newer state makes the unsent one stale; free it before counting
        // the new one.
        std::deque<std::pair<bool, std::string>> kept;
        for (auto& item : control_) {
            if (item.first) {
                queued_ -= static_cast<std::int64_t>(item.second.size());
            } else {
                kept.push_back(std::move(item));
            }
        }
        control_.swap(kept);
    }
    if (!reserve(static_cast<std::int64_t>(text.size()))) return;
    control_.emplace_back(is_state, std::move(text));
}

void Client::send_terminal_json(std::int64_t session_id, const Json& message) {
    std::string text = json_text::dump(message);
    if (!reserve(static_cast<std::int64_t>(text.size()))) return;
    // A window of 0 means this JSON is queued with the terminal items but does not count against
    // the flow-control window.
    terminal_.push_back(TerminalItem{session_id, WsMessage{false, std::move(text)}, 0});
}

void Client::send_frame(std::int64_t session_id, std::uint8_t kind, std::uint64_t offset,
                        std::string_view payload) {
    // The header is built first, so an invalid session id throws before any bytes are reserved;
    // the queue counts header and payload, while the window counts only the payload.
    std::string frame = frame_header(kind, session_id, offset);
    if (!reserve(static_cast<std::int64_t>(HEADER_SIZE + payload.size()))) return;
    frame.append(payload);
    terminal_.push_back(
        TerminalItem{session_id, WsMessage{true, std::move(frame)}, static_cast<std::int64_t>(payload.size())});
}

void Client::hold(Subscription& sub, std::uint64_t offset, std::string data) {
    // Held data counts against the outbound queue until `release` frees it.
    if (!reserve(static_cast<std::int64_t>(data.size()))) return;
    sub.held.emplace_back(offset, std::move(data));
}

std::vector<std::pair<std::uint64_t, std::string>> Client::release(Subscription& sub) {
    std::vector<std::pair<std::uint64_t, std::string>> taken;
    taken.swap(sub.held);
    // Once the client is closed, queued_ has already been zeroed, so the released chunks are not
    // subtracted again.
    if (!closed_) {
        for (const auto& chunk : taken) queued_ -= static_cast<std::int64_t>(chunk.second.size());
    }
    return taken;
}

void Client::unsubscribe(std::int64_t session_id) {
    auto it = subs.find(session_id);
    if (it != subs.end()) {
        std::shared_ptr<Subscription> sub = it->second;
        subs.erase(it);
        release(*sub);
    }
    // Terminal items already queued for the session are also dropped and their bytes freed, even
    // when there was no subscription.
    drop_session(session_id);
}

void Client::drop_session(std::int64_t session_id) {
    std::deque<TerminalItem> kept;
    for (auto& item : terminal_) {
        if (item.session_id == session_id) {
            queued_ -= static_cast<std::int64_t>(item.message.data.size());
        } else {
            kept.push_back(std::move(item));
        }
    }
    terminal_.swap(kept);
}

// `consumed` is the running total of acknowledged payload bytes. It must lie between the last
// acknowledged total and the total sent; anything else, a decrease included, closes the connection
// as a protocol error.
void Client::ack(const Json& consumed) {
    bool valid = false;
    std::int64_t count = 0;
    // Only a JSON integer counts: nlohmann keeps booleans and numbers written
    // with a fraction or an exponent as other types.
    if (consumed.is_number_unsigned()) {
        // The unsigned branch compares before converting, so a value too large for int64 is
        // rejected instead of wrapping.
        auto value = consumed.get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(sent_)) {
            count = static_cast<std::int64_t>(value);
            valid = count >= acked_;
        }
    } else if (consumed.is_number_integer()) {
        count = consumed.get<std::int64_t>();
        valid = acked_ <= count && count <= sent_;
    }
    if (!valid) {
        close(CLOSE_PROTOCOL, "bad acknowledgement");
        return;
    }
    // Only a larger total counts as progress; repeating the same total does not reset the stall
    // clock.
    if (count > acked_) {
        acked_ = count;
        progress_ = clock_();
        wake_.set();
    }
}

// Stalled when unacknowledged bytes are outstanding and no acknowledgement has raised the total
// for longer than limits.stall.
bool Client::stalled(double now) const { return sent_ > acked_ && now - progress_ > limits.stall; }

std::optional<WsMessage> Client::next() {
    if (!control_.empty()) {
        std::string text = std::move(control_.front().second);
        control_.pop_front();
        queued_ -= static_cast<std::int64_t>(text.size());
        return WsMessage{false, std::move(text)};
    }
    if (terminal_.empty()) return std::nullopt;
    const TerminalItem& front = terminal_.front();
    std::int64_t outstanding = sent_ - acked_;
    // Control messages always go first. A terminal frame waits while the window is full: with a
    // window of 1000, 800 bytes outstanding and a 300-byte frame, it is held back. When nothing is
    // outstanding, one frame passes even if it is larger than the window.
    if (front.window > 0 && outstanding > 0 && outstanding + front.window > limits.window) return std::nullopt;
    TerminalItem item = std::move(terminal_.front());
    terminal_.pop_front();
    queued_ -= static_cast<std::int64_t>(item.message.data.size());
    if (item.window > 0) {
        // The stall clock starts when bytes become outstanding, not at the last acknowledgement,
        // which may be long past.
        if (outstanding == 0) progress_ = clock_();
        sent_ += item.window;
    }
    return std::move(item.message);
}

asio::awaitable<void> Client::send_loop(std::shared_ptr<Client> self) {
    Client& c = *self;
    for (;;) {
        if (c.cancelled_) co_return;
        std::optional<WsMessage> message = c.next();
        if (!message) {
            // The flag is cleared before waiting, and reserve and ack set it again, so the sender
            // sleeps until new data or a larger window arrives.
            c.wake_.clear();
            co_await c.wake_.wait();
            continue;
        }
        auto write = std::make_shared<WriteState>(c.context_);
        c.ws_->write(std::move(*message), [write](std::error_code ec) {
            write->ec = ec;
            write->done.set();
        });
        bool completed = co_await write->done.wait_for(c.limits.stall);
        if (c.cancelled_) co_return;
        if (!completed) {
            c.ws_->abort();
            // in_sender_ keeps close from cancelling the sender, which returns on its own right
            // after.
            c.in_sender_ = true;
            c.close(CLOSE_SLOW, "slow consumer: socket write stalled");
            c.in_sender_ = false;
            co_return;
        }
        if (write->ec) {
            c.in_sender_ = true;
            c.close(CLOSE_GOING_AWAY, "");
            c.in_sender_ = false;
            co_return;
        }
        // Let every other ready task run: a fast connection with a long
        // queue must not starve the others, the ticker or the drain.
        co_await asio::post(c.context_, asio::use_awaitable);
    }
}

void Client::close(int code, std::string reason) {
    // Closing is done once; later calls, including those from reserve or ack, return at once.
    if (closed_) return;
    closed_ = true;
    close_status_ = std::make_pair(code, reason);
    control_.clear();
    terminal_.clear();
    for (auto& [id, sub] : subs) sub->held.clear();
    subs.clear();
    queued_ = 0;
    if (!in_sender_) {
        // The sender stops; a message it is writing is left to the socket,
        // whose close sends it out before the close frame.
        cancelled_ = true;
        wake_.set();
    }
    // The client holds a shared pointer to itself so it stays alive while forget_ drops it from
    // its owner.
    auto self = shared_from_this();
    forget_(self);
    spawn_(close_socket(ws_, code, std::move(reason)));
}

}  // namespace zarv::server
