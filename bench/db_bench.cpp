// The reads the host makes twice a second for its state snapshot, over
// projects of 100, 1,000 and 10,000 open tasks with three sessions each (two
// worker attempts and one QA row).
#include "db/db.hpp"
#include "db/sql.hpp"
#include "scratch.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace zarv;

// Fills a new project with `tasks` tasks numbered from 1, each with two worker sessions and one QA
// session; the status cycles with i % 3 (1 running, 2 rejected, 3 awaiting_publication), and each
// task after the first depends on the one before it, so task 5 gets "[4]" and task 1 gets NULL.
void fill(const fs::path& project, std::int64_t tasks) {
    // One timestamp is taken once and shared by every row of the fill.
    const std::string now = db::utc_now();
    db::connection(project, [&](db::Connection& conn) {
        for (std::int64_t i = 1; i <= tasks; ++i) {
            const char* state = i % 3 == 0 ? "awaiting_publication" : (i % 3 == 1 ? "running" : "rejected");
            conn.execute("INSERT INTO tasks (name, status, assigned_agent, body, created_at, updated_at, "
                         "complexity, plan_refs, depends_on) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         {"card " + std::to_string(i), state, "w1", "the card's text", now, now, "medium",
                          "[\"docs/PLANS/p.md\"]",
                          i > 1 ? db::Value("[" + std::to_string(i - 1) + "]") : db::Value()});
            // Read right after the task insert, before the session inserts change the last rowid,
            // so the sessions point at this task.
            std::int64_t id = conn.last_insert_rowid();
            // Attempt 1 is closed with an end time; attempt 2 is active with a NULL end time, so
            // attempt 2 is each task's latest.
            for (int a = 1; a <= 2; ++a) {
                conn.execute("INSERT INTO sessions (role, task_id, attempt, status, started_at, ended_at, "
                             "start_commit, duration, feedback, cli, model, effort) "
                             "VALUES ('w1', ?, ?, ?, ?, ?, 'c0ffee', 60, 'the note', 'claude', 'opus', 'high')",
                             {id, a, a == 1 ? "closed" : "active", now, a == 1 ? db::Value(now) : db::Value()});
            }
            // The QA row points at the task through qa_task, not task_id.
            conn.execute("INSERT INTO sessions (role, status, started_at, start_commit, qa_task, verdict, notes) "
                         "VALUES ('qa', 'completed', ?, 'c0ffee', ?, 'fix', 'findings')",
                         {now, id});
        }
    });
}

zarv::bench::ScratchProjects& projects() {
    // A function-local static, so each size's project is built only once per program, on first
    // use.
    static zarv::bench::ScratchProjects p(fill);
    return p;
}

void BM_list_open_tasks(benchmark::State& state) {
    // Building the project happens here, before the timed loop, so the fill is never timed.
    const fs::path& project = projects().with(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(db::list_open_tasks(project));
}

void BM_latest_sessions_of_open_tasks(benchmark::State& state) {
    const fs::path& project = projects().with(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(db::latest_sessions_of_open_tasks(project));
}

void BM_qa_rows_of_open_tasks(benchmark::State& state) {
    const fs::path& project = projects().with(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(db::qa_rows_of_open_tasks(project));
}

// Each Arg reaches the benchmark as state.range(0), the task count.
BENCHMARK(BM_list_open_tasks)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_latest_sessions_of_open_tasks)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qa_rows_of_open_tasks)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
