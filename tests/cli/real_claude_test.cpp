// The real Claude Code against this build's tool server: the entry that the
// Claude Code adapter writes into a session's configuration, handed to
// `claude mcp add-json` under a scratch home, is reported "Connected" by
// `claude mcp list`.  The program is the one the test setup installs into
// the build folder; without it the test is skipped.
#include "adapters/claude.hpp"
#include "adapters/registry.hpp"
#include "json_text.hpp"
#include "project/project.hpp"
#include "support/git_fixtures.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zarv::testing {
namespace {

class RealClaudeTest : public GitRepoTest {};

// The tool server's entry of a session's --mcp-config argument.
nlohmann::json tool_server_entry(const std::vector<std::string>& argv) {
    const std::string prefix = "--mcp-config=";
    for (const std::string& arg : argv) {
        if (arg.rfind(prefix, 0) == 0) return nlohmann::json::parse(arg.substr(prefix.size()))["mcpServers"]["zarv"];
    }
    return nullptr;
}

TEST_F(RealClaudeTest, TheToolServerEntryOfASessionIsConnected) {
    const fs::path build = fakes_dir().parent_path();
    const fs::path claude = build / "agents" / "node_modules" / ".bin" / "claude";
    if (!fs::exists(claude)) {
        GTEST_SKIP() << "the real Claude Code is not installed at " << claude
                     << "; the test setup installs it there from npm";
    }
    project::bootstrap(repo(), {});

    // A worker's session of a task, as the orchestrator has the adapter
    // build it.
    adapters::base::SpawnArgs args;
    args.rules = "Work on the task.";
    args.prompt = "Begin.";
    args.root = repo();
    args.task_id = "TASK-001";
    args.session_id = 1;
    const nlohmann::json entry = tool_server_entry(adapters::get("claude").spawn("worker", args).argv);
    ASSERT_TRUE(entry.is_object()) << "no tool server in the session's configuration";
    // The install's own link, beside the build's program.
    EXPECT_EQ(entry["command"], (build / "bin" / "zarv-mcp").string());

    // A scratch home (the test's own), no update checks and no traffic
    // beyond what the check needs.
    ScopedEnv updater("DISABLE_AUTOUPDATER", "1");
    ScopedEnv traffic("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    system::RunOptions options;
    options.cwd = repo();
    const std::string config = json_text::dump(entry, json_text::Style::Spaced, false);
    system::CompletedRun add =
        system::run_bounded({claude.string(), "mcp", "add-json", "zarv", config}, 120.0, std::string(), options);
    ASSERT_EQ(add.returncode, 0) << add.out << add.err;

    system::CompletedRun list = system::run_bounded({claude.string(), "mcp", "list"}, 120.0, std::string(), options);
    ASSERT_EQ(list.returncode, 0) << list.out << list.err;
    std::string line;
    for (const std::string& one : text::splitlines(list.out)) {
        if (one.rfind("zarv: ", 0) == 0) line = one;
    }
    EXPECT_EQ(line.rfind("zarv: " + entry["command"].get<std::string>() + " ", 0), 0u) << list.out;
    EXPECT_NE(line.find("Connected"), std::string::npos) << list.out << list.err;
    EXPECT_EQ(line.find("Failed"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace zarv::testing
