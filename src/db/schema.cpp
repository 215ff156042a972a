// The database file: its location, creation and seeding, the additive
// upgrade of older files, and configured connections.
#include "db/db.hpp"
#include "db/sql.hpp"

#include <algorithm>
#include <array>

namespace zarv::db {

namespace fs = std::filesystem;

namespace {

// Columns added after the first release, in the order an upgrade adds them.
// Within each table this is the order of the table's definition, so an
// upgraded table ends with the same columns in the same order as a new one.
struct LaterColumn {
    std::string_view table;
    std::string_view definition;
};
constexpr std::array<LaterColumn, 14> LATER_COLUMNS{{
    {"tasks", "wait_for_approval INTEGER NOT NULL DEFAULT 0"},
    {"tasks", "auto_approve_error TEXT"},
    {"sessions", "submission_hash TEXT"},
    {"sessions", "submission_failures INTEGER NOT NULL DEFAULT 0"},
    {"tasks", "complexity TEXT"},
    {"sessions", "cli TEXT"},
    {"sessions", "model TEXT"},
    {"sessions", "effort TEXT"},
    {"tasks", "plan_refs TEXT"},
    {"tasks", "request TEXT"},
    {"tasks", "depends_on TEXT"},
    {"sessions", "qa_task INTEGER REFERENCES tasks(id) ON DELETE CASCADE"},
    {"sessions", "verdict TEXT"},
    {"sessions", "conversation TEXT"},
}};

std::vector<std::string> column_names(Connection& conn, std::string_view table) {
    // Only the two fixed tables are ever read; the name is not outside input.
    std::vector<std::string> names;
    for (const Row& row : conn.query("PRAGMA table_info(" + std::string(table) + ")"))
        names.push_back(row.text("name"));
    return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

// Runs `block` and commits; rolls back and rethrows when it fails.
template <class F>
void committed(Connection& conn, F&& block) {
    try {
        block();
        conn.commit();
    } catch (...) {
        conn.rollback_quietly();
        throw;
    }
}

}  // namespace

fs::path db_path(const fs::path& project_root) {
    return project_root / std::string(DB_DIRNAME) / std::string(DB_FILENAME);
}

namespace detail {

bool MigratedPaths::contains(const fs::path& path) const {
    std::lock_guard lock(mutex_);
    return paths_.count(path) != 0;
}

void MigratedPaths::add(const fs::path& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
}

MigratedPaths& migrated() {
    static MigratedPaths paths;
    return paths;
}

void ensure_project_state(Connection& conn) {
    std::vector<std::string> names;
    for (const Row& row : conn.query("SELECT name FROM sqlite_master")) {
        const Value& v = row.at(0);
        if (v.is_text()) names.push_back(v.text());
    }
    bool complete = contains(names, "project_state") && contains(names, "one_active_apm") &&
                    contains(names, "one_active_qa") && contains(names, "one_active_review");
    if (complete && conn.query_one("SELECT 1 FROM project_state WHERE id = 1")) return;
    committed(conn, [&] {
        conn.execute(PROJECT_STATE_DDL);
        conn.execute("INSERT OR IGNORE INTO project_state (id) VALUES (1)");
        conn.execute(ONE_ACTIVE_APM_DDL);
        conn.execute(ONE_ACTIVE_QA_DDL);
        conn.execute(ONE_ACTIVE_REVIEW_DDL);
    });
}

void migrate(Connection& conn, const fs::path& path) {
    if (migrated().contains(path)) return;
    std::vector<std::string> task_columns = column_names(conn, "tasks");
    if (task_columns.empty()) return;  // a new file: init_db builds it whole
    std::vector<std::string> session_columns = column_names(conn, "sessions");
    for (const LaterColumn& col : LATER_COLUMNS) {
        const auto& present = col.table == "tasks" ? task_columns : session_columns;
        std::string_view name = col.definition.substr(0, col.definition.find(' '));
        if (present.empty() || contains(present, name)) continue;
        try {
            committed(conn, [&] {
                conn.execute("ALTER TABLE " + std::string(col.table) + " ADD COLUMN " + std::string(col.definition));
            });
        } catch (const SqliteError& e) {
            // Another connection added it since the column list was read.
            if (std::string_view(e.what()).find("duplicate column") == std::string_view::npos) throw;
        }
    }
    if (!session_columns.empty()) ensure_project_state(conn);
    migrated().add(path);
}

}  // namespace detail

fs::path init_db(const fs::path& project_root, std::int64_t start_after, std::int64_t reports_after) {
    fs::path path = db_path(project_root);
    fs::create_directories(path.parent_path());
    bool created = !fs::exists(path);
    Connection conn = Connection::open(path);

    // A file from the first layout cannot be upgraded: refuse it before
    // anything is written, so the operator keeps it as it was.
    std::vector<std::string> session_columns = column_names(conn, "sessions");
    if (!session_columns.empty() && !contains(session_columns, "role"))
        throw LegacyDatabaseError("Legacy v0.1 database at " + path.string() +
                                  "; re-bootstrap the project (remove .zarv/ and run 'zarv start').");

    detail::migrate(conn, resolved(path));

    committed(conn, [&] {
        conn.execute("PRAGMA foreign_keys = ON");
        conn.execute(TASKS_DDL);
        conn.execute(SESSIONS_DDL);
        conn.execute(ONE_ACTIVE_ZUZ_DDL);
        conn.execute(ONE_ACTIVE_APM_DDL);
        conn.execute(ONE_ACTIVE_QA_DDL);
        conn.execute(ONE_ACTIVE_REVIEW_DDL);
        conn.execute(PROJECT_STATE_DDL);
        conn.execute("INSERT OR IGNORE INTO project_state (id) VALUES (1)");
        bool new_counter =
            !conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'report_numbers'");
        conn.execute(REPORT_NUMBERS_DDL);
        const std::array<std::pair<const char*, std::int64_t>, 2> seeds{{
            {"tasks", created ? start_after : 0},
            {"report_numbers", new_counter ? reports_after : 0},
        }};
        for (const auto& [table, number] : seeds) {
            if (number > 0)
                conn.execute("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", {table, number});
        }
    });
    return path;
}

Connection connect(const fs::path& project_root) {
    fs::path path = db_path(project_root);
    fs::path folder = path.parent_path();
    if (!fs::is_directory(folder))
        throw ZarvDataError("Not an zarv project (missing " + folder.string() + "): " + project_root.string());
    Connection conn = Connection::open(path);
    conn.execute("PRAGMA foreign_keys = ON");
    detail::migrate(conn, resolved(path));
    return conn;
}

}  // namespace zarv::db
