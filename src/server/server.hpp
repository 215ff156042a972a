// The host server behind `zarv serve`: one project's host without a view,
// behind a local WebSocket for the desktop app.
//
// Threads.  One Boost.Asio event loop, on the process's main thread, owns
// every connection, every client, the server's fields and every future of
// the loop; it never waits on git, a process stop or the host's mutex.  The
// lifecycle thread runs every state-changing operation and tick one at a
// time; the agents' reader threads hand terminal output to the loop through
// the bounded handoff; reads and input run on executors of their own.  Every
// hand-off from another thread to the loop goes through `detail::call_soon`,
// which drops the call once the loop is closed, since reader threads may
// outlive the server.
//
// This header holds the server's core: its limits and log line, the loop
// and its futures, events and tasks, the lifecycle worker, the output
// handoff, the client connection with its flow control, the WebSocket the
// client writes to, and the `Server` object that ties them together.  The
// host protocol's commands plug into `Server::commands`.
#pragma once

#include "orchestrator/orchestrator.hpp"
#include "terminal/output_buffer.hpp"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zarv::server {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// ---- constants ------------------------------------------------------------------------

// Close codes of the host protocol.
inline constexpr int CLOSE_GOING_AWAY = 1001;
inline constexpr int CLOSE_UNSUPPORTED = 1003;
inline constexpr int CLOSE_PROTOCOL = 1008;
inline constexpr int CLOSE_SLOW = 1013;
inline constexpr int CLOSE_UNAUTHORIZED = 4401;
inline constexpr int CLOSE_FORBIDDEN = 4403;

// Kinds of a binary terminal frame.
inline constexpr std::uint8_t LIVE = 0;
inline constexpr std::uint8_t HISTORY = 1;
// A frame's header: kind (1 byte), session id (4), stream offset (8), all
// big-endian, no padding; the payload follows.
inline constexpr std::size_t HEADER_SIZE = 13;

// The largest message the WebSocket layer takes from the app.
inline constexpr std::size_t MAX_MESSAGE = 4194304;

// ---- limits ---------------------------------------------------------------------------

// Byte limits and the stall time-out.  Constants of the system, not
// settings; tests pass small ones.
struct Limits {
    static constexpr std::int64_t HANDOFF = 1048576;
    static constexpr std::int64_t OUTBOUND = 4194304;
    static constexpr std::int64_t WINDOW = 2097152;
    static constexpr double STALL = 30.0;
    // A client's queue must hold a full history frame: the retained output
    // plus room for the terminal-mode prefix.
    static constexpr std::int64_t MIN_OUTBOUND = static_cast<std::int64_t>(output_buffer::HISTORY_CAP) + 65536;

    // std::invalid_argument "the outbound limit must exceed a full history
    // frame" when `outbound` is below MIN_OUTBOUND (exactly it is accepted).
    explicit Limits(std::int64_t handoff = HANDOFF, std::int64_t outbound = OUTBOUND, std::int64_t window = WINDOW,
                    double stall = STALL);

    // Payload bytes that may wait between the reader threads and the loop.
    const std::int64_t handoff;
    // Bytes one client may have queued and unsent.
    const std::int64_t outbound;
    // Terminal payload bytes sent to one client and not yet acknowledged.
    const std::int64_t window;
    // Seconds a client with unacknowledged output may make no progress,
    // and seconds one socket write may take.
    const double stall;
};

// ---- the event loop ------------------------------------------------------------------

// The event loop: an io_context run on the main thread, plus the one way in
// from other threads.  Shared, so that threads which outlive the server can
// still call `call_soon` safely after the loop closed.
class Loop {
public:
    Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    asio::io_context& context() { return context_; }
    // From now on every call_soon is dropped.  Idempotent; any thread.
    void close();
    bool closed() const;
    // Schedules `fn` on the loop; false (fn dropped) once closed.  Any thread.
    bool post(std::function<void()> fn);

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    asio::io_context context_;
};

// Seconds of the monotonic clock.
double monotonic();
// A clock in seconds; tests pass their own.
using Clock = std::function<double()>;

