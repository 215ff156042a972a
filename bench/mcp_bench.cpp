// Start-up costs of the two entries an agent program starts most often: the
// command guard, before every shell command (measured beside /bin/true, the
// cheapest process there is), and the tool server, from its start to its
// answer to tools/list.  Each run starts a real zarv-host process, found next
// to this program or at ZARV_HOST.
#include "system/system.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zarv;

fs::path host_program;
fs::path project;

const std::string GUARD_PAYLOAD =
    R"({"session_id": "abc", "transcript_path": "/tmp/t.jsonl", "cwd": "/work/p", "hook_event_name": "PreToolUse", )"
    R"("tool_name": "Bash", "tool_input": {"command": "git status --short && ls -la docs/TASKS", )"
    R"("description": "Show the working tree state"}})";

void run(const std::vector<std::string>& argv, const std::string& input, const std::optional<system::Environment>& env,
         int expected) {
    system::RunOptions options;
    options.env = env;
    auto done = system::run_bounded(argv, 30.0, input, options);
    if (done.returncode != expected)
        throw std::runtime_error(argv[0] + " ended with " + std::to_string(done.returncode) + ": " + done.err);
}

void BM_true(benchmark::State& state) {
    for (auto _ : state) run({"/bin/true"}, GUARD_PAYLOAD, std::nullopt, 0);
}
BENCHMARK(BM_true)->Unit(benchmark::kMillisecond);

void BM_guard(benchmark::State& state) {
    for (auto _ : state) run({host_program.string(), "guard", "claude"}, GUARD_PAYLOAD, std::nullopt, 0);
}
BENCHMARK(BM_guard)->Unit(benchmark::kMillisecond);

void BM_server_tools_list(benchmark::State& state) {
    system::Environment env{{"ZARV_PROJECT_ROOT", project.string()}, {"ZARV_ROLE", "zuz"}};
    std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":"bench","version":"1"}}})" "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n";
    for (auto _ : state) run({host_program.string(), "mcp"}, input, env, 0);
}
BENCHMARK(BM_server_tools_list)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* given = std::getenv("ZARV_HOST");
    host_program = given ? fs::path(given) : fs::absolute(fs::path(argv[0])).parent_path() / "zarv-host";
    std::string tmpl = (fs::temp_directory_path() / "zarv-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    project = tmpl;
    fs::create_directories(project / ".zarv");
    { std::FILE* f = std::fopen((project / ".zarv" / "zarv.db").c_str(), "w"); if (f) std::fclose(f); }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(project, ec);
    return 0;
}
