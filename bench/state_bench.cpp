// The state snapshot against its floor: a plain program that opens the
// database and runs the same five queries, copying every column.  Projects
// of 100, 1,000 and 10,000 open tasks (running and rejected, so that no wait
// reason reads rows), each with two worker attempts and one QA row.
#include "db/db.hpp"
#include "host/host.hpp"
#include "json_text.hpp"
#include "host/state.hpp"
#include "scratch.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zarv;
using zarv::bench::check;

void fill(const fs::path& project, std::int64_t tasks) {
    bench::insert_rows(project, tasks, [](std::int64_t i, const std::string& now) {
        const std::string id = std::to_string(i);
        const char* state = i % 2 == 0 ? "running" : "rejected";
        std::string sql = "INSERT INTO tasks (id, name, status, assigned_agent, body, created_at, updated_at, complexity, "
               "plan_refs, depends_on) VALUES (" + id + ", 'card " + id + "', '" + state +
               "', 'w1', 'the card''s text', '" + now + "', '" + now + "', 'medium', '[\"docs/PLANS/p.md\"]', " +
               (i > 1 ? "'[" + std::to_string(i - 1) + "]'" : std::string("NULL")) + ");";
        for (int a = 1; a <= 2; ++a) {
            sql += "INSERT INTO sessions (role, task_id, attempt, status, started_at, start_commit, feedback, "
                   "cli, model, effort) VALUES ('w1', " + id + ", " + std::to_string(a) + ", '" +
                   (a == 1 ? "closed" : "active") + "', '" + now + "', 'c0ffee', 'the note', 'claude', 'opus', "
                   "'high');";
        }
        sql += "INSERT INTO sessions (role, status, started_at, qa_task, verdict, notes) VALUES ('qa', "
               "'completed', '" + now + "', " + id + ", 'fix', 'findings');";
        return sql;
    });
}

bench::ScratchProjects& projects() {
    static bench::ScratchProjects p(fill);
    return p;
}

// One cell as copied by the floor program.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string>;

std::size_t copy_rows(sqlite3* db, const char* sql, std::vector<std::vector<Cell>>& out) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const int n = sqlite3_column_count(stmt);
        std::vector<Cell> row;
        row.reserve(n);
        for (int c = 0; c < n; ++c) {
            switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
            case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, c)); break;
            case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
            default:
                row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                             static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
            }
        }
        out.push_back(std::move(row));
    }
    check(rc, db);
    sqlite3_finalize(stmt);
    return out.size();
}

// The floor: one connection per query, as the database module opens them.
void BM_Floor(benchmark::State& st) {
    const fs::path& project = projects().with(st.range(0));
    const std::string file = db::db_path(project).string();
    const char* queries[] = {
        "SELECT s.* FROM sessions s JOIN tasks t ON t.id = s.task_id WHERE t.status NOT IN ('done', 'cancelled') "
        "AND s.attempt = (SELECT MAX(attempt) FROM sessions WHERE task_id = s.task_id)",
        "SELECT s.* FROM sessions s JOIN tasks t ON t.id = s.qa_task WHERE t.status NOT IN ('done', 'cancelled') "
        "ORDER BY s.id",
        "SELECT * FROM tasks WHERE status NOT IN ('done', 'cancelled') ORDER BY id",
        "SELECT apm_brief FROM project_state WHERE id = 1",
        "SELECT COUNT(*), MAX(updated_at), COALESCE(SUM(status = 'done' AND merge_commit_hash IS NOT NULL), 0) "
        "FROM tasks WHERE status IN ('done', 'cancelled')",
    };
    for (auto _ : st) {
        std::size_t rows = 0;
        for (const char* sql : queries) {
            sqlite3* db = nullptr;
            check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
            sqlite3_busy_timeout(db, 5000);
            std::vector<std::vector<Cell>> out;
            rows += copy_rows(db, sql, out);
            sqlite3_close(db);
        }
        benchmark::DoNotOptimize(rows);
    }
}

// The snapshot's database reads, through the database module.
void BM_SnapshotReads(benchmark::State& st) {
    const fs::path& project = projects().with(st.range(0));
    for (auto _ : st) {
        auto attempts = db::latest_sessions_of_open_tasks(project);
        auto qa = db::qa_rows_of_open_tasks(project);
        auto open = db::list_open_tasks(project);
        auto brief = db::apm_brief(project);
        auto mark = db::completed_mark(project);
        benchmark::DoNotOptimize(attempts);
        benchmark::DoNotOptimize(qa);
        benchmark::DoNotOptimize(open);
        benchmark::DoNotOptimize(brief);
        benchmark::DoNotOptimize(mark);
    }
}

// The whole snapshot of a host core as the server takes it: its JSON text
// written straight from the rows, and the part of the tree that the notices
// read.  The text must be the tree's, byte for byte: a benchmark of a writer
// that drifted from it would measure the wrong thing.
void BM_Snapshot(benchmark::State& st) {
    const fs::path& project = projects().with(st.range(0));
    host::SessionManager manager(project);
    state::Json noticed;
    if (state::snapshot_text(manager, &noticed) != json_text::dump(state::snapshot(manager)) ||
        noticed["tasks"].size() != static_cast<std::size_t>(st.range(0))) {
        st.SkipWithError("the snapshot's text differs from its tree's, or the notices' part lacks tasks");
        return;
    }
    for (auto _ : st) {
        std::string text = state::snapshot_text(manager, &noticed);
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(noticed);
    }
}

// The text alone: the difference to the above is what the notices' part
// costs.
void BM_SnapshotText(benchmark::State& st) {
    const fs::path& project = projects().with(st.range(0));
    host::SessionManager manager(project);
    for (auto _ : st) {
        std::string text = state::snapshot_text(manager);
        benchmark::DoNotOptimize(text);
    }
}

// The same through the tree, then written: what the text replaced.
void BM_SnapshotTree(benchmark::State& st) {
    const fs::path& project = projects().with(st.range(0));
    host::SessionManager manager(project);
    for (auto _ : st) {
        std::string text = json_text::dump(state::snapshot(manager));
        benchmark::DoNotOptimize(text);
    }
}

BENCHMARK(BM_Floor)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotReads)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotText)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotTree)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