// A signal of the loop: set, clear, wait.  Used on the loop's thread only;
// it must outlive its waiters.
class Event {
public:
    explicit Event(asio::io_context& context) : context_(context) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Wakes every waiter; the flag stays set until `clear`.
    void set();
    void clear() { set_ = false; }
    bool is_set() const { return set_; }
    // Returns once the event is set (at once when it is).
    asio::awaitable<void> wait();
    // As `wait`, but gives up after `seconds`: true when set, false on the
    // time-out.
    asio::awaitable<bool> wait_for(double seconds);

private:
    struct Waiter {
        asio::steady_timer* timer;
        bool woken = false;
    };
    asio::io_context& context_;
    bool set_ = false;
    std::list<Waiter*> waiters_;
};

// The error of a future that was cancelled, or of waiting on one.
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("cancelled") {}
};

// A future of the loop: created, settled and awaited on the loop's thread
// only.  Its result is a JSON value (every operation of the server returns
// JSON or nothing); its error any exception.
class Future : public std::enable_shared_from_this<Future> {
public:
    using Callback = std::function<void(const std::shared_ptr<Future>&)>;

    static std::shared_ptr<Future> create(asio::io_context& context);

    bool done() const { return state_ != State::Pending; }
    bool cancelled() const { return state_ == State::Cancelled; }
    // Each settles a pending future and returns true; a done one is left as
    // it is and gives false.
    bool set_result(Json result);
    bool set_exception(std::exception_ptr error);
    bool cancel();
    // The result, or the error thrown (CancelledError when cancelled).  Only
    // for a done future.
    const Json& result() const;
    // The error of a failed or cancelled future; none otherwise.
    std::exception_ptr exception() const;
    // Runs `callback` on the loop, after the call that settles the future
    // has returned (at once scheduled when already done).
    void add_done_callback(Callback callback);
    // Waits until the future is done; its result or its error.
    asio::awaitable<Json> wait();

private:
    enum class State { Pending, Result, Error, Cancelled };
    explicit Future(asio::io_context& context) : context_(context), done_(context) {}
    void settled();

    asio::io_context& context_;
    State state_ = State::Pending;
    Json result_;
    std::exception_ptr error_;
    Event done_;
    std::vector<Callback> callbacks_;
};

// A coroutine started on the loop through `Server::spawn`.
class Task {
public:
    explicit Task(asio::io_context& context) : done_(context) {}
    bool done() const { return done_.is_set(); }
    // The error the coroutine ended with, if any.
    std::exception_ptr error() const { return error_; }
    asio::awaitable<void> wait() { return done_.wait(); }
    asio::awaitable<bool> wait_for(double seconds) { return done_.wait_for(seconds); }

private:
    friend class Server;
    Event done_;
    std::exception_ptr error_;
};

namespace detail {

// Writes "zarv serve: " and the message and a line end to standard error and
// flushes it; further lines of the message follow without the prefix.
void log(std::string_view message);
// A log line: the message, a line break and the error's description (its
// kind and message), as a caught failure is logged.
void log_error(std::string_view message, std::exception_ptr error);
// An error's description for a log: its kind and its message, one line.
std::string traceback(std::exception_ptr error);
// An error as the log shows it in one line: Kind('message').
std::string error_repr(std::exception_ptr error);

// Schedules `fn` on the loop from any thread and returns at once.  On a
// closed loop the call is dropped silently; any other failure propagates.
// Calls scheduled from one thread run in the order they were scheduled.
void call_soon(Loop& loop, std::function<void()> fn);
void call_soon(const std::shared_ptr<Loop>& loop, std::function<void()> fn);

}  // namespace detail

// ---- executors -----------------------------------------------------------------------

