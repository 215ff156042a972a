// The server object: its fields, its tasks, its executors and the core of a
// connection.
#include "server/server.hpp"

#include "json_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>

namespace zarv::server {

void port_line(int port) {
    // The default ready callback writes one JSON line with the port to stdout and flushes it, so a
    // reader sees it at once.
    std::string line = json_text::dump(Json{{"port", port}}) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// self_ is a shared cell holding this. Callbacks hold a weak or shared reference to the cell and
// check it for null, which the destructor sets, to tell a gone server from a live one.
Server::Server(std::filesystem::path project_root, std::string token, std::optional<Limits> limits_,
               ServerOptions options)
    : root(std::move(project_root)),
      limits(limits_ ? *limits_ : Limits()),
      token_(std::move(token)),
      watch_stdin_(options.watch_stdin),
      handle_signals_(options.handle_signals),
      ready_(options.ready ? std::move(options.ready) : std::function<void(int)>(port_line)),
      reads_(std::make_unique<SerialExecutor>("zarv-read")),
      make_host_(std::move(options.make_host)),
      self_(std::make_shared<Server*>(this)) {
    // Commands are installed only after every field above is set.
    install_commands();
}

Server::~Server() {
    // Late hand-offs and task ends find the server gone.
    *self_ = nullptr;
    worker.reset();
    // Shutting down the executors drops their queued jobs and runs each one's cancel hook; a job
    // already running is still finished when its executor is destroyed.
    for (auto& [id, executor] : io_) executor->shutdown();
    reads_->shutdown();
    // The database reads and history copies in flight finish first.
    if (pool_) pool_->join();
}

void Server::attach_loop(std::shared_ptr<Loop> loop_) {
    // This must run before spawn, add_client and output_handler, which use the loop and handoff
    // set here.
    loop = std::move(loop_);
    std::weak_ptr<Server*> self = self_;
    // The handoff's callback posts drain onto the loop; its weak reference to the cell lets it
    // find the server gone rather than keeping the cell alive.
    handoff = std::make_shared<Handoff>(limits.handoff, [loop = loop, self] {
        detail::call_soon(loop, [self] {
            auto server = self.lock();
            if (server && *server) (*server)->drain();
        });
    });
}

std::function<void(std::int64_t, std::uint64_t, std::string_view)> Server::output_handler() const {
    // The handler keeps its own reference to the handoff current at this call and feeds every
    // piece of output straight into it.
    return [handoff = handoff](std::int64_t session_id, std::uint64_t offset, std::string_view data) {
        handoff->put(session_id, offset, data);
    };
}

asio::awaitable<void> Server::run_task(std::shared_ptr<Server*> self, std::shared_ptr<Task> task,
                                       asio::awaitable<void> coro) {
    try {
        co_await std::move(coro);
    } catch (...) {
        // An exception is stored on the task rather than escaping the detached coroutine.
        task->error_ = std::current_exception();
    }
    task->done_.set();
    // self is a shared_ptr, so the cell outlives the task; once the destructor has nulled it, the
    // erase is skipped.
    if (*self) (*self)->tasks_.erase(task);
}

std::shared_ptr<Task> Server::spawn(asio::awaitable<void> coro) {
    auto task = std::make_shared<Task>(loop->context());
    // tasks_ keeps the task alive and reachable until run_task removes it.
    tasks_.insert(task);
    asio::co_spawn(loop->context(), run_task(self_, task, std::move(coro)), asio::detached);
    return task;
}

std::shared_ptr<Client> Server::add_client(std::shared_ptr<WebSocket> ws) {
    std::weak_ptr<Server*> self = self_;
    asio::io_context& context = loop->context();
    auto client = Client::create(
        context, std::move(ws), limits,
        [self, &context](asio::awaitable<void> coro) {
            auto server = self.lock();
            if (server && *server) {
                (*server)->spawn(std::move(coro));
            } else {
                // Once the server is gone, the client's coroutines still run, detached on the
                // loop's context.
                asio::co_spawn(context, std::move(coro), asio::detached);
            }
        },
        [self](const std::shared_ptr<Client>& gone) {
            auto server = self.lock();
            if (server && *server) (*server)->clients.erase(gone);
        });
    clients.insert(client);
    return client;
}

asio::awaitable<void> Server::receive_loop(std::shared_ptr<Client> client, Receive receive) {
    std::exception_ptr error;
    try {
        for (;;) {
            std::optional<WsMessage> message = co_await client->ws()->receive();
            // A message behind one that closed the client is dropped unread.
            if (!message || client->closed()) break;
            receive(client, std::move(*message));
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The client is closed as going away on every exit, normal or not; the error is then rethrown
    // so run_task records it on the task.
    client->close(CLOSE_GOING_AWAY, "");
    if (error) std::rethrow_exception(error);
}

SerialExecutor& Server::io_executor(std::int64_t session_id) {
    // Each session gets one serial executor, made on first use, so its I/O jobs run one at a time
    // in order; the lookup is a linear search over io_.
    for (auto& [id, executor] : io_) {
        if (id == session_id) return *executor;
    }
    io_.emplace_back(session_id, std::make_unique<SerialExecutor>("zarv-io-" + std::to_string(session_id)));
    return *io_.back().second;
}

}  // namespace zarv::server
