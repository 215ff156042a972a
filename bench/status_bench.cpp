// `zarv status` against its floor: the sqlite3 command-line program running
// the same query (every task with its latest attempt) on the same file.  Both
// are started the same way, in the project's folder with their output on
// /dev/null, and timed from the spawn to the reaped exit.  Projects of 0,
// 1,000 and 10,000 tasks, most of them finished as in a project that has
// lived a while: done (two attempts), cancelled (one), running, awaiting
// publication (some held) and pending (never started).
//
// The sqlite3 program is a run-time requirement of this benchmark only
// (Debian's sqlite3 package); without it the floor is skipped.  The
// in-process figure is the table without the program's start.
#include "scratch.hpp"
#include "spawn.hpp"

#include "db/db.hpp"
#include "orchestrator/ends.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zarv;
using namespace zarv::bench;

// What the sqlite3 program runs: the rows `zarv status` reads, in one query.
constexpr const char* STATUS_SQL =
    "SELECT t.*, s.* FROM tasks t LEFT JOIN sessions s ON s.id = (SELECT id FROM sessions WHERE task_id = t.id "
    "ORDER BY attempt DESC LIMIT 1) ORDER BY t.id";

// `zarv status` finds its project as the git repository it is in.
void git_init(const fs::path& project) {
    Environment env({});
    Spawn init;
    init.argv = {"git", "init", "-q", project.string()};
    if (run_once(init, env.block()).exit_code != 0) throw std::runtime_error("git init failed");
}

std::string session(const std::string& task, int attempt, const char* status, const std::string& now) {
    return "INSERT INTO sessions (role, task_id, attempt, status, started_at, start_commit, cli, model, effort) "
           "VALUES ('worker', " + task + ", " + std::to_string(attempt) + ", '" + status + "', '" + now +
           "', 'c0ffee', 'claude', 'opus', 'high');";
}

void fill(const fs::path& project, std::int64_t tasks) {
    bench::insert_rows(project, tasks, [](std::int64_t i, const std::string& now) {
        const std::string id = std::to_string(i);
        const std::int64_t kind = i % 20;
        const char* state = kind < 14 ? "done" : kind < 16 ? "cancelled" : kind < 17 ? "running"
                          : kind < 18 ? "awaiting_publication" : "pending";
        const bool held = kind == 17 || kind == 19;
        std::string sql = "INSERT INTO tasks (id, name, status, assigned_agent, body, created_at, updated_at, complexity, "
               "wait_for_approval, merge_commit_hash) VALUES (" + id + ", 'card number " + id + "', '" + state +
               "', 'w1', 'the card''s text', '" + now + "', '" + now + "', 'medium', " + (held ? "1" : "0") +
               ", " + (kind < 14 ? "'abc123'" : "NULL") + ");";
        if (kind < 14) {
            sql += session(id, 1, "closed", now) + session(id, 2, "completed", now);
        } else if (kind < 16) {
            sql += session(id, 1, "aborted", now);
        } else if (kind < 17) {
            sql += session(id, 1, "active", now);
        } else if (kind < 18) {
            sql += session(id, 1, "completed", now);
        }
        return sql;
    });
}

ScratchProjects& projects() {
    static ScratchProjects p(fill, git_init);
    return p;
}

// The sqlite3 program on PATH; empty when it is not installed.
fs::path sqlite3_program() {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / "sqlite3";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) break;
        rest.erase(0, colon + 1);
    }
    return {};
}

std::size_t lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    if (!text.empty() && text.back() != '\n') ++lines;
    return lines;
}

// Times `spawn`, after one run whose output must have `lines` lines: a start
// that printed something else would time the wrong work.
void run(benchmark::State& st, Spawn spawn, std::size_t lines) {
    Environment env({});
    spawn.output = spawn.cwd / "out.txt";
    const Usage first = run_once(spawn, env.block());
    if (first.exit_code != 0 || lines_of(spawn.output) != lines) {
        st.SkipWithError("the program did not print every task");
        return;
    }
    spawn.output = "/dev/null";
    double cpu = 0;
    for (auto _ : st) cpu += run_once(spawn, env.block()).cpu_seconds;
    st.counters["child_cpu_ms"] = cpu * 1e3 / static_cast<double>(st.iterations());
}

void BM_StatusProgram(benchmark::State& st) {
    const fs::path& project = projects().with(st.range(0));
    Spawn spawn;
    spawn.argv = {built_program("zarv-host").string(), "status"};
    spawn.cwd = project;
    // An empty project prints its one line.
    run(st, spawn, st.range(0) == 0 ? 1 : static_cast<std::size_t>(st.range(0)));
}

void BM_Sqlite3Program(benchmark::State& st) {
    const fs::path& project = projects().with(st.range(0));
    const fs::path program = sqlite3_program();
    if (program.empty()) {
        st.SkipWithError("the sqlite3 program is not installed");
        return;
    }
    Spawn spawn;
    spawn.argv = {program.string(), db::db_path(project).string(), STATUS_SQL};
    spawn.cwd = project;
    run(st, spawn, static_cast<std::size_t>(st.range(0)));
}

// The table in this process: the reads and the text, no program start.
void BM_StatusInProcess(benchmark::State& st) {
    const fs::path& project = projects().with(st.range(0));
    for (auto _ : st) {
        std::string table = orchestrator::format_status_table(orchestrator::status(project));
        benchmark::DoNotOptimize(table);
    }
}

BENCHMARK(BM_StatusProgram)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sqlite3Program)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusInProcess)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
