// Notice typing: the queued items for ZUZ or APM typed into the agent's own
// terminal as one line, once its turn has ended after the last input it got,
// and never while somebody else is typing into it.
#include "host/host.hpp"

#include "adapters/registry.hpp"
#include "terminal/program_status.hpp"
#include "text.hpp"
#include "host/zuz_notices.hpp"

#include <limits>

namespace zarv::host {

std::vector<std::string> SessionManager::type_to(std::string_view role) {
    std::vector<std::string>& queue = items(role);
    const std::string name = text::upper(role);

    std::optional<std::int64_t> session_id;
    Terminal session;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        session_id = last_of(std::string(role));
        if (session_id) session = pty(*session_id);
    }

    // No session, a dead one, or items waiting while the switch is off: the
    // items are dropped, so they never come late.
    if (!session || !session->is_alive() || (!queue.empty() && !notify_zuz())) {
        queue.clear();
        return {};
    }

    std::vector<std::string> lines;
    if (!session->status() && no_status_logged_.count(*session_id) == 0 &&
        clock() - session->started_at() >= NO_STATUS_AFTER && notify_zuz()) {
        no_status_logged_.insert(*session_id);
        lines.push_back(name + ": no program status from its CLI \u2014 zarv cannot tell it what waits");
    }
    if (queue.empty()) return lines;

    // Only tried: the operator's typing is never interleaved, and the tick
    // never waits for it.
    const std::shared_ptr<std::mutex> lock = input_lock(*session_id);
    if (!lock) return lines;
    std::unique_lock<std::mutex> held(*lock, std::try_to_lock);
    if (!held.owns_lock()) return lines;

    try {
        const std::optional<pty_session::ProgramStatus> status = session->status();
        const double last_input = input_at(*session_id).value_or(-std::numeric_limits<double>::infinity());
        if (!status || !program_status::is_turn_ended(status->first) || !(status->second > last_input)) {
            return lines;
        }
        std::string bytes = zuz_notices::line(queue);
        std::optional<db::Session> row;
        try {
            row = db::get_session(root, *session_id);
        } catch (const db::ZarvDataError&) {
            // A session whose row no longer exists counts as no session:
            // keeping its items would fail every later tick the same way.
            queue.clear();
            return lines;
        }
        const std::string cli = row->cli && !row->cli->empty() ? *row->cli : std::string(db::LEGACY_CLI);
        if (const adapters::Adapter* adapter = adapters::ADAPTERS.find(cli)) bytes = adapter->typed_line(bytes);
        // Cleared before the write: an item is never typed twice.
        queue.clear();
        write_locked(*session, bytes);
    } catch (const std::exception& error) {
        if (!is_step_error(error)) throw;
        lines.push_back(name + " exited before the line was typed");
    }
    return lines;
}

}  // namespace zarv::host
