// Helpers for tests of the database's state moves: a project with tasks and
// sessions put directly into the states a test needs, and a look at what is
// really stored.  Header-only: only the database tests include it.
#pragma once

#include "db/db.hpp"
#include "support/db_fixtures.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zarv::testing::dbflow {

namespace fs = std::filesystem;

// A time long past, written over stamps so that a later stamp (or its
// absence) shows.
inline const std::string OLD_TIME = "2000-01-01T00:00:00+00:00";

// Column positions in a tasks row, as the schema orders them.
constexpr int STATUS = 2;
constexpr int UPDATED_AT = 6;
constexpr int MERGE_COMMIT = 7;
constexpr int WAIT_FOR_APPROVAL = 8;
constexpr int AUTO_APPROVE_ERROR = 9;
constexpr int REQUEST = 12;

// A fresh project with its database under `parent`.
inline fs::path make_project(const fs::path& parent) {
    fs::path project = parent / "proj";
    fs::create_directories(project);
    db::init_db(project);
    return project;
}

inline std::string sql_text(const std::optional<std::string>& value) {
    if (!value) return "NULL";
    std::string out = "'";
    for (char c : *value) {
        if (c == '\'') out += "''";
        else out += c;
    }
    return out + "'";
}

// Runs raw SQL on the project's file (fixtures only; values quoted by
// sql_text).
inline void raw(const fs::path& project, const std::string& sql) {
    dbfix::RawDb(db::db_path(project)).exec(sql);
}

inline dbfix::Cell raw_value(const fs::path& project, const std::string& sql) {
    return dbfix::RawDb(db::db_path(project)).value(sql);
}

// A task put straight into `status` with `updated_at` at OLD_TIME.
inline std::int64_t task_in(const fs::path& project, db::TaskStatus status, const std::string& agent = "w1") {
    std::int64_t id = db::insert_task(project, "card", agent, "body");
    raw(project, "UPDATE tasks SET status = '" + std::string(db::to_text(status)) + "', updated_at = '" + OLD_TIME +
                     "' WHERE id = " + std::to_string(id));
    return id;
}

inline void set_task(const fs::path& project, std::int64_t id, const std::string& column,
                     const std::optional<std::string>& value) {
    raw(project, "UPDATE tasks SET " + column + " = " + sql_text(value) + " WHERE id = " + std::to_string(id));
}

inline void set_session(const fs::path& project, std::int64_t id, const std::string& column,
                        const std::optional<std::string>& value) {
    raw(project, "UPDATE sessions SET " + column + " = " + sql_text(value) + " WHERE id = " + std::to_string(id));
}

// Every column of the task's row, in table order, as stored.
inline std::vector<dbfix::Cell> task_row(const fs::path& project, std::int64_t id) {
    auto rows = dbfix::RawDb(db::db_path(project)).rows("SELECT * FROM tasks WHERE id = " + std::to_string(id));
    return rows.empty() ? std::vector<dbfix::Cell>{} : rows.front();
}

// Every session row, oldest first, every column as stored.
inline dbfix::Rows session_rows(const fs::path& project) {
    return dbfix::RawDb(db::db_path(project)).rows("SELECT * FROM sessions ORDER BY id");
}

// The whole project_state row.
inline dbfix::Rows project_state(const fs::path& project) {
    return dbfix::RawDb(db::db_path(project)).rows("SELECT * FROM project_state");
}

// Opens a worker attempt directly in `status` (for set-up).
inline db::Session attempt(const fs::path& project, std::int64_t task_id, const std::string& agent = "w1",
                           const std::optional<std::string>& feedback = std::nullopt) {
    return db::insert_session(project, agent, task_id, std::string("c0ffee"), feedback);
}

inline db::Session qa_row(const fs::path& project, std::int64_t task_id) {
    db::SessionOptions options;
    options.qa_task = task_id;
    return db::insert_session(project, std::string(db::QA_ROLE), std::nullopt, std::string("c0ffee"), std::nullopt,
                              std::nullopt, options);
}

}  // namespace zarv::testing::dbflow
