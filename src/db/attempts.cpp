// The steps of a task's work in which the task row and a session row change
// together: a worker attempt's start, the worker's submission, a QA check's
// start, QA's verdict and the check's end.  Each makes every change it names
// or none; a lost race is std::nullopt or false.
#include "db/db.hpp"
#include "db/sql.hpp"

#include "text.hpp"

#include <exception>

namespace zarv::db {

namespace fs = std::filesystem;

namespace {

// Copies the state's stored text into an owned std::string, the form in which every state enters
// the parameter lists below.
std::string text_of(TaskStatus status) { return std::string(to_text(status)); }
std::string text_of(SessionStatus status) { return std::string(to_text(status)); }

// Must be called inside a catch handler: std::throw_with_nested wraps the SqliteError being
// handled, so callers see ZarvDataError "Cannot open a worker session: UNIQUE constraint failed:
// ..." and can still reach SQLite's error with std::rethrow_if_nested.
[[noreturn]] void refuse_session(std::string_view kind, const SqliteError& error) {
    std::throw_with_nested(ZarvDataError("Cannot open a " + std::string(kind) + " session: " + error.what()));
}

// Joins VERDICTS with ", " in array order, giving "pass, fix, recheck, operator" for the error
// message of record_verdict.
std::string verdict_choices() {
    std::string out;
    for (std::string_view v : VERDICTS) {
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

}  // namespace

std::optional<Session> begin_attempt(const fs::path& project_root, std::int64_t task_id, TaskStatus expected,
                                     const std::optional<std::string>& start_commit,
                                     const AttemptOptions& options) {
    // Checked before the database is opened, so an `expected` such as done throws
    // IllegalTransitionError without touching the file.
    validate_transition(expected, TaskStatus::RUNNING);
    std::optional<std::int64_t> id;
    try {
        id = detail::immediate(project_root, [&](Connection& conn) -> std::optional<std::int64_t> {
            // The status guard makes this a no-op when another process moved the task first.
            // RETURNING hands back the task's agent, which becomes the worker row's role.
            std::optional<Row> row = conn.query_one(
                "UPDATE tasks SET status = ?, request = NULL, auto_approve_error = NULL, updated_at = ? "
                "WHERE id = ? AND status = ? RETURNING assigned_agent",
                {text_of(TaskStatus::RUNNING), utc_now(), task_id, text_of(expected)});
            // Task missing or no longer in `expected`: no session row is inserted and the caller
            // gets std::nullopt.
            if (!row) return std::nullopt;
            SessionOptions session_options;
            session_options.cli = options.cli;
            session_options.model = options.model;
            session_options.effort = options.effort;
            session_options.conversation = options.conversation;
            return detail::insert_session_row(conn, row->text("assigned_agent"), task_id, start_commit,
                                              options.feedback, std::nullopt, session_options);
        });
    } catch (const SqliteError& e) {
        // Only constraint failures, such as a duplicate (task_id, attempt) or a refused CHECK,
        // become ZarvDataError. A busy lock or any other SQLite error passes through unchanged.
        if (!e.is_constraint()) throw;
        refuse_session("worker", e);
    }
    if (!id) return std::nullopt;
    // Re-reads the inserted row so the caller gets it exactly as stored, defaults included.
    return get_session(project_root, *id);
}

std::optional<Session> begin_check(const fs::path& project_root, std::int64_t task_id,
                                   const std::optional<std::string>& start_commit, const Choice& choice) {
    std::optional<std::int64_t> id;
    try {
        id = detail::immediate(project_root, [&](Connection& conn) -> std::optional<std::int64_t> {
            // The source state is fixed here, and awaiting_publication -> checking is in
            // ALLOWED_TRANSITIONS, so no validate_transition call is made. A count other than 1
            // means the task is missing or has moved.
            if (conn.execute("UPDATE tasks SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                             {text_of(TaskStatus::CHECKING), utc_now(), task_id,
                              text_of(TaskStatus::AWAITING_PUBLICATION)}) != 1)
                return std::nullopt;
            SessionOptions session_options;
            session_options.cli = choice.cli;
            session_options.model = choice.model;
            session_options.effort = choice.effort;
            session_options.qa_task = task_id;
            // The QA row carries no task_id, so it has no attempt number either. It is tied to the
            // task through qa_task, which the one_active_qa index keeps to one active check per
            // task.
            return detail::insert_session_row(conn, std::string(QA_ROLE), std::nullopt, start_commit, std::nullopt,
                                              std::nullopt, session_options);
        });
    } catch (const SqliteError& e) {
        if (!e.is_constraint()) throw;
        refuse_session(QA_ROLE, e);
    }
    if (!id) return std::nullopt;
    return get_session(project_root, *id);
}

std::optional<Session> record_verdict(const fs::path& project_root, std::int64_t task_id, const std::string& verdict,
                                      const std::string& findings) {
    bool known = false;
    // Exact, case-sensitive membership test, so "Pass" is refused. The check runs before any
    // database access.
    for (std::string_view v : VERDICTS) known = known || v == verdict;
    if (!known) throw ZarvDataError("Unknown verdict " + text::quoted(verdict) + "; one of " + verdict_choices() + ".");
    // A plain connection rather than an immediate transaction. The final UPDATE re-checks
    // `active`, so a stop that lands between the SELECT and the UPDATE turns this call into
    // std::nullopt.
    std::optional<std::int64_t> id = connection(project_root, [&](Connection& conn) -> std::optional<std::int64_t> {
        std::optional<Row> row =
            conn.query_one("SELECT id, started_at FROM sessions WHERE qa_task = ? AND role = ? AND status = ?",
                           {task_id, QA_ROLE, text_of(SessionStatus::ACTIVE)});
        if (!row) return std::nullopt;
        const std::string ended = utc_now();
        std::int64_t sid = row->integer("id");
        // Duration is measured from the stored start to the same `ended` stamp that is written,
        // e.g. 10:00:00 to 10:01:30 stores 90.
        if (conn.execute("UPDATE sessions SET status = ?, ended_at = ?, duration = ?, verdict = ?, notes = ? "
                         "WHERE id = ? AND status = ?",
                         {text_of(SessionStatus::COMPLETED), ended, detail::duration(row->text("started_at"), ended),
                          verdict, findings, sid, text_of(SessionStatus::ACTIVE)}) != 1)
            return std::nullopt;
        return sid;
    });
    if (!id) return std::nullopt;
    return get_session(project_root, *id);
}

bool end_check(const fs::path& project_root, std::int64_t task_id, TaskStatus status,
               const std::optional<std::string>& request, const std::optional<std::string>& error) {
    // Only awaiting_publication, rejected and cancelled pass this check for a task leaving
    // checking. A std::nullopt request or error is written as NULL, which clears the old value.
    validate_transition(TaskStatus::CHECKING, status);
    return connection(project_root, [&](Connection& conn) {
        return conn.execute("UPDATE tasks SET status = ?, request = ?, auto_approve_error = ?, updated_at = ? "
                            "WHERE id = ? AND status = ?",
                            {text_of(status), request, error, utc_now(), task_id, text_of(TaskStatus::CHECKING)}) ==
               1;
    });
}

bool record_submission(const fs::path& project_root, std::int64_t session_id, const std::string& submission_hash,
                       const std::string& changes_applied, const std::optional<std::string>& notes,
                       const std::optional<std::string>& ended_at) {
    // Read before the connection opens, to get the start time and the task. A missing session
    // throws here, before anything is written.
    const Session session = get_session(project_root, session_id);
    // An empty ended_at counts as absent, just as std::nullopt does, and the current time is used.
    const std::string ended = ended_at && !ended_at->empty() ? *ended_at : utc_now();
    const std::int64_t duration = detail::duration(session.started_at, ended);
    return connection(project_root, [&](Connection& conn) {
        // Connection::query opens a transaction before this UPDATE, so the task UPDATE joins it
        // and the rollback below undoes both.
        bool session_moved =
            conn.execute("UPDATE sessions SET status = ?, ended_at = ?, duration = ?, changes_applied = ?, notes = ?, "
                         "submission_hash = ? WHERE id = ? AND status = ?",
                         {text_of(SessionStatus::COMPLETED), ended, duration, changes_applied, notes, submission_hash,
                          session_id, text_of(SessionStatus::ACTIVE)}) == 1;
        // Short-circuits: the task is only touched after the session really moved.
        bool task_moved =
            session_moved &&
            conn.execute("UPDATE tasks SET status = ?, updated_at = ?, auto_approve_error = NULL "
                         "WHERE id = ? AND status = ?",
                         {text_of(TaskStatus::AWAITING_PUBLICATION), ended, session.task_id,
                          text_of(TaskStatus::RUNNING)}) == 1;
        // Both rows move together or neither does: a stop of the session or
        // a cancel of the task that came first leaves the other untouched.
        if (!session_moved || !task_moved) conn.rollback();
        return session_moved && task_moved;
    });
}

}  // namespace zarv::db
