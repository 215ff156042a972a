// Stop, reject, the end of a session's process, the actions a task's state
// allows, and the status table.  None of these starts, signals or kills a
// process or touches a worktree: they only write (or read) task and session
// states, and the database's guarded moves decide every race.
#include "orchestrator/ends.hpp"

#include "orchestrator/internal.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace zarv::orchestrator {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;

namespace {

bool ends_aborted(const db::Session& row) {
    if (row.role == db::QA_ROLE) return true;
    return std::find(db::REVIEW_ROLES.begin(), db::REVIEW_ROLES.end(), row.role) != db::REVIEW_ROLES.end();
}

std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

}  // namespace

namespace detail {

bool end_attempt(const fs::path& root, std::int64_t session_id, std::int64_t task_id) {
    return db::end_attempt(root, session_id, task_id);
}

}  // namespace detail

db::Session stop(const fs::path& project_root, std::int64_t task_id) {
    const fs::path root = project_root;
    const db::Task task = detail::get_task(root, task_id);

    if (task.status == TaskStatus::CHECKING) {
        // The task stays checking: finish_qa settles QA's end on the host's
        // tick, once the process is gone.
        const std::optional<db::Session> qa = detail::active_qa(root, task.id);
        if (!qa || !db::set_session_status_if(root, qa->id, SessionStatus::ACTIVE, SessionStatus::ABORTED))
            throw OrchestratorError(task.task_id() + "'s QA is not running; nothing to stop.");
        return db::get_session(root, qa->id);
    }

    const std::string refusal = task.task_id() + " is not running; nothing to stop.";
    if (task.status != TaskStatus::RUNNING) throw OrchestratorError(refusal);
    const std::optional<db::Session> latest = db::latest_session_for_task(root, task.id);
    // A lost race (the attempt submitted or ended meanwhile) reads as "not
    // running" too.
    if (!latest || !detail::end_attempt(root, latest->id, task.id)) throw OrchestratorError(refusal);
    return db::get_session(root, latest->id);
}

RejectResult reject(const fs::path& project_root, std::int64_t task_id) {
    const fs::path root = project_root;
    const db::Task task = detail::get_task(root, task_id);
    if (task.status != TaskStatus::AWAITING_PUBLICATION)
        throw OrchestratorError(task.task_id() + " is '" + std::string(db::to_text(task.status)) +
                                "'; only 'awaiting_publication' tasks can be rejected.");
    if (!db::reject_task(root, task.id))
        throw OrchestratorError(task.task_id() + " changed state concurrently; nothing was done.");
    return RejectResult{task.task_id(), task.name};
}

std::optional<SessionStatus> mark_exited(const fs::path& project_root, std::int64_t session_id) {
    const fs::path root = project_root;
    // Session states only move forward, so a pass that lost its guarded move
    // to another writer is repeated at most a few times.
    for (;;) {
        const db::Session row = db::get_session(root, session_id);
        SessionStatus target;
        switch (row.status) {
        case SessionStatus::COMPLETED:
            target = SessionStatus::CLOSED;
            break;
        case SessionStatus::ACTIVE:
            target = row.task_id || ends_aborted(row) ? SessionStatus::ABORTED : SessionStatus::CLOSED;
            break;
        default:
            return std::nullopt;
        }
        const bool moved = row.status == SessionStatus::ACTIVE && row.task_id
                               ? detail::end_attempt(root, row.id, *row.task_id)
                               : db::set_session_status_if(root, row.id, row.status, target);
        if (moved) return target;
    }
}

std::vector<std::string> valid_actions(const db::Task& task) {
    std::vector<std::string> actions;
    for (const auto& [action, states] : ACTION_STATES) {
        if (std::find(states.begin(), states.end(), task.status) != states.end()) actions.push_back(action);
    }
    return actions;
}

std::vector<StatusRow> status(const fs::path& project_root) {
    const fs::path root = project_root;
    // Two reads however many tasks there are (a project lives to thousands):
    // every task, then every task's latest attempt.
    std::vector<db::Task> tasks = db::list_tasks(root);
    std::unordered_map<std::int64_t, db::Session> latest = db::latest_sessions(root);
    std::vector<StatusRow> rows;
    rows.reserve(tasks.size());
    for (db::Task& task : tasks) {
        std::optional<db::Session> attempt;
        if (auto found = latest.find(task.id); found != latest.end()) attempt = std::move(found->second);
        rows.push_back(StatusRow{std::move(task), std::move(attempt)});
    }
    return rows;
}

std::string format_status_table(const std::vector<StatusRow>& rows) {
    if (rows.empty()) return "No tasks yet. Ask ZUZ to create one.";
    std::size_t status_width = 0;
    for (const StatusRow& row : rows) status_width = std::max(status_width, db::to_text(row.task.status).size());

    std::string table;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const StatusRow& row = rows[i];
        const std::string attempt =
            row.latest && row.latest->attempt ? "#" + internal::num(*row.latest->attempt) : std::string("--");
        const std::string session = row.latest ? std::string(db::to_text(row.latest->status)) : std::string("-");
        if (i) table += '\n';
        table += row.task.task_id() + "  " + padded(attempt, 3) + "  " + padded(db::to_text(row.task.status), status_width) +
                 "  " + padded(session, 9) + "  " + row.task.name;
        if (row.task.held()) table += "  [wait for approval]";
    }
    return table;
}

}  // namespace zarv::orchestrator
