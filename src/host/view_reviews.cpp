// The review launcher: starts the reviewer of every review row that ZUZ or
// APM asked for through its tool and that has no terminal yet, and tells the
// caller when one cannot start.
#include "host/host.hpp"

#include "text.hpp"
#include "host/zuz_notices.hpp"

namespace zarv::host {

std::vector<std::string> SessionManager::launch_reviews() {
    std::set<std::int64_t> live;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        for (const auto& entry : ptys_) live.insert(entry.first);
    }
    std::vector<std::string> lines;
    for (const db::Session& row : db::active_sessions(root)) {
        bool review = false;
        for (std::string_view role : db::REVIEW_ROLES) review = review || row.role == role;
        if (!review || live.count(row.id) != 0) continue;
        const std::string caller = db::caller_of(row.role);
        const std::string name = text::upper(caller);
        try {
            launch(step(orchestrator::prepare_review, row.id));
        } catch (const std::exception& error) {
            if (!is_step_error(error)) throw;
            const std::string message = error.what();
            review_unavailable[caller] = message;
            // Queued whatever the switch says: the typing drops it when the
            // switch is off or the caller is gone.
            items(caller).push_back(zuz_notices::not_started(message));
            lines.push_back("Review for " + name + " failed to start \u2014 " + message);
            continue;
        }
        review_unavailable[caller] = std::nullopt;
        lines.push_back("Review for " + name + " started");
    }
    return lines;
}

}  // namespace zarv::host
