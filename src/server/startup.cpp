// The life of the host server: a connection's checks, the start-up order,
// serving, the three stop sources, the shut-down with its bounded waits, and
// the entry of `zarv serve`.
#include "server/protocol.hpp"

#include "selftest/connections.hpp"
#include "git/git_read.hpp"
#include "host/host.hpp"
#include "selftest/selftest.hpp"
#include "host/state.hpp"
#include "system/system.hpp"
#include "version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zarv::server {

namespace {

// Hosts to quit at process exit, should the process end without the run's
// own clean-up (the quit does its work only once).
std::mutex g_exit_mutex;
std::vector<std::weak_ptr<Host>> g_exit_hosts;

void quit_at_exit() {
    std::vector<std::weak_ptr<Host>> hosts;
    {
        std::lock_guard<std::mutex> lock(g_exit_mutex);
        hosts.swap(g_exit_hosts);
    }
    for (auto& weak : hosts) {
        if (std::shared_ptr<Host> host = weak.lock()) {
            try {
                host->quit();
            } catch (...) {
            }
        }
    }
}

void register_exit_quit(const std::shared_ptr<Host>& host) {
    static bool registered = (std::atexit(quit_at_exit), true);
    (void)registered;
    std::lock_guard<std::mutex> lock(g_exit_mutex);
    g_exit_hosts.push_back(host);
}

void name_thread(const char* name) {
#if defined(__APPLE__)
    pthread_setname_np(name);
#elif !defined(_WIN32)
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

void write_stderr(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// ---- one connection -------------------------------------------------------------------------

asio::awaitable<void> Server::handle(std::shared_ptr<WebSocket> ws) {
    // The token travels in the target: neither is ever logged.
    std::string token = detail::query_value(ws->target(), "token");
    if (token.empty() || !detail::same_token(token, token_)) {
        // An empty token is refused here, so a request without the query parameter never reaches
        // the comparison.
        co_await ws->close(CLOSE_UNAUTHORIZED, "unauthorized");
        co_return;
    }
    std::optional<std::string> origin = ws->header("Origin");
    // A request without an Origin header passes this check; only a header that is present is
    // tested against the allowed origins.
    if (origin && !origin_allowed(*origin)) {
        co_await ws->close(CLOSE_FORBIDDEN, "forbidden origin");
        co_return;
    }
    // This is tested only after both checks pass, and before add_client, so a connection that
    // arrives after shutdown has begun never joins clients.
    if (closing) {
        co_await ws->close(CLOSE_GOING_AWAY, "host shutting down");
        co_return;
    }
    // Every client gets the hello first and then the whole current state, before its first message
    // is handled.
    std::shared_ptr<Client> client = add_client(ws);
    Json hello = Json::object();
    hello["type"] = "hello";
    hello["protocol"] = state::PROTOCOL_VERSION;
    hello["version"] = std::string(VERSION);
    client->send_json(hello);
    // Nothing runs between these two: no broadcast comes between them.
    client->send_text(state_text_, true);
    // This waits for the whole life of the connection; each incoming message is handed to receive
    // on the loop.
    co_await receive_loop(client, [this](const std::shared_ptr<Client>& c, WsMessage message) {
        receive(c, message);
    });
}

asio::awaitable<void> Server::connection(asio::ip::tcp::socket socket) {
    std::shared_ptr<WebSocket> ws;
    try {
        // A failed upgrade ends only this connection.
        ws = co_await accept_websocket(std::move(socket), MAX_MESSAGE);
    } catch (...) {
        // A failed handshake ends only that connection.
        co_return;
    }
    try {
        co_await handle(ws);
    } catch (...) {
        // An error that is not the host's ends the connection (its client
        // is closed already).
    }
}

// This accepts connections until the acceptor is closed or the server is gone. Each accepted
// socket gets its own detached coroutine, so one slow handshake never holds up the next accept.
asio::awaitable<void> Server::serve(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    std::weak_ptr<Server*> self = self_;
    for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket =
            co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // run closes the acceptor after done_ resolves, and the accept fails at that point; this
        // test turns that failure into a quiet end of the loop.
        if (!acceptor->is_open()) co_return;
        auto server = self.lock();
        if (!server || !*server) co_return;
        // A failure such as running out of descriptors is followed by a 50 ms pause and another
        // try; an error from the pause itself is ignored.
        if (ec) {
            // Out of descriptors and the like: give the system a moment.
            asio::steady_timer pause(loop->context(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        asio::co_spawn(loop->context(), connection(std::move(socket)), asio::detached);
    }
}

// ---- the run ----------------------------------------------------------------------------------

asio::awaitable<int> Server::run() {
    // attach_loop must run before run.
    if (!loop || !handoff) throw std::logic_error("the server has no loop");
    auto handler = output_handler();
    // The make_host_ hook, when set, replaces the default SessionManager over root.
    manager = make_host_ ? make_host_(handler) : host_of(std::make_shared<host::SessionManager>(root, handler));

    int result = 0;
    std::exception_ptr error;
    try {
        std::vector<std::string> lines;
        bool refused = false;
        try {
            // If start throws HostError, exit code 1 is returned and serving is skipped, but the
            // clean-up below still quits the manager. Any other exception is kept in error and
            // rethrown after the clean-up.
            lines = manager->start(true);
        } catch (const host::HostError& e) {
            write_stderr("zarv: " + std::string(e.what()) + "\n");
            refused = true;
            result = 1;
        }
        if (!refused) {
            // The host is registered for the exit-time quit only once start has succeeded.
            register_exit_quit(manager);
            for (const std::string& line : lines) detail::log("recovered: " + line);
            std::optional<std::string> settings_error = manager->settings_error();
            if (settings_error && !settings_error->empty()) detail::log("agent settings: " + *settings_error);
            // The first snapshot is taken before the acceptor opens, so the first client already
            // gets a state.
            state_text_ = snapshot_text(*manager);

            std::weak_ptr<Server*> self = self_;
            // While the server lives, each finished lifecycle operation goes through finished.
            // Once the server is gone, the future is settled directly, so anything waiting on it
            // still wakes.
            worker = std::make_unique<LifecycleWorker>(
                loop, [host = manager] { return snapshot_text(*host); },
                [self](const std::shared_ptr<Future>& future, std::optional<Json> result_, std::exception_ptr error_,
                       std::optional<std::string> snapshot) {
                    auto server = self.lock();
                    if (server && *server) {
                        (*server)->finished(future, std::move(result_), error_, std::move(snapshot));
                    } else {
                        settle(future, std::move(result_), error_);
                    }
                });
            // run waits on done_; shutdown_task resolves it with 0.
            done_ = Future::create(loop->context());
            ticker_wake_ = std::make_unique<Event>(loop->context());
            // The signal handlers and the stdin thread share this stop. Both post it through
            // call_soon, so shutdown always runs on the loop.
            auto stop = [self] {
                auto server = self.lock();
                if (server && *server) (*server)->shutdown();
            };
            if (handle_signals_) {
                system::on_stop_signals([loop = loop](std::function<void()> fn) { detail::call_soon(loop, fn); },
                                        stop);
            }
            // Stdin is watched only when it is not a terminal. Its bytes are thrown away, and end
            // of file or any read error other than EINTR triggers the stop.
            if (watch_stdin_ && !system::stdin_is_terminal()) {
                int fd = system::private_stdin();
                std::thread([loop = loop, stop, fd] {
                    name_thread("zarv-stdin");
                    // The app holds standard input: its end means the app is
                    // gone.  A failed read counts as the end.
                    char buffer[65536];
                    for (;;) {
                        ssize_t n = ::read(fd, buffer, sizeof buffer);
                        if (n > 0) continue;
                        if (n < 0 && errno == EINTR) continue;
                        break;
                    }
                    detail::call_soon(loop, stop);
                }).detach();
            }

            // The acceptor listens on loopback only. Port 0 lets the system pick a free port,
            // which ready_ then reports.
            auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
                loop->context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            ready_(acceptor->local_endpoint().port());
            asio::co_spawn(loop->context(), serve(acceptor), asio::detached);
            spawn(ticker());
            // Once shutdown has resolved done_, this wakes the ticker so it sees closing, then
            // closes the acceptor, which ends serve.
            co_await done_->wait();
            ticker_wake_->set();
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The clean-up, however the run ended.
    try {
        // The quit runs on every path: after a refused start, after an exception, and after
        // shutdown_task's own quit on the worker.
        manager->quit();
    } catch (...) {
        detail::log_error("stopping the agents failed:", std::current_exception());
    }
    for (auto& [id, executor] : io_) executor->shutdown();
    stop_reads();
    // Rethrowing only after the executors and reads have stopped means a failed run still leaves
    // nothing running.
    if (error) std::rethrow_exception(error);
    co_return result;
}

void Server::stop_reads() {
    reads_->shutdown();
    git_read::kill_running();
}

// Repeated calls after the first do nothing. set_closing makes the worker fail every later entry
// that is not final with HostError. The remaining steps run in shutdown_task, on the loop.
void Server::shutdown() {
    if (closing) return;
    closing = true;
    if (worker) worker->set_closing();
    stop_reads();
    shutdown_task_ = spawn(shutdown_task());
}

asio::awaitable<void> Server::shutdown_task() {
    std::exception_ptr error;
    if (worker) {
        // The quit is submitted as final, so the worker runs it even though closing is set, and
        // runs nothing after it.
        std::shared_ptr<Future> quit = worker->submit(
            [host = manager] {
                host->quit();
                return Json();
            },
            true);
        try {
            co_await quit->wait();
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) detail::log_error("stopping the agents failed:", error);
    // The loop works on a copy, so changes to clients while they are being closed cannot disturb
    // it.
    auto copy = clients;
    for (const auto& client : copy) client->close(CLOSE_GOING_AWAY, "host shutting down");
    // This wakes the ticker at once instead of waiting out its tick.
    if (ticker_wake_) ticker_wake_->set();
    // The other tasks get their time, together, and are not cancelled.
    const double deadline = monotonic() + SHUTDOWN_WAIT;
    // All tasks share one deadline. With a wait of 5 s, for example, a first task that takes 4 s
    // leaves the second at most 1 s and the rest none. Tasks still running when the deadline
    // passes are left running.
    auto tasks = tasks_;
    for (const auto& task : tasks) {
        if (task == shutdown_task_ || task->done()) continue;
        double left = deadline - monotonic();
        if (left <= 0) break;
        co_await task->wait_for(left);
    }
    // The done() test keeps done_ from being resolved twice; resolving it releases run.
    if (done_ && !done_->done()) done_->set_result(0);
}

// ---- the entry --------------------------------------------------------------------------------

int main(const std::filesystem::path& project_root) {
    // A missing or empty token ends the process with code 2 before anything else starts.
    const char* value = std::getenv(std::string(TOKEN_ENV).c_str());
    std::string token = value ? value : "";
    if (token.empty()) {
        write_stderr("zarv: " + std::string(TOKEN_ENV) + " is not set; zarv serve needs a token.\n");
        return 2;
    }
    // No child (agent, git, self-test) may learn the connection token.
    system::unset_environment(std::string(TOKEN_ENV));
    try {
        // A failure to create the job is logged and serving goes on without it.
        system::enter_host_job();
    } catch (const std::system_error& e) {
        detail::log(std::string("the host's own job could not be made: ") + e.what());
    }
    for (const std::string& line : connections::clean_up(project_root)) detail::log(line);

    // The modules built on the host put their parts in force.
    selftest::register_with_host();
    // These reads are registered before the Server is built, so the first state snapshot can
    // already use them.
    state::SelftestReads reads;
    reads.state = [](const std::string& program) { return selftest::state(program); };
    reads.status = [](const std::string& program, const std::string& version) {
        return connections::selftest_status(program, version);
    };
    reads.banner = [](const std::string& label, const nlohmann::json& entry, const std::string& version) {
        return selftest::banner_text(label, entry, version);
    };
    state::register_selftest_reads(std::move(reads));

    auto loop = std::make_shared<Loop>();
    int result = 0;
    std::exception_ptr error;
    {
        Server server(project_root, token);
        server.attach_loop(loop);
        // The completion handler records the exception and the exit code, then stops the context
        // so that run() below returns.
        asio::co_spawn(loop->context(), server.run(), [&](std::exception_ptr e, int code) {
            error = e;
            result = code;
            loop->context().stop();
        });
        // This blocks until the handler above stops the context. The server's scope then ends,
        // destroying the server before any error is rethrown.
        loop->context().run();
        // Late hand-offs from other threads are dropped from now on.
        loop->close();
    }
    if (error) std::rethrow_exception(error);
    return result;
}

}  // namespace zarv::server