// One named worker thread running submitted jobs in order, started on the
// first submit.  Shut down without waiting: queued jobs are dropped (their
// `cancelled` action runs instead), the job in flight finishes on its own.
class SerialExecutor {
public:
    explicit SerialExecutor(std::string thread_name);
    // Joins the thread (after a shutdown, once the job in flight returns).
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Queues `job`; false once shut down (nothing runs then).  `cancelled`
    // runs instead of `job`, on the caller of `shutdown`, when the job is
    // dropped unrun.
    bool submit(std::function<void()> job, std::function<void()> cancelled = nullptr);
    // Takes no more jobs and drops the queued ones; does not wait.
    void shutdown();
    const std::string thread_name;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Runs `fn` on `executor` and settles a future of `loop` with its result or
// error (through call_soon); a job dropped by a shutdown cancels the future.
// Submitted after the shutdown, the returned future is already cancelled.
// Called on the loop's thread.
std::shared_ptr<Future> submit_to(SerialExecutor& executor, const std::shared_ptr<Loop>& loop,
                                  std::function<Json()> fn);

// ---- the lifecycle worker ---------------------------------------------------------------

// The thread "zarv-lifecycle": runs every state-changing operation, each
// tick and, last, the host's quit, one at a time in submission order.  After
// each operation it builds the state snapshot text on the same thread and
// hands outcome and snapshot back to the loop in one call.
class LifecycleWorker {
public:
    using Operation = std::function<Json()>;
    using Snapshot = std::function<std::string()>;
    // (future, result, error, snapshot): run on the loop after each entry.
    using Done = std::function<void(const std::shared_ptr<Future>&, std::optional<Json>, std::exception_ptr,
                                    std::optional<std::string>)>;

    // Starts the thread at once.
    LifecycleWorker(std::shared_ptr<Loop> loop, Snapshot snapshot, Done done);
    // Lets the thread end once it is idle and joins it; a thread still busy
    // in an operation is left to finish on its own (it holds only shared
    // state), as a daemon thread would be.
    ~LifecycleWorker();
    LifecycleWorker(const LifecycleWorker&) = delete;
    LifecycleWorker& operator=(const LifecycleWorker&) = delete;

    // On the loop's thread: queues the operation and returns its pending
    // future at once; never blocks, never refuses.
    std::shared_ptr<Future> submit(Operation fn, bool final = false);
    // Set on the loop when shut-down begins (never cleared): entries taken
    // afterwards are refused, the final one still runs.
    void set_closing();
    bool closing() const;

    struct State;  // shared with the thread, which may outlive the worker

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Loop> loop_;
    std::thread thread_;
};

// The settling a completion handler does: the error when there is one, else
// the result (null for none); nothing when the future is already done.
void settle(const std::shared_ptr<Future>& future, std::optional<Json> result, std::exception_ptr error);

// ---- the output handoff ----------------------------------------------------------------

// Terminal output on its way from the agents' reader threads to the loop,
// bounded by a byte cap.  A chunk that does not fit is dropped whole and its
// session marked overflowed; the loop is asked for a drain at most once until
// that drain takes what waits.
class Handoff {
public:
    struct Chunk {
        std::int64_t session_id;
        std::uint64_t offset;  // stream offset of data's first byte
        std::string data;
        bool operator==(const Chunk&) const = default;
    };
    struct Taken {
        std::vector<Chunk> items;         // in arrival order
        std::set<std::int64_t> overflowed;
    };

    Handoff(std::int64_t cap, std::function<void()> wake);
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // On the reader threads, any number at once; never blocks on the loop.
    void put(std::int64_t session_id, std::uint64_t offset, std::string_view data);
    // On the loop, by the drain only.
    Taken take();

    const std::int64_t cap;

private:
    const std::function<void()> wake_;
    std::mutex mutex_;
    std::vector<Chunk> items_;
    std::int64_t bytes_ = 0;
    std::set<std::int64_t> overflowed_;
    bool scheduled_ = false;
};

// ---- the WebSocket ------------------------------------------------------------------------

// One message of the connection: text (JSON) or binary (a frame).
struct WsMessage {
    bool binary = false;
    std::string data;
    bool operator==(const WsMessage&) const = default;
};

// The connection a client writes to.  Every call is made on the loop.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Starts writing one message; `done` runs on the loop once the message
    // was handed to the connection, or with the error that ended the write.
    // One write at a time.
    virtual void write(WsMessage message, std::function<void(std::error_code)> done) = 0;
    // Abandons a write in progress; the connection can no longer be written
    // to (its `done` then runs with an error).
    virtual void abort() = 0;
    // The close handshake with a code and a reason; returns when it ended,
    // however (an abandoned connection is simply dropped). A write still in
    // progress is finished first, within the close bound.
    virtual asio::awaitable<void> close(int code, std::string reason) = 0;
    // The next inbound message, in arrival order; none once the connection
    // is over (closed or lost).
    virtual asio::awaitable<std::optional<WsMessage>> receive() = 0;
    // The handshake request: its target (path and query) and a header by
    // name (any letter case); none when absent.
    virtual std::string target() const = 0;
    virtual std::optional<std::string> header(std::string_view name) const = 0;
};

