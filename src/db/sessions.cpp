// Session rows: conversion, the numbering insert, reads by id, task and
// state, and the single-row writes.
#include "db/db.hpp"
#include "db/sql.hpp"

#include "text.hpp"

#include <exception>

namespace zarv::db {

namespace fs = std::filesystem;

namespace {

// Converts each row in result order. Any row lacking a sessions column throws from row_to_session.
std::vector<Session> to_sessions(const std::vector<Row>& rows) {
    std::vector<Session> sessions;
    sessions.reserve(rows.size());
    for (const Row& row : rows) sessions.push_back(detail::row_to_session(row));
    return sessions;
}

// Opens one connection per call. The read runs in the block that connection() commits or rolls
// back.
std::vector<Session> read_sessions(const fs::path& project_root, std::string_view sql, const Params& params) {
    std::vector<Row> rows = connection(project_root, [&](Connection& conn) { return conn.query(sql, params); });
    return to_sessions(rows);
}

// The given end time unless it is absent or empty, else now.
std::string end_time(const std::optional<std::string>& ended_at) {
    // An empty string counts as absent here, so callers passing "" get the current time.
    // insert_session_row uses the same rule for started_at.
    return ended_at && !ended_at->empty() ? *ended_at : utc_now();
}

}  // namespace

namespace detail {

// The row must carry every sessions column by name, or get() throws std::out_of_range. id, role,
// status, started_at and submission_failures are read as non-optional and throw
// std::invalid_argument if NULL.
Session row_to_session(const Row& row) {
    Session s;
    s.id = row.integer("id");
    s.role = row.text("role");
    s.task_id = row.opt_integer("task_id");
    s.attempt = row.opt_integer("attempt");
    s.status = session_status_from_text(row.text("status"));
    s.started_at = row.text("started_at");
    s.ended_at = row.opt_text("ended_at");
    s.start_commit = row.opt_text("start_commit");
    s.duration = row.opt_integer("duration");
    s.changes_applied = row.opt_text("changes_applied");
    s.notes = row.opt_text("notes");
    s.feedback = row.opt_text("feedback");
    s.submission_hash = row.opt_text("submission_hash");
    s.submission_failures = row.integer("submission_failures");
    s.cli = row.opt_text("cli");
    s.model = row.opt_text("model");
    s.effort = row.opt_text("effort");
    s.qa_task = row.opt_integer("qa_task");
    s.verdict = row.opt_text("verdict");
    s.conversation = row.opt_text("conversation");
    return s;
}

// INSERT ... SELECT over an aggregate yields exactly one row even when the task has no sessions
// yet, so one row is always inserted. `task_id IS ?` also matches NULL, but the CASE then discards
// the MAX and stores a NULL attempt. Example: stored attempts 1, 2, 4 give attempt 5. task_id is
// bound three times: as the value, for the CASE, and for the WHERE.
std::int64_t insert_session_row(Connection& conn, const std::string& role, std::optional<std::int64_t> task_id,
                                const std::optional<std::string>& start_commit,
                                const std::optional<std::string>& feedback,
                                const std::optional<std::string>& started_at, const SessionOptions& options) {
    // The attempt number is computed by the inserting statement itself, so
    // no other writer can take the same number in between.  It follows the
    // highest stored attempt of the task, not the count of rows.
    conn.execute(
        "INSERT INTO sessions (role, task_id, attempt, status, started_at, start_commit, feedback, cli, model, "
        "effort, qa_task, conversation) "
        "SELECT ?, ?, CASE WHEN ? IS NULL THEN NULL ELSE COALESCE(MAX(attempt), 0) + 1 END, "
        "?, ?, ?, ?, ?, ?, ?, ?, ? FROM sessions WHERE task_id IS ?",
        {role, task_id, task_id, to_text(SessionStatus::ACTIVE), end_time(started_at), start_commit, feedback,
         options.cli, options.model, options.effort, options.qa_task, options.conversation, task_id});
    // Read on the same connection right after the insert, before the caller commits.
    return conn.last_insert_rowid();
}

}  // namespace detail

// Checks the role against the task's assigned agent, inserts with a fresh connection, then rereads
// the row on another connection.
Session insert_session(const fs::path& project_root, const std::string& role, std::optional<std::int64_t> task_id,
                       const std::optional<std::string>& start_commit, const std::optional<std::string>& feedback,
                       const std::optional<std::string>& started_at, const SessionOptions& options) {
    // The role check runs in its own connection before the insert, not in the same transaction.
    if (task_id) {
        Task task = get_task(project_root, *task_id);
        if (role != task.assigned_agent)
            throw ZarvDataError("Role " + text::quoted(role) + " does not match " + task.task_id() + "'s agent " +
                                text::quoted(task.assigned_agent));
    }
    std::int64_t id = 0;
    try {
        id = connection(project_root, [&](Connection& conn) {
            return detail::insert_session_row(conn, role, task_id, start_commit, feedback, started_at, options);
        });
    } catch (const SqliteError& e) {
        // Only constraint failures are wrapped, with the SqliteError nested inside the
        // ZarvDataError. Other SQLite errors propagate unchanged.
        if (!e.is_constraint()) throw;
        std::throw_with_nested(ZarvDataError("Cannot open a " + role + " session: " + e.what()));
    }
    // Rereading returns the row as stored, including the computed attempt and the defaults.
    return get_session(project_root, id);
}

Session get_session(const fs::path& project_root, std::int64_t session_id) {
    std::optional<Row> row = connection(project_root, [&](Connection& conn) {
        return conn.query_one("SELECT * FROM sessions WHERE id = ?", {session_id});
    });
    // An unknown id throws rather than returning an empty result.
    if (!row) throw ZarvDataError("No such session: " + std::to_string(session_id));
    return detail::row_to_session(*row);
}

// Worker attempts of one task, in attempt order.
std::vector<Session> list_sessions_for_task(const fs::path& project_root, std::int64_t task_id) {
    return read_sessions(project_root, "SELECT * FROM sessions WHERE task_id = ? ORDER BY attempt", {task_id});
}

// The highest attempt, or nullopt when the task has no session.
std::optional<Session> latest_session_for_task(const fs::path& project_root, std::int64_t task_id) {
    std::vector<Session> rows = read_sessions(
        project_root, "SELECT * FROM sessions WHERE task_id = ? ORDER BY attempt DESC LIMIT 1", {task_id});
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

// QA rows are found through qa_task, not task_id, and come back in insertion (id) order.
std::vector<Session> qa_rows(const fs::path& project_root, std::int64_t task_id) {
    return read_sessions(project_root, "SELECT * FROM sessions WHERE qa_task = ? ORDER BY id", {task_id});
}

std::vector<Session> active_sessions(const fs::path& project_root) {
    return read_sessions(project_root, "SELECT * FROM sessions WHERE status = ? ORDER BY id",
                         {to_text(SessionStatus::ACTIVE)});
}

// Only worker rows (non-NULL task_id), grouped by task, then ordered by attempt.
std::vector<Session> completed_attempts(const fs::path& project_root) {
    return read_sessions(project_root,
                         "SELECT * FROM sessions WHERE status = ? AND task_id IS NOT NULL ORDER BY task_id, attempt",
                         {to_text(SessionStatus::COMPLETED)});
}

// Compare-and-set done as a read followed by a guarded UPDATE on two connections. It returns false
// if the status differed at the read, or changed before the UPDATE.
bool set_session_status_if(const fs::path& project_root, std::int64_t session_id, SessionStatus expected,
                           SessionStatus target, const std::optional<std::string>& ended_at) {
    Session row = get_session(project_root, session_id);
    if (row.status != expected) return false;
    // Only the first move out of active records when the session ended;
    // later moves keep that stamp.
    Params params;
    // A move back to ACTIVE stamps nothing, so a never-ended row keeps NULL end and duration.
    if (!row.ended_at && target != SessionStatus::ACTIVE) {
        std::string end = end_time(ended_at);
        std::int64_t duration = detail::duration(row.started_at, end);
        params = {to_text(target), end, duration, session_id, to_text(expected)};
    } else {
        // Rebinding the stored ended_at and duration makes the UPDATE leave them unchanged.
        params = {to_text(target), row.ended_at, row.duration, session_id, to_text(expected)};
    }
    return connection(project_root, [&](Connection& conn) {
        return conn.execute("UPDATE sessions SET status = ?, ended_at = ?, duration = ? WHERE id = ? AND status = ?",
                            params) == 1;
    });
}

// Aborts an active attempt and suspends its task. The read and both writes share one BEGIN
// IMMEDIATE transaction, so no other writer can slip in between.
bool end_attempt(const fs::path& project_root, std::int64_t session_id, std::int64_t task_id,
                 const std::optional<std::string>& ended_at) {
    std::string end = end_time(ended_at);
    return detail::immediate(project_root, [&](Connection& conn) {
        std::optional<Row> found = conn.query_one("SELECT * FROM sessions WHERE id = ?", {session_id});
        // A missing session or one no longer active returns false, and the block commits having
        // written nothing.
        if (!found) return false;
        Session row = detail::row_to_session(*found);
        if (row.status != SessionStatus::ACTIVE) return false;
        // An earlier end stamp and duration win over the new end time.
        std::optional<std::string> stamp = row.ended_at ? row.ended_at : std::optional<std::string>(end);
        std::optional<std::int64_t> duration = row.ended_at ? row.duration : detail::duration(row.started_at, end);
        conn.execute("UPDATE sessions SET status = ?, ended_at = ?, duration = ? WHERE id = ? AND status = ?",
                     {to_text(SessionStatus::ABORTED), stamp, duration, session_id, to_text(SessionStatus::ACTIVE)});
        // A task another writer moved meanwhile (a cancel) keeps its state.
        conn.execute("UPDATE tasks SET status = ? WHERE id = ? AND status = ?",
                     {to_text(TaskStatus::SUSPENDED), task_id, to_text(TaskStatus::RUNNING)});
        // True even when the task update matched no row.
        return true;
    });
}

// Completes an active session, throwing if it is not active. The duration is computed from the
// first read, before the guarded UPDATE.
Session complete_session(const fs::path& project_root, std::int64_t session_id, const std::string& changes_applied,
                         const std::optional<std::string>& notes, const std::optional<std::string>& ended_at) {
    Session row = get_session(project_root, session_id);
    if (row.status != SessionStatus::ACTIVE)
        throw ZarvDataError("Session " + row.label() + " is '" + std::string(to_text(row.status)) +
                            "', not 'active'");
    std::string end = end_time(ended_at);
    std::int64_t duration = detail::duration(row.started_at, end);
    connection(project_root, [&](Connection& conn) {
        std::int64_t changed = conn.execute(
            "UPDATE sessions SET status = ?, ended_at = ?, duration = ?, changes_applied = ?, notes = ? "
            "WHERE id = ? AND status = ?",
            {to_text(SessionStatus::COMPLETED), end, duration, changes_applied, notes, session_id,
             to_text(SessionStatus::ACTIVE)});
        // Throwing inside the block makes run_block roll back. A session that left active between
        // the read and the update fails here instead of being overwritten.
        if (changed != 1) throw ZarvDataError("Session " + row.label() + " is no longer 'active'");
    });
    // Rereads so the caller sees the stored end, duration and texts.
    return get_session(project_root, session_id);
}

// Write-once: only the first call on a row with no conversation changes it. Later calls return
// false.
bool set_conversation(const fs::path& project_root, std::int64_t session_id, const std::string& conversation) {
    return connection(project_root, [&](Connection& conn) {
        return conn.execute("UPDATE sessions SET conversation = ? WHERE id = ? AND conversation IS NULL",
                            {conversation, session_id}) == 1;
    });
}

// Overwrites all three fields, with nullopt clearing a field, and only while the session is
// active.
bool set_session_choice(const fs::path& project_root, std::int64_t session_id, const std::optional<std::string>& cli,
                        const std::optional<std::string>& model, const std::optional<std::string>& effort) {
    return connection(project_root, [&](Connection& conn) {
        return conn.execute("UPDATE sessions SET cli = ?, model = ?, effort = ? WHERE id = ? AND status = ?",
                            {cli, model, effort, session_id, to_text(SessionStatus::ACTIVE)}) == 1;
    });
}

// RETURNING gives the incremented value in the same statement. Example: a stored 2 returns 3. A
// missing or inactive session changes no row and yields nullopt.
std::optional<std::int64_t> count_submission_failure(const fs::path& project_root, std::int64_t session_id) {
    std::optional<Row> row = connection(project_root, [&](Connection& conn) {
        return conn.query_one(
            "UPDATE sessions SET submission_failures = submission_failures + 1 WHERE id = ? AND status = ? "
            "RETURNING submission_failures",
            {session_id, to_text(SessionStatus::ACTIVE)});
    });
    if (!row) return std::nullopt;
    return row->at(0).integer();
}

void delete_session(const fs::path& project_root, std::int64_t session_id) {
    // Deleting an id that does not exist is not an error, because the changed-row count is
    // ignored.
    connection(project_root,
               [&](Connection& conn) { conn.execute("DELETE FROM sessions WHERE id = ?", {session_id}); });
}

}  // namespace zarv::db
