// The task's `request` column: ZUZ's publish and send-back requests, which
// the host's tick takes once, and the note a rejected task's next attempt
// starts with.  Each operation is one guarded statement; false means the
// guard missed and nothing was written.
#include "db/db.hpp"
#include "db/sql.hpp"

namespace zarv::db {

namespace fs = std::filesystem;

namespace {

// Converts a status to an owned string for binding.
std::string text_of(TaskStatus status) { return std::string(to_text(status)); }

// True only when the statement changed exactly one row. 0 means the WHERE guard missed and nothing
// was written.
bool guarded(const fs::path& project_root, std::string_view sql, const Params& params) {
    return connection(project_root, [&](Connection& conn) { return conn.execute(sql, params) == 1; });
}

}  // namespace

// Succeeds only for a task awaiting publication, not waiting for approval, and holding no request.
// A second request while one is pending returns false and keeps the first.
bool leave_request(const fs::path& project_root, std::int64_t task_id, const std::string& request) {
    return guarded(project_root,
                   "UPDATE tasks SET request = ? WHERE id = ? AND status = ? AND wait_for_approval = 0 "
                   "AND request IS NULL",
                   {request, task_id, text_of(TaskStatus::AWAITING_PUBLICATION)});
}

// Clears only when the column still holds this same request, so a request that replaced it
// meanwhile survives.
bool clear_request(const fs::path& project_root, std::int64_t task_id, const std::string& request) {
    return guarded(project_root, "UPDATE tasks SET request = NULL WHERE id = ? AND request = ?", {task_id, request});
}

// Consumes the matching pending request and moves the task to REJECTED. The request column now
// holds the note the next attempt starts with. It clears auto_approve_error and stamps updated_at.
bool send_back(const fs::path& project_root, std::int64_t task_id, const std::string& request,
               const std::string& note) {
    return guarded(project_root,
                   "UPDATE tasks SET status = ?, request = ?, auto_approve_error = NULL, updated_at = ? "
                   "WHERE id = ? AND status = ? AND request = ?",
                   {text_of(TaskStatus::REJECTED), note, utc_now(), task_id,
                    text_of(TaskStatus::AWAITING_PUBLICATION), request});
}

// The same move to REJECTED as send_back, but only while no request is pending. A pending request
// makes it return false.
bool conflict_back(const fs::path& project_root, std::int64_t task_id, const std::string& note) {
    return guarded(project_root,
                   "UPDATE tasks SET status = ?, request = ?, auto_approve_error = NULL, updated_at = ? "
                   "WHERE id = ? AND status = ? AND request IS NULL",
                   {text_of(TaskStatus::REJECTED), note, utc_now(), task_id,
                    text_of(TaskStatus::AWAITING_PUBLICATION)});
}

// For a task already REJECTED, replaces the note and records `reason` in auto_approve_error. It
// does not check the request column.
bool keep_send_back(const fs::path& project_root, std::int64_t task_id, const std::string& note,
                    const std::string& reason) {
    return guarded(project_root, "UPDATE tasks SET request = ?, auto_approve_error = ? WHERE id = ? AND status = ?",
                   {note, reason, task_id, text_of(TaskStatus::REJECTED)});
}

}  // namespace zarv::db
