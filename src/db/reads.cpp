// Reads over many tasks at once: the latest attempt and the QA rows of every
// open task for the state snapshot and the latest attempt of every task for
// the status table (one statement each, however many tasks there are), and
// the finished tasks, paged by (updated_at, id), with a summary that changes
// whenever the list does.
#include "db/db.hpp"
#include "db/sql.hpp"

namespace zarv::db {

namespace fs = std::filesystem;

namespace {

// Returns entry `i` of FINISHED as an owned string. Callers use entries 0 and 1 as the two
// finished statuses bound to each `status IN (?, ?)` below.
std::string finished_text(std::size_t i) { return std::string(FINISHED[i]); }

// Asks whether any finished task sorts strictly before a key in the (updated_at DESC, id DESC)
// order used by the pages. It binds two statuses, then updated_at twice, then id. Example with key
// (T, 7): a row (T, 5) or any row with updated_at below T counts, but (T, 7) itself does not.
constexpr std::string_view OLDER_EXISTS_SQL =
    "SELECT EXISTS (SELECT 1 FROM tasks WHERE status IN (?, ?) AND (updated_at < ? OR (updated_at = ? AND id < ?)))";

}  // namespace

namespace {

// Task id -> the row of its highest attempt, from rows of worker attempts.
std::unordered_map<std::int64_t, Session> latest_by_task(const fs::path& project_root, const std::string& sql) {
    // All rows are read in one statement, so the map is built from a single snapshot however many
    // tasks match.
    std::vector<Row> rows = connection(project_root, [&](Connection& conn) { return conn.query(sql); });
    std::unordered_map<std::int64_t, Session> latest;
    latest.reserve(rows.size());
    for (const Row& row : rows) {
        Session s = detail::row_to_session(row);
        // A NULL task_id cannot key the map. Both callers' SQL already leave such rows out, so
        // this only unwraps the optional.
        if (!s.task_id) continue;
        std::int64_t key = *s.task_id;
        // If two rows of a task share its highest attempt, the one that comes later in the result
        // overwrites the earlier.
        latest.insert_or_assign(key, std::move(s));
    }
    return latest;
}

}  // namespace

// The tasks join keeps only tasks matching OPEN_SQL, which is prefixed with `t.`. The correlated
// MAX keeps one attempt per task, and a task with no session row gets no key.
std::unordered_map<std::int64_t, Session> latest_sessions_of_open_tasks(const fs::path& project_root) {
    return latest_by_task(project_root,
                          "SELECT s.* FROM sessions s JOIN tasks t ON t.id = s.task_id WHERE t." + detail::OPEN_SQL +
                              " AND s.attempt = (SELECT MAX(attempt) FROM sessions WHERE task_id = s.task_id)");
}

// Same as the open-task read, but over every task that has any session.
std::unordered_map<std::int64_t, Session> latest_sessions(const fs::path& project_root) {
    return latest_by_task(project_root,
                          "SELECT s.* FROM sessions s WHERE s.task_id IS NOT NULL "
                          "AND s.attempt = (SELECT MAX(attempt) FROM sessions WHERE task_id = s.task_id)");
}

// Keyed by `qa_task`, not task_id, and only for open tasks. A task with no QA rows has no key.
std::unordered_map<std::int64_t, std::vector<Session>> qa_rows_of_open_tasks(const fs::path& project_root) {
    std::vector<Row> rows = connection(project_root, [&](Connection& conn) {
        // ORDER BY s.id keeps each task's vector in id order, because push_back appends in row
        // order.
        return conn.query("SELECT s.* FROM sessions s JOIN tasks t ON t.id = s.qa_task WHERE t." + detail::OPEN_SQL +
                          " ORDER BY s.id");
    });
    std::unordered_map<std::int64_t, std::vector<Session>> by_task;
    for (const Row& row : rows) {
        Session s = detail::row_to_session(row);
        if (!s.qa_task) continue;
        std::int64_t key = *s.qa_task;
        by_task[key].push_back(std::move(s));
    }
    return by_task;
}

// Returns one page of finished tasks and whether finished tasks older than that page exist.
std::pair<std::vector<CompletedRow>, bool> completed_tasks(const fs::path& project_root,
                                                           const CompletedQuery& query) {
    // The arguments are checked before the database is touched.
    std::string condition;
    Params condition_params;
    std::int64_t cap = 0;
    // In since mode the call returns finished tasks updated at or after `since`, capped at
    // COMPLETED_CAP rows, and takes no cursor.
    if (query.since) {
        if (query.before || query.limit) throw std::invalid_argument("'since' takes no 'before' or 'limit'");
        condition = "updated_at >= ?";
        condition_params = {*query.since};
        cap = COMPLETED_CAP;
    } else {
        // An absent limit, or a limit of 0 or above COMPLETED_CAP, is refused before any
        // connection is opened.
        if (!query.limit || *query.limit < 1 || *query.limit > COMPLETED_CAP)
            throw std::invalid_argument("'limit' must be 1.." + std::to_string(COMPLETED_CAP));
        cap = *query.limit;
        // "1" is an always-true condition, so `... AND condition` stays valid SQL when there is no
        // cursor.
        condition = "1";
        if (query.before) {
            // Keyset cursor: the rows strictly after `before` in descending order. Passing a
            // page's first row as the next `before` continues into older rows without gaps or
            // repeats, even when updated_at values tie.
            condition = "(updated_at < ? OR (updated_at = ? AND id < ?))";
            condition_params = {query.before->first, query.before->first, query.before->second};
        }
    }

    return connection(project_root, [&](Connection& conn) {
        // The order must match the placeholders: the two statuses, then the condition's values,
        // then the LIMIT.
        Params params{finished_text(0), finished_text(1)};
        params.insert(params.end(), condition_params.begin(), condition_params.end());
        params.emplace_back(cap);
        // The model comes from the task's highest-attempt session and is NULL when the task has
        // none. DESC with LIMIT keeps the newest `cap` rows.
        std::vector<Row> rows = conn.query(
            "SELECT id, name, status, updated_at, complexity, (SELECT model FROM sessions WHERE sessions.task_id = "
            "tasks.id  ORDER BY attempt DESC LIMIT 1) AS model FROM tasks WHERE status IN (?, ?) AND " +
                condition + " ORDER BY updated_at DESC, id DESC LIMIT ?",
            params);

        // Newest first from the database; the page runs oldest first.
        std::vector<CompletedRow> page;
        page.reserve(rows.size());
        // Example: the database returns ids 9, 8, 7, and the page becomes 7, 8, 9.
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            page.push_back(CompletedRow{it->integer("id"), it->text("name"), it->text("status"),
                                        it->text("updated_at"), it->opt_text("complexity"), it->opt_text("model")});
        }

        std::optional<CompletedKey> bound;
        // page.front() is the oldest row shown, so the older check starts from it.
        if (!page.empty()) bound = CompletedKey{page.front().updated_at, page.front().id};
        else if (query.since) bound = CompletedKey{*query.since, 0};  // only rows strictly older than `since`
        else if (query.before) bound = *query.before;
        // With no page row, no `since` and no `before`, the whole table holds no finished task, so
        // the second query is skipped.
        if (!bound) return std::pair{std::move(page), false};

        std::optional<Row> flag = conn.query_one(
            OLDER_EXISTS_SQL, {finished_text(0), finished_text(1), bound->first, bound->first, bound->second});
        // A missing row or a 0 means no older finished task exists.
        bool older = flag && flag->at(0).integer() != 0;
        return std::pair{std::move(page), older};
    });
}

// The summary has the finished count, the latest updated_at, and how many DONE tasks carry a merge
// commit.
CompletedMark completed_mark(const fs::path& project_root) {
    return connection(project_root, [&](Connection& conn) {
        // `status = ? AND merge_commit_hash IS NOT NULL` evaluates to 1 or 0, so SUM counts
        // matches. SUM over no rows is NULL, so COALESCE gives 0, while MAX stays NULL and leaves
        // `last` empty.
        std::optional<Row> row = conn.query_one(
            "SELECT COUNT(*), MAX(updated_at), COALESCE(SUM(status = ? AND merge_commit_hash IS NOT NULL), 0) "
            "FROM tasks WHERE status IN (?, ?)",
            {to_text(TaskStatus::DONE), finished_text(0), finished_text(1)});
        CompletedMark mark;
        // An aggregate without GROUP BY returns one row even on an empty table. This only unwraps
        // the optional.
        if (!row) return mark;
        mark.count = row->at(0).integer();
        mark.last = row->at(1).opt_text();
        mark.merged = row->at(2).integer();
        return mark;
    });
}

}  // namespace zarv::db
