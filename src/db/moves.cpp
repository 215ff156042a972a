// Task status moves outside a worker attempt, a QA check and a request: the
// moves used for stop, exit, start-up repair, rollback, reject and cancel,
// the record of a publication, and the plain writes of the wait-for-approval
// box, the reason a card waits and the merge commit.
#include "db/db.hpp"
#include "db/sql.hpp"

namespace zarv::db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MOVE_IF_SQL = "UPDATE tasks SET status = ?, updated_at = ? WHERE id = ? AND status = ?";

std::string text_of(TaskStatus status) { return std::string(to_text(status)); }

bool finished(TaskStatus status) { return status == TaskStatus::DONE || status == TaskStatus::CANCELLED; }

// One guarded move in its own connection: true when exactly one row changed.
bool move_if(const fs::path& project_root, std::int64_t task_id, TaskStatus expected, TaskStatus target) {
    return connection(project_root, [&](Connection& conn) {
        return conn.execute(MOVE_IF_SQL, {text_of(target), utc_now(), task_id, text_of(expected)}) == 1;
    });
}

}  // namespace

Task update_task_status(const fs::path& project_root, std::int64_t task_id, TaskStatus status) {
    // The state test is made on a read in a connection of its own, so the
    // write repeats the state it read: a cancel (or any other move) that
    // lands in between makes it miss, and the move is then judged again
    // against the newer state instead of overwriting it.
    Task task = get_task(project_root, task_id);
    for (;;) {
        validate_transition(task.status, status);
        if (move_if(project_root, task_id, task.status, status)) break;
        task = get_task(project_root, task_id);
    }
    return get_task(project_root, task_id);
}

bool update_task_status_if(const fs::path& project_root, std::int64_t task_id, TaskStatus expected,
                           TaskStatus target) {
    validate_transition(expected, target);
    return move_if(project_root, task_id, expected, target);
}

Task force_task_status(const fs::path& project_root, std::int64_t task_id, TaskStatus status) {
    get_task(project_root, task_id);
    connection(project_root, [&](Connection& conn) {
        conn.execute("UPDATE tasks SET status = ?, updated_at = ? WHERE id = ?", {text_of(status), utc_now(), task_id});
    });
    return get_task(project_root, task_id);
}

bool revert_status(const fs::path& project_root, std::int64_t task_id, TaskStatus expected, TaskStatus target) {
    return move_if(project_root, task_id, expected, target);
}

Task set_wait_for_approval(const fs::path& project_root, std::int64_t task_id, bool on) {
    // Guarded on the state read, for the same reason as update_task_status:
    // a task that finished after the read must not be stamped or changed.
    Task task = get_task(project_root, task_id);
    for (;;) {
        if (finished(task.status))
            throw IllegalTransitionError(task.task_id() + " is '" + text_of(task.status) +
                                         "'; its wait-for-approval box cannot change.");
        bool written = connection(project_root, [&](Connection& conn) {
            return conn.execute("UPDATE tasks SET wait_for_approval = ?, updated_at = ? WHERE id = ? AND status = ?",
                                {on ? 1 : 0, utc_now(), task_id, text_of(task.status)}) == 1;
        });
        if (written) break;
        task = get_task(project_root, task_id);
    }
    return get_task(project_root, task_id);
}

void set_auto_approve_error(const fs::path& project_root, std::int64_t task_id,
                            const std::optional<std::string>& error) {
    connection(project_root, [&](Connection& conn) {
        conn.execute("UPDATE tasks SET auto_approve_error = ? WHERE id = ? AND status = ?",
                     {error, task_id, text_of(TaskStatus::AWAITING_PUBLICATION)});
    });
}

Task set_merge_commit(const fs::path& project_root, std::int64_t task_id, const std::string& commit_hash) {
    get_task(project_root, task_id);
    connection(project_root, [&](Connection& conn) {
        conn.execute("UPDATE tasks SET merge_commit_hash = ?, updated_at = ? WHERE id = ?",
                     {commit_hash, utc_now(), task_id});
    });
    return get_task(project_root, task_id);
}

bool record_publication(const fs::path& project_root, std::int64_t task_id, const std::string& commit_hash) {
    return connection(project_root, [&](Connection& conn) {
        return conn.execute("UPDATE tasks SET status = ?, merge_commit_hash = ?, updated_at = ? "
                            "WHERE id = ? AND status IN (?, ?) AND merge_commit_hash IS NULL",
                            {text_of(TaskStatus::DONE), commit_hash, utc_now(), task_id,
                             text_of(TaskStatus::AWAITING_PUBLICATION), text_of(TaskStatus::DONE)}) == 1;
    });
}

bool reject_task(const fs::path& project_root, std::int64_t task_id) {
    return connection(project_root, [&](Connection& conn) {
        return conn.execute("UPDATE tasks SET status = ?, request = NULL, updated_at = ? WHERE id = ? AND status = ?",
                            {text_of(TaskStatus::REJECTED), utc_now(), task_id,
                             text_of(TaskStatus::AWAITING_PUBLICATION)}) == 1;
    });
}

bool end_task(const fs::path& project_root, std::int64_t task_id, TaskStatus expected) {
    validate_transition(expected, TaskStatus::CANCELLED);
    return detail::immediate(project_root, [&](Connection& conn) {
        // One stamp, taken under the write lock, for the task and every
        // session it ends.
        const std::string stamp = utc_now();
        if (conn.execute(MOVE_IF_SQL, {text_of(TaskStatus::CANCELLED), stamp, task_id, text_of(expected)}) != 1)
            return false;
        std::vector<Row> live = conn.query(
            "SELECT id, started_at FROM sessions WHERE (task_id = ? OR qa_task = ?) AND status = ?",
            {task_id, task_id, std::string(to_text(SessionStatus::ACTIVE))});
        for (const Row& row : live) {
            conn.execute("UPDATE sessions SET status = ?, ended_at = ?, duration = ? WHERE id = ?",
                         {std::string(to_text(SessionStatus::ABORTED)), stamp,
                          detail::duration(row.text("started_at"), stamp), row.integer("id")});
        }
        return true;
    });
}

}  // namespace zarv::db