// A WebSocket over TCP (Boost.Beast), server side.
class BeastWebSocket;

// Reads the upgrade request on an accepted socket and completes the
// handshake; inbound messages above `max_message` end the connection.
// `close_seconds` bounds the opening and the close handshakes.  Throws
// boost::system::system_error when the handshake fails.
asio::awaitable<std::shared_ptr<WebSocket>> accept_websocket(asio::ip::tcp::socket socket,
                                                              std::size_t max_message = MAX_MESSAGE,
                                                              double close_seconds = 30.0);

// ---- the client connection -------------------------------------------------------------------

// One attached session of one client.
struct Subscription {
    // The offset from which live output goes to the client: the end of the
    // history the attach sent; none while that history is being fetched.
    std::optional<std::uint64_t> start;
    // Live chunks kept meanwhile: (stream offset, data), in arrival order.
    std::vector<std::pair<std::uint64_t, std::string>> held;
};

// The 13-byte header of a terminal frame.  std::out_of_range when the
// session id does not fit in 32 bits.
std::string frame_header(std::uint8_t kind, std::int64_t session_id, std::uint64_t offset);

// The server's side of one connection: two ordered queues (control, terminal)
// bounded by the outbound limit, the consumption window over terminal
// payload, the stall clock, the attached sessions, and the one sender task
// that writes to the socket.  Lives on the loop's thread; no call blocks.
class Client : public std::enable_shared_from_this<Client> {
public:
    // Runs an operation as a task the server keeps until it ends.
    using Spawn = std::function<void(asio::awaitable<void>)>;
    // Removes the client from the server's set.
    using Forget = std::function<void(const std::shared_ptr<Client>&)>;

    // Builds the client and starts its sender on the loop.
    static std::shared_ptr<Client> create(asio::io_context& context, std::shared_ptr<WebSocket> ws,
                                          const Limits& limits, Spawn spawn, Forget forget,
                                          Clock clock = monotonic);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Counts `size` against the outbound limit; strictly over it closes the
    // client with 1013 "slow consumer: outbound queue full".  False when
    // closed (then nothing may be queued).
    bool reserve(std::int64_t size);
    // A control message: the JSON text of `message`, no state.
    void send_json(const Json& message);
    // A control text; a state text replaces the unsent state texts and goes
    // to the back of the queue.
    void send_text(std::string text, bool is_state = false);
    // A terminal text of a session (no window bytes).
    void send_terminal_json(std::int64_t session_id, const Json& message);
    // A terminal frame; its payload counts against the window.
    void send_frame(std::int64_t session_id, std::uint8_t kind, std::uint64_t offset, std::string_view payload);
    // Keeps a live chunk while the subscription's history is pending.
    void hold(Subscription& sub, std::uint64_t offset, std::string data);
    // Takes every held chunk out of the subscription, in arrival order.
    std::vector<std::pair<std::uint64_t, std::string>> release(Subscription& sub);
    // Detaches a session: its subscription, held chunks and queued terminal
    // items go.
    void unsubscribe(std::int64_t session_id);
    // Drops the session's queued terminal items.
    void drop_session(std::int64_t session_id);
    // The app's running count of consumed payload bytes; anything but an
    // integer from `acked` to `sent` closes with 1008 "bad acknowledgement".
    void ack(const Json& consumed);
    // Whether output is outstanding with no progress for over the stall
    // limit at `now`.
    bool stalled(double now) const;
    // Ends the connection; the first code and reason win.
    void close(int code, std::string reason);

    // The attached sessions, by session id.
    std::map<std::int64_t, std::shared_ptr<Subscription>> subs;
    const Limits limits;

    std::int64_t sent() const { return sent_; }
    std::int64_t acked() const { return acked_; }
    std::int64_t queued() const { return queued_; }
    bool closed() const { return closed_; }
    // The code and reason of the close, once closed.
    std::optional<std::pair<int, std::string>> close_status() const { return close_status_; }
    const std::shared_ptr<WebSocket>& ws() const { return ws_; }

private:
    struct TerminalItem {
        std::int64_t session_id;
        WsMessage message;
        std::int64_t window;
    };
    friend struct ClientAccess;

