// Raw SQLite access for database tests: build fixture files (older and
// legacy layouts) and look at what is really stored, independently of the
// database module's own connection code.  Header-only, so that only test
// binaries that link SQLite use it.
#pragma once

#include "db/db.hpp"
#include "support/testenv.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarv::testing::dbfix {

namespace fs = std::filesystem;

using Cell = std::optional<std::string>;  // NULL or the value's text
using Rows = std::vector<std::vector<Cell>>;

class RawDb {
public:
    explicit RawDb(const fs::path& file) {
        if (sqlite3_open_v2(file.string().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            std::string msg = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + file.string() + ": " + msg);
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Runs one or more statements.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error("SQL failed: " + msg + " in: " + sql);
        }
    }

    // Every row of one statement, each value as its text (NULL as nullopt).
    Rows rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQL failed: ") + sqlite3_errmsg(db_) + " in: " + sql);
        Rows out;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<Cell> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                    row.emplace_back(std::nullopt);
                } else {
                    const unsigned char* p = sqlite3_column_text(stmt, c);
                    row.emplace_back(std::string(reinterpret_cast<const char*>(p),
                                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
                }
            }
            out.push_back(std::move(row));
        }
        std::string msg = sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error("SQL failed: " + msg + " in: " + sql);
        return out;
    }

    // The first column of the first row; nullopt for NULL or no row.
    Cell value(const std::string& sql) {
        Rows r = rows(sql);
        if (r.empty() || r.front().empty()) return std::nullopt;
        return r.front().front();
    }

    std::vector<std::string> columns(const std::string& table) {
        std::vector<std::string> names;
        for (const auto& row : rows("PRAGMA table_info(" + table + ")")) names.push_back(*row.at(1));
        return names;
    }

    std::vector<std::string> schema_names() {
        std::vector<std::string> names;
        for (const auto& row : rows("SELECT name FROM sqlite_master ORDER BY name")) names.push_back(*row.at(0));
        return names;
    }

private:
    sqlite3* db_ = nullptr;
};

// A test with a fresh project database: `proj_` is root()/proj, set up by
// db::init_db.  raw() runs SQL on its file and stored() reads one value,
// both past the database module's own connection code.
class ProjectDbTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        proj_ = root() / "proj";
        db::init_db(proj_);
    }
    void raw(const std::string& sql) {
        RawDb r(db::db_path(proj_));
        r.exec(sql);
    }
    Cell stored(const std::string& sql) {
        RawDb r(db::db_path(proj_));
        return r.value(sql);
    }
    fs::path proj_;
};

// The first layout that had roles: no later columns, no project state, no
// one-live-session indexes, no report counter.
inline const char* const OLDER_SCHEMA_SQL =
    "CREATE TABLE tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, status TEXT NOT NULL, "
    "assigned_agent TEXT NOT NULL, body TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "merge_commit_hash TEXT);"
    "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, role TEXT NOT NULL, "
    "task_id INTEGER REFERENCES tasks(id) ON DELETE CASCADE, attempt INTEGER, status TEXT NOT NULL, "
    "started_at TEXT NOT NULL, ended_at TEXT, start_commit TEXT, duration INTEGER, changes_applied TEXT, "
    "notes TEXT, feedback TEXT, UNIQUE (task_id, attempt), CHECK ((task_id IS NULL) = (attempt IS NULL)), "
    "CHECK (task_id IS NULL OR start_commit IS NOT NULL));";

// The very first layout: sessions without roles.
inline const char* const LEGACY_SCHEMA_SQL =
    "CREATE TABLE tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, status TEXT NOT NULL, "
    "body TEXT NOT NULL);"
    "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER, agent TEXT, "
    "status TEXT NOT NULL);"
    "INSERT INTO tasks (name, status, body) VALUES ('old card', 'pending', 'text');"
    "INSERT INTO sessions (task_id, agent, status) VALUES (1, 'w1', 'active');";

// The columns of a current file, in order.
inline const std::vector<std::string> TASK_COLUMNS{
    "id",         "name",       "status",          "assigned_agent", "body",       "created_at", "updated_at",
    "merge_commit_hash", "wait_for_approval", "auto_approve_error", "complexity", "plan_refs", "request",
    "depends_on"};
inline const std::vector<std::string> SESSION_COLUMNS{
    "id",       "role",        "task_id",         "attempt",       "status",   "started_at",
    "ended_at", "start_commit", "duration",       "changes_applied", "notes",  "feedback",
    "submission_hash", "submission_failures", "cli", "model",      "effort",   "qa_task",
    "verdict",  "conversation"};

}  // namespace zarv::testing::dbfix
