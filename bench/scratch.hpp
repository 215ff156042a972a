// What the benchmarks share: SQLite's result check, a fill of a database in
// one transaction, and scratch projects of a given number of tasks, each made
// once per program and removed at its end.
#pragma once

#include "db/db.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zarv::bench {

inline void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// Fills a project's database in one transaction: `rows` gives the SQL that
// inserts task `i` (from 1 to `tasks`) and its sessions, stamped `now`.
inline void insert_rows(const std::filesystem::path& project, std::int64_t tasks,
                        const std::function<std::string(std::int64_t i, const std::string& now)>& rows) {
    sqlite3* db = nullptr;
    check(sqlite3_open(db::db_path(project).c_str(), &db), db);
    const std::string now = db::utc_now();
    std::string sql = "BEGIN;";
    for (std::int64_t i = 1; i <= tasks; ++i) sql += rows(i, now);
    sql += "COMMIT;";
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

class ScratchProjects {
public:
    // `fill` puts `tasks` tasks into a project whose database is new;
    // `prepare`, when given, runs on the empty folder before the database is
    // made.
    using Fill = std::function<void(const std::filesystem::path& project, std::int64_t tasks)>;
    using Prepare = std::function<void(const std::filesystem::path& project)>;

    explicit ScratchProjects(Fill fill, Prepare prepare = {}) : fill_(std::move(fill)), prepare_(std::move(prepare)) {}
    ~ScratchProjects() {
        std::error_code ec;
        if (!base_.empty()) std::filesystem::remove_all(base_, ec);
    }
    ScratchProjects(const ScratchProjects&) = delete;
    ScratchProjects& operator=(const ScratchProjects&) = delete;

    const std::filesystem::path& with(std::int64_t tasks) {
        auto it = made_.find(tasks);
        if (it != made_.end()) return it->second;
        if (base_.empty()) {
            std::string tmpl = (std::filesystem::temp_directory_path() / "zarv-bench-XXXXXX").string();
            if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
            base_ = tmpl;
        }
        std::filesystem::path project = base_ / ("p" + std::to_string(tasks));
        std::filesystem::create_directories(project);
        if (prepare_) prepare_(project);
        db::init_db(project);
        fill_(project, tasks);
        return made_.emplace(tasks, project).first->second;
    }

private:
    Fill fill_;
    Prepare prepare_;
    std::filesystem::path base_;
    std::map<std::int64_t, std::filesystem::path> made_;
};

}  // namespace zarv::bench
