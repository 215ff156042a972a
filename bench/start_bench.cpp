// The program's short starts against /bin/true, all started the same way:
// spawned directly (no shell), a hook payload or a request on standard input,
// standard output and error on /dev/null, timed from the spawn to the reaped
// exit on one monotonic clock.  Beside the wall time each run reports the
// children's CPU time and minor page faults per start, from their rusage:
// on a virtual machine a page fault costs more than most of what a short
// start does, so the faults explain most of the difference.
//
// The guard is what an agent program runs before every shell command; the
// tool server's start is measured to its exit at the end of its input.  The
// program is the zarv-host built beside this benchmark.
#include "spawn.hpp"

#include "db/db.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zarv::bench;

// A folder with the payload files and a project for the tool server.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "zarv-start-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        base_ = tmpl;
        write("claude.json", R"({"tool_name": "Bash", "tool_input": {"command": "git status && ls -la src"}})");
        write("agy.json", R"({"toolCall": {"name": "run_command", "args": {"CommandLine": "git status"}}})");
        write("mcp.json", R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": )"
                          R"("2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})"
                          "\n");
        write("empty.json", "");
        zarv::db::init_db(base_ / "project");
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    fs::path file(const std::string& name) const { return base_ / name; }
    fs::path project() const { return base_ / "project"; }

private:
    void write(const std::string& name, const std::string& text) { std::ofstream(base_ / name) << text; }
    fs::path base_;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

void run(benchmark::State& st, std::vector<std::string> argv, const std::string& input,
         const std::vector<std::string>& extra_env = {}) {
    Spawn spawn;
    spawn.argv = std::move(argv);
    spawn.input = scratch().file(input);
    Environment env(extra_env);
    // A start that fails would time its error path.
    if (run_once(spawn, env.block()).exit_code != 0) {
        st.SkipWithError("the start did not succeed");
        return;
    }
    double cpu = 0;
    long faults = 0;
    for (auto _ : st) {
        const Usage u = run_once(spawn, env.block());
        cpu += u.cpu_seconds;
        faults += u.minor_faults;
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["child_cpu_ms"] = cpu * 1e3 / n;
    st.counters["faults"] = static_cast<double>(faults) / n;
}

std::string program() { return built_program("zarv-host").string(); }

void BM_True(benchmark::State& st) { run(st, {"/bin/true"}, "claude.json"); }
void BM_GuardClaude(benchmark::State& st) { run(st, {program(), "guard", "claude"}, "claude.json"); }
void BM_GuardAgy(benchmark::State& st) { run(st, {program(), "guard", "agy"}, "agy.json"); }
// Input that is not JSON: the guard lets the command through.
void BM_GuardEmptyInput(benchmark::State& st) { run(st, {program(), "guard", "claude"}, "empty.json"); }
void BM_ToolServer(benchmark::State& st) {
    run(st, {program(), "mcp"}, "mcp.json", {"ZARV_PROJECT_ROOT=" + scratch().project().string()});
}

BENCHMARK(BM_True)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuardClaude)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuardAgy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuardEmptyInput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolServer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
