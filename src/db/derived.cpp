// Facts derived from a task record and its session rows: QA rounds, conflict
// rounds, and why a card awaiting publication waits.  Nothing here writes;
// the reading conditions read only when the record alone does not already
// answer false.
#include "db/db.hpp"

#include "text.hpp"

namespace zarv::db {

namespace fs = std::filesystem;

namespace {

// The record's own part of both waiting conditions: an awaiting card with a
// reason stored (any text, the empty one included).
bool waits_with_reason(const Task& task) {
    return task.status == TaskStatus::AWAITING_PUBLICATION && task.auto_approve_error.has_value();
}

}  // namespace

std::int64_t qa_rounds(const std::vector<Session>& rows) {
    std::int64_t rounds = 0;
    for (const Session& row : rows)
        if (row.verdict) ++rounds;
    return rounds;
}

std::int64_t conflict_rounds(const std::vector<Session>& sessions) {
    std::int64_t rounds = 0;
    for (const Session& s : sessions)
        if (s.feedback && text::starts_with(*s.feedback, CONFLICT_HEAD)) ++rounds;
    return rounds;
}

bool conflict_waits(const fs::path& project_root, const Task& task) {
    if (!waits_with_reason(task)) return false;
    return conflict_rounds(list_sessions_for_task(project_root, task.id)) >= CONFLICT_ROUNDS;
}

bool publish_failed(const fs::path& project_root, const Task& task) {
    if (!waits_with_reason(task)) return false;
    return !conflict_waits(project_root, task);
}

bool is_left(const Task& task, const std::vector<Session>& qa, const std::optional<Session>& worker) {
    if (task.status != TaskStatus::AWAITING_PUBLICATION) return false;
    if (qa.empty()) return false;
    const Session& last = qa.back();
    // Only ids tell which row is newer; times are never compared.
    bool newer = !worker || last.id > worker->id;
    if (!newer) return false;
    return last.verdict != std::optional<std::string>("pass");
}

bool left_to_operator(const fs::path& project_root, const Task& task) {
    if (task.status != TaskStatus::AWAITING_PUBLICATION) return false;
    std::optional<Session> worker = latest_session_for_task(project_root, task.id);
    std::vector<Session> qa = qa_rows(project_root, task.id);
    return is_left(task, qa, worker);
}

}  // namespace zarv::db