    Client(asio::io_context& context, std::shared_ptr<WebSocket> ws, const Limits& limits, Spawn spawn,
           Forget forget, Clock clock);
    // Takes the next message to write, or none.
    std::optional<WsMessage> next();
    static asio::awaitable<void> send_loop(std::shared_ptr<Client> self);

    asio::io_context& context_;
    const std::shared_ptr<WebSocket> ws_;
    const Spawn spawn_;
    const Forget forget_;
    const Clock clock_;
    std::deque<std::pair<bool, std::string>> control_;
    std::deque<TerminalItem> terminal_;
    std::int64_t queued_ = 0;
    std::int64_t sent_ = 0;
    std::int64_t acked_ = 0;
    double progress_;
    Event wake_;
    bool closed_ = false;
    std::optional<std::pair<int, std::string>> close_status_;
    // The sender's own state: stopped by `close`, inside its own code, or
    // writing.
    bool cancelled_ = false;
    bool in_sender_ = false;
};

// Queues the part of a chunk at or beyond the subscription's start as a
// LIVE frame; a chunk that ends at or before the start sends nothing.
void deliver(Client& client, std::int64_t session_id, const Subscription& sub, std::uint64_t offset,
             std::string_view data);

// ---- the host as the server sees it -------------------------------------------------------

// The host core behind the server.  The server reaches the host only
// through this, so tests can stand in for it; `host_of` wraps the real one.
class Host {
public:
    virtual ~Host() = default;
    // Takes the project's host lock, repairs, loads settings; its lines.
    virtual std::vector<std::string> start(bool selftest) = 0;
    // Stops every session and releases the lock; only the first call works.
    virtual void quit() = 0;
    // The error line of the agent settings' load at the start, if any.
    virtual std::optional<std::string> settings_error() const = 0;
    // One pass of the host's rules; its log lines.
    virtual std::vector<std::string> tick() = 0;
    // A copy of the session's retained output; none when it never ran here.
    virtual std::optional<output_buffer::History> history(std::int64_t session_id) const = 0;
    // Operator input and terminal size; a session not live is ignored.
    virtual void write(std::int64_t session_id, std::string_view data) = 0;
    virtual void resize(std::int64_t session_id, int rows, int cols) = 0;

    // What the protocol's commands and the state broadcast use.  A stand-in
    // overrides what its test needs; the others throw std::logic_error.

    // The state snapshot; then what it makes due for ZUZ and APM is queued.
    virtual Json snapshot();
    virtual void observe(const Json& state);
    // The snapshot's text, with `noticed` set to what `observe` reads of
    // it, from one build.  By default the tree of `snapshot` serves as both.
    virtual std::string state_text(Json& noticed);
    // Whether the host still holds the session's terminal.
    virtual bool live(std::int64_t session_id) const;
    virtual std::vector<std::int64_t> live_sessions() const;
    // The task's approval kept in this host run, if any.
    virtual std::optional<orchestrator::ApproveResult> last_approval(std::int64_t task_id) const;
    // The reads and actions of the commands, as the host names them.
    virtual Json agent_models(const std::string& cli);
    virtual Json agent_settings();
    virtual Json set_agent_settings(const Json& settings);
    virtual void set_auto_flow(bool on);
    virtual std::int64_t start_zuz(std::optional<int> rows, std::optional<int> cols);
    virtual std::int64_t start_apm(std::optional<int> rows, std::optional<int> cols);
    virtual void discard_apm();
    virtual void stop_review(std::int64_t session_id);
    virtual std::int64_t summon(std::int64_t task_id, std::optional<int> rows, std::optional<int> cols);
    virtual std::int64_t retry(std::int64_t task_id, const std::optional<std::string>& note, std::optional<int> rows,
                               std::optional<int> cols);
    virtual void stop(std::int64_t task_id);
    virtual orchestrator::CancelResult cancel(std::int64_t task_id, const std::string& reason);
    virtual orchestrator::RejectResult reject(std::int64_t task_id);
    virtual void set_wait_for_approval(std::int64_t task_id, bool on);
    virtual orchestrator::ApproveResult approve(std::int64_t task_id);
};

}  // namespace zarv::server

namespace zarv::host {
class SessionManager;
}

