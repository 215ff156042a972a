// Keeping every client up to date unasked: the state broadcast after each
// lifecycle operation, the ticker with its stall checks and host ticks, and
// the notices made of the tick's lines.
#include "server/protocol.hpp"

#include "json_text.hpp"
#include "orchestrator/publish.hpp"

namespace zarv::server {

std::string Server::snapshot_text(Host& host) {
    Json noticed;
    const std::string state = host.state_text(noticed);
    try {
        host.observe(noticed);
    } catch (...) {
        // The notices never cost the clients their state.
        detail::log_error("ZUZ notices failed:", std::current_exception());
    }
    // What json_text::dump writes of {"type": "state", "state": <snapshot>}.
    std::string message;
    message.reserve(state.size() + 32);
    message += "{\"type\": \"state\", \"state\": ";
    message += state;
    message += '}';
    return message;
}

void Server::finished(const std::shared_ptr<Future>& future, std::optional<Json> result, std::exception_ptr error,
                      std::optional<std::string> snapshot) {
    if (snapshot && *snapshot != state_text_) {
        state_text_ = std::move(*snapshot);
        auto copy = clients;
        for (const auto& client : copy) client->send_text(state_text_, true);
    }
    // Queued before the future settles: the state reaches every client
    // before a reply or notice that follows from it.
    settle(future, std::move(result), error);
}

void Server::broadcast(const Json& message) {
    std::string text = json_text::dump(message);
    auto copy = clients;
    for (const auto& client : copy) client->send_text(text, false);
}

Json Server::tick(Host& host) {
    std::vector<std::string> lines = host.tick();
    Json notices = Json::array();
    for (const std::string& line : lines) {
        notices.push_back(detail::notice(line, [&host](std::int64_t task) -> std::optional<std::string> {
            std::optional<orchestrator::ApproveResult> approval = host.last_approval(task);
            if (!approval) return std::nullopt;
            return orchestrator::format_completion_summary(*approval);
        }));
    }
    Json live = Json::array();
    for (std::int64_t id : host.live_sessions()) live.push_back(id);
    Json out = Json::object();
    out["notices"] = std::move(notices);
    out["live"] = std::move(live);
    return out;
}

asio::awaitable<void> Server::ticker() {
    std::weak_ptr<Server*> self = self_;
    if (!ticker_wake_) ticker_wake_ = std::make_unique<Event>(loop->context());
    while (!closing) {
        co_await ticker_wake_->wait_for(TICK_SECONDS);
        double now = monotonic();
        auto copy = clients;
        for (const auto& client : copy) {
            if (client->stalled(now)) client->close(CLOSE_SLOW, "slow consumer: no consumption progress");
        }
        if (!tick_pending_ && !closing) {
            tick_pending_ = true;
            std::shared_ptr<Future> future = worker->submit([host = manager] { return tick(*host); });
            future->add_done_callback([self](const std::shared_ptr<Future>& done) {
                auto server = self.lock();
                if (server && *server) (*server)->tick_done(done);
            });
        }
    }
}

void Server::tick_done(const std::shared_ptr<Future>& future) {
    tick_pending_ = false;
    if (future->cancelled()) return;
    if (std::exception_ptr error = future->exception()) {
        if (!closing) detail::log("tick failed: " + detail::error_repr(error));
        return;
    }
    const Json& result = future->result();
    for (const Json& notice : result["notices"]) broadcast(notice);
    std::set<std::int64_t> live;
    for (const Json& id : result["live"]) live.insert(id.get<std::int64_t>());
    prune_io(live);
}

}  // namespace zarv::server
