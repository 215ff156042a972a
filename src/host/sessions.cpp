// The session table: launching a prepared session under a terminal with a
// retained output history, feeding it input and sizes, reading its history
// and the last sessions, and finishing a session whose process has ended.
#include "host/host.hpp"

#include "orchestrator/ends.hpp"
#include "terminal/program_status.hpp"

#include <algorithm>

namespace zarv::host {

namespace fs = std::filesystem;
using output_buffer::OutputBuffer;

namespace detail {

LastKey last_key(const orchestrator::SpawnSpec& spec) {
    if (spec.qa_task) return "qa:" + std::to_string(*spec.qa_task);
    if (spec.task_id) return *spec.task_id;
    return spec.role;
}

}  // namespace detail

std::int64_t SessionManager::launch(const orchestrator::SpawnSpec& spec, std::optional<int> rows,
                                    std::optional<int> cols) {
    const std::int64_t session_id = spec.session_id;
    const int use_rows = rows.value_or(0) != 0 ? *rows : this->rows;
    const int use_cols = cols.value_or(0) != 0 ? *cols : this->cols;

    // The buffer is registered before the agent starts, so no output is lost
    // and a history asked for at any time from now on finds it.  The output
    // path appends first and only then hands the bytes on; it never takes
    // the host mutex (a close, made under the mutex, waits for it).
    auto buffer = std::make_shared<OutputBuffer>(use_rows, use_cols);
    pty_session::OutputCallback closure = [session_id, buffer, handler = on_output_](std::string_view data) {
        const std::uint64_t offset = buffer->append(data);
        handler(session_id, offset, data);
    };
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        history_[session_id] = buffer;
    }

    std::unique_ptr<pty_session::AgentSession> session;
    try {
        session = system::session_class().spawn(spec, std::move(closure), use_rows, use_cols);
    } catch (const std::exception& error) {
        const std::exception_ptr cause = std::current_exception();
        {
            std::lock_guard<std::recursive_mutex> guard(mutex_);
            history_.erase(session_id);
        }
        // An error of the undo itself replaces the refusal.
        orchestrator::rollback_spawn(root, spec);
        throw HostError("Could not start the agent: " + std::string(error.what()), cause);
    }

    std::lock_guard<std::recursive_mutex> guard(mutex_);
    ptys_.emplace_back(session_id, Terminal(std::move(session)));
    input_locks_[session_id] = std::make_shared<std::mutex>();
    last_[detail::last_key(spec)] = session_id;
    return session_id;
}

std::vector<std::int64_t> SessionManager::live_sessions() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    std::vector<std::int64_t> ids;
    ids.reserve(ptys_.size());
    for (const auto& entry : ptys_) ids.push_back(entry.first);
    return ids;
}

std::shared_ptr<pty_session::AgentSession> SessionManager::pty(std::int64_t session_id) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (const auto& entry : ptys_) {
        if (entry.first == session_id) return entry.second;
    }
    return nullptr;
}

std::shared_ptr<OutputBuffer> SessionManager::buffer(std::int64_t session_id) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto found = history_.find(session_id);
    return found == history_.end() ? nullptr : found->second;
}

std::shared_ptr<std::mutex> SessionManager::input_lock(std::int64_t session_id) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto found = input_locks_.find(session_id);
    return found == input_locks_.end() ? nullptr : found->second;
}

std::optional<double> SessionManager::input_at(std::int64_t session_id) const {
    std::lock_guard<std::mutex> guard(input_at_mutex_);
    auto found = input_at_.find(session_id);
    if (found == input_at_.end()) return std::nullopt;
    return found->second;
}

void SessionManager::write(std::int64_t session_id, std::string_view data) {
    Terminal session = pty(session_id);
    if (!session || !session->is_alive()) return;
    const std::shared_ptr<std::mutex> input = input_lock(session_id);
    if (!input) return;
    std::lock_guard<std::mutex> guard(*input);
    // Bytes the operator's terminal sends on its own reach the agent but are
    // no input of the operator's.
    const bool record = !program_status::is_terminal_report(data);
    try {
        write_locked(*session, data, record);
    } catch (const std::system_error&) {
        // The session ended or was finished while the input was on its way:
        // a finished or dead session takes no input and reports nothing.
        if (!session->is_alive() || !pty(session_id)) return;
        throw;
    }
}

void SessionManager::write_locked(pty_session::AgentSession& pty, std::string_view data, bool record) {
    pty.write(data);
    if (!record) return;
    // Taken after the write returned: a program status read while the write
    // was under way is older than this input.
    const double now = pty_session::monotonic();
    std::lock_guard<std::mutex> guard(input_at_mutex_);
    input_at_[pty.session_id()] = now;
}

void SessionManager::resize(std::int64_t session_id, int rows, int cols) {
    Terminal session = pty(session_id);
    if (!session || !session->is_alive()) return;
    try {
        session->resize(rows, cols);
    } catch (const std::system_error&) {
        if (!session->is_alive() || !pty(session_id)) return;
        throw;
    }
    // A buffer that quit has cleared meanwhile keeps no size.
    if (std::shared_ptr<OutputBuffer> kept = buffer(session_id)) kept->resize(rows, cols);
}

std::optional<output_buffer::History> SessionManager::history(std::int64_t session_id) const {
    // The copy is made outside the host mutex, under the buffer's own lock.
    std::shared_ptr<OutputBuffer> kept = buffer(session_id);
    if (!kept) return std::nullopt;
    return kept->snapshot();
}

std::optional<std::int64_t> SessionManager::last_of(const LastKey& key) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto found = last_.find(key);
    if (found == last_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::int64_t> SessionManager::last_session(std::int64_t task_id) const {
    return last_of(LastKey(task_id));
}

std::optional<std::int64_t> SessionManager::last_session(std::string_view key) const {
    return last_of(LastKey(std::string(key)));
}

std::optional<orchestrator::ApproveResult> SessionManager::last_approval(std::int64_t task_id) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto found = approvals_.find(task_id);
    if (found == approvals_.end()) return std::nullopt;
    return found->second;
}

std::optional<db::SessionStatus> SessionManager::finish(pty_session::AgentSession& pty) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const std::int64_t session_id = pty.session_id();
    pty.reap_group();
    pty.close();  // waits for the reader's last delivery; nothing comes after
    ptys_.erase(std::remove_if(ptys_.begin(), ptys_.end(),
                               [session_id](const auto& entry) { return entry.first == session_id; }),
                ptys_.end());
    stopping_.erase(session_id);
    completed_seen_.erase(session_id);
    return orchestrator::mark_exited(root, session_id);
}

}  // namespace zarv::host