namespace zarv::server {

// The real host behind the narrow interface (the manager stays the caller's).
std::shared_ptr<Host> host_of(std::shared_ptr<host::SessionManager> manager);

// ---- the server -------------------------------------------------------------------------

// Options of a Server given by name only.
struct ServerOptions {
    // Whether the run starts the standard-input watcher.
    bool watch_stdin = true;
    // Whether the run installs the stop signals.
    bool handle_signals = true;
    // Called once with the listening port; none: the port line on standard
    // output.
    std::function<void(int port)> ready;
    // Makes the host the run starts, given the output handler; none: the
    // real host of the project (tests stand in for it).
    std::function<std::shared_ptr<Host>(std::function<void(std::int64_t, std::uint64_t, std::string_view)>)>
        make_host;
};

// The variable that holds the connection token.
inline constexpr std::string_view TOKEN_ENV = "ZARV_SERVE_TOKEN";
// Seconds the ticker sleeps between passes.
inline constexpr double TICK_SECONDS = 0.5;
// Seconds the shut-down waits for the server's other tasks.
inline constexpr double SHUTDOWN_WAIT = 2.0;

// The entry of `zarv serve`: reads the token, prepares the process, cleans
// up after older versions and runs the host server until it shuts down; the
// process's exit code.
int main(const std::filesystem::path& project_root);

// A protocol command: (client, request id as received, arguments object).
using Command = std::function<void(const std::shared_ptr<Client>&, const Json& rid, const Json& args)>;
// What a connection does with each inbound message.
using Receive = std::function<void(const std::shared_ptr<Client>&, WsMessage)>;

// Writes {"port": <port>} and a line end to standard output and flushes it.
void port_line(int port);

class Server {
public:
    // Sets the fields only: touches neither the project, nor the host lock,
    // nor any loop.
    Server(std::filesystem::path project_root, std::string token, std::optional<Limits> limits = std::nullopt,
           ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // ---- wiring, at the start of the run ----

    // Takes the loop the server runs on and builds the output handoff, whose
    // wake schedules a drain on it.  On the loop's thread, once.
    void attach_loop(std::shared_ptr<Loop> loop);
    // The host's output handler: hands each chunk to the handoff.  Safe on
    // any thread, also after the server is gone.
    std::function<void(std::int64_t, std::uint64_t, std::string_view)> output_handler() const;

    // ---- tasks ----

    // Starts the coroutine as a task on the loop and keeps it in the task set
    // until it ends, however it ends.  On the loop's thread.
    std::shared_ptr<Task> spawn(asio::awaitable<void> coro);

    // ---- connections ----

    // A new client on the connection, added to `clients`; its close takes it
    // out again.
    std::shared_ptr<Client> add_client(std::shared_ptr<WebSocket> ws);
    // Hands the connection's inbound messages, in order, to `receive` until
    // the client is closed or the connection ends; then closes the client
    // with 1001 and no reason, whatever ended the loop (an error of
    // `receive` is rethrown after that).
    asio::awaitable<void> receive_loop(std::shared_ptr<Client> client, Receive receive);

    // ---- the executors ----

    // The session's input executor "zarv-io-<id>", made on first use and kept.
    SerialExecutor& io_executor(std::int64_t session_id);

    // ---- the run ----

    // Starts the host, serves until shut-down and cleans up: 0 after a
    // shut-down, 1 when the host refused to start.  On the loop, once, after
    // attach_loop.
    asio::awaitable<int> run();
    // Begins the shut-down: refuse new work, stop the reads, then (as a
    // task) the host's quit, every client closed, the other tasks given
    // their time.  Nothing once begun.  On the loop.
    void shutdown();

    // ---- the protocol ----

    // One connection, from its checks to its end.
    asio::awaitable<void> handle(std::shared_ptr<WebSocket> ws);
    // One inbound message of a client; never suspends.
    void receive(const std::shared_ptr<Client>& client, const WsMessage& message);
    // Queues one notice-like message to every client.
    void broadcast(const Json& message);
    // The state message's text of the host; on the lifecycle thread (the
    // first one on the loop).
    static std::string snapshot_text(Host& host);
    // The lifecycle worker's hand-back: a changed state to every client,
    // then the future settled.
    void finished(const std::shared_ptr<Future>& future, std::optional<Json> result, std::exception_ptr error,
                  std::optional<std::string> snapshot);
    // One tick on the lifecycle thread: its notices, and the sessions still
    // live after it.
    static Json tick(Host& host);
    // The last state text queued to the clients.
    const std::string& state_text() const { return state_text_; }

    // ---- fields ----

    const std::filesystem::path root;
    const Limits limits;
    // The connected clients; a client's close removes it.
    std::set<std::shared_ptr<Client>> clients;
    // The protocol's commands by name.
    std::map<std::string, Command, std::less<>> commands;
    // Shut-down has begun; never goes back.
    bool closing = false;
    std::shared_ptr<Loop> loop;
    std::shared_ptr<Handoff> handoff;
    std::shared_ptr<Host> manager;
    std::unique_ptr<LifecycleWorker> worker;

private:
    friend struct ServerAccess;
    friend struct ProtocolAccess;

    // ---- the protocol's parts ----
    void install_commands();
    // A lifecycle command's checks on the loop; the call for the worker.
    std::function<Json()> lifecycle_call(const std::string& cmd, const Json& args) const;
    asio::awaitable<void> reply_when_done(std::shared_ptr<Client> client, Json rid, std::shared_ptr<Future> future);
    // A read on the read thread, replied when done.
    void read(const std::shared_ptr<Client>& client, const Json& rid, std::function<Json()> fn);
    asio::awaitable<void> reply_read(std::shared_ptr<Client> client, Json rid, std::shared_ptr<Future> future);
    // Runs `fn` on the worker pool; its future settles on the loop.
    std::shared_ptr<Future> off_loop(std::function<Json()> fn);
    asio::awaitable<void> task_detail(std::shared_ptr<Client> client, Json rid, std::int64_t task_id);
    asio::awaitable<void> completed_tasks(std::shared_ptr<Client> client, Json rid, Json query);
    void attach(const std::shared_ptr<Client>& client, const Json& rid, std::int64_t session_id);
    asio::awaitable<void> send_history(std::shared_ptr<Client> client, Json rid, std::int64_t session_id,
                                       std::shared_ptr<Subscription> sub);
    void input(const std::shared_ptr<Client>& client, const Json& rid, const Json& args);
    void on_io(const std::shared_ptr<Client>& client, const Json& rid, std::int64_t session_id,
               std::function<void()> fn);
    // Ends the input executors of sessions the host no longer holds.
    void prune_io(const std::set<std::int64_t>& live);
    asio::awaitable<void> ticker();
    void tick_done(const std::shared_ptr<Future>& future);
    void stop_reads();
    asio::awaitable<void> shutdown_task();
    asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
    asio::awaitable<void> connection(asio::ip::tcp::socket socket);

    // Takes what waits in the handoff: first closes every client attached to
    // an overflowed session, then hands each chunk to the attached clients.
    void drain();
    static asio::awaitable<void> run_task(std::shared_ptr<Server*> self, std::shared_ptr<Task> task,
                                          asio::awaitable<void> coro);

    const std::string token_;  // the connection token, UTF-8
    const bool watch_stdin_;
    const bool handle_signals_;
    const std::function<void(int)> ready_;
    std::set<std::shared_ptr<Task>> tasks_;
    // Session id -> input executor, in the order they were made.
    std::vector<std::pair<std::int64_t, std::unique_ptr<SerialExecutor>>> io_;
    std::unique_ptr<SerialExecutor> reads_;
    std::string state_text_;
    bool tick_pending_ = false;
    std::shared_ptr<Future> done_;
    std::function<std::shared_ptr<Host>(std::function<void(std::int64_t, std::uint64_t, std::string_view)>)>
        make_host_;
    // Input executors of sessions that ended: no longer used, joined when
    // the server goes.
    std::vector<std::unique_ptr<SerialExecutor>> retired_io_;
    // The pool of the database reads and history copies.
    std::unique_ptr<asio::thread_pool> pool_;
    // Wakes the ticker early at shut-down.
    std::unique_ptr<Event> ticker_wake_;
    std::shared_ptr<Task> shutdown_task_;
    // Lives as long as the server: the handoff's wake finds the server
    // through it, or finds it gone.
    std::shared_ptr<Server*> self_;
};

}  // namespace zarv::server
