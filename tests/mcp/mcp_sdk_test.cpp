// The built tool server driven by the official Model Context Protocol client
// (the TypeScript SDK, pinned in tests/mcp/sdk/package-lock.json and
// installed into the build folder) over its standard streams, in a real
// bootstrapped project: the handshake, the tool list and calls that succeed
// and fail; then ZUZ creating a card and its worker completing it.
#include "db/db.hpp"
#include "mcp/mcp_server.hpp"
#include "orchestrator/orchestrator.hpp"
#include "project/project.hpp"
#include "support/git_fixtures.hpp"
#include "system/system.hpp"
#include "project/task_card.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zarv::testing {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Where the build put the program, the client and its scripts.
fs::path zarv_host() { return fakes_dir().parent_path() / "zarv-host"; }
fs::path sdk_dir() { return fakes_dir().parent_path() / "mcp_sdk"; }

class McpSdkTest : public GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        // No agent program is needed: the tool server works on the project's
        // database, cards and git alone.
        project::bootstrap(repo(), {});
        ASSERT_TRUE(fs::exists(sdk_dir() / "node_modules" / "@modelcontextprotocol" / "sdk"))
            << "the SDK client is not installed in " << sdk_dir();
    }

    const fs::path& proj() const { return repo(); }

    // The tool server reached through a link named zarv-mcp, as agent
    // programs are configured to start it.
    fs::path mcp_link() {
        const fs::path link = root() / "bin" / "zarv-mcp";
        if (!fs::exists(link)) {
            fs::create_directories(link.parent_path());
            fs::create_symlink(zarv_host(), link);
        }
        return link;
    }

    // The session variables a session of `role` gets when the host starts it.
    orchestrator::Env identity(const std::string& role, const std::optional<std::string>& task = std::nullopt,
                               std::optional<std::int64_t> session = std::nullopt) {
        return orchestrator::detail::env_for(proj(), task, role, session);
    }

    // Runs one client script against the server started by `server`, with
    // this process's environment (the test's isolated one) but the session
    // variables of `session_env` only; the script's report.
    Json client(const std::string& script, const std::vector<std::string>& server,
                const orchestrator::Env& session_env, const fs::path& cwd) {
        system::Environment env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        // A test run inside an agent session must not hand on that session's
        // identity.
        for (const char* name : {"ZARV_PROJECT_ROOT", "ZARV_ROLE", "ZARV_TASK_ID", "ZARV_SESSION_ID"}) env.erase(name);
        for (const auto& [name, value] : session_env) env[name] = value;
        std::vector<std::string> argv{ZARV_TEST_NODE, (sdk_dir() / script).string()};
        argv.insert(argv.end(), server.begin(), server.end());
        system::RunOptions options;
        options.cwd = cwd;
        options.env = env;
        const system::CompletedRun done = system::run_bounded(argv, 120.0, std::string(), options);
        EXPECT_EQ(done.returncode, 0) << script << " failed:\n" << done.err;
        EXPECT_NE(done.out.find('\n'), std::string::npos) << script << " printed no report:\n" << done.err;
        // The server's standard error comes through the client's: a clean
        // run says nothing there (a sanitizer's report would).
        EXPECT_EQ(done.err, "") << script;
        if (done.returncode != 0 || done.out.empty()) return Json::object();
        return Json::parse(done.out.substr(0, done.out.find('\n')));
    }

    // What the server answers to one request when built in this process for
    // `role`: the reference for what the client must have seen.
    Json answer(const std::string& role, const std::string& method, const OrderedJson& params) {
        ScopedEnv root_env("ZARV_PROJECT_ROOT", proj().string());
        const OrderedJson request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
        std::optional<OrderedJson> reply = mcp_server::build_server(role).handle(request);
        EXPECT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no answer");
        return reply ? Json::parse((*reply)["result"].dump()) : Json();
    }

    std::vector<std::string> tool_names(const std::string& role) {
        std::vector<std::string> names;
        const mcp_server::Server server = mcp_server::build_server(role);
        for (const mcp_server::Tool& tool : server.tools()) names.push_back(tool.name);
        return names;
    }

    // Everything a refused call must leave as it was: the task rows, the
    // branch and the working tree.
    std::string state() {
        std::string out;
        for (const db::Task& task : db::list_tasks(proj())) out += task.task_id() + " " + task.name + "\n";
        return out + git("rev-parse HEAD") + git("status --porcelain --untracked-files=all");
    }
};

TEST_F(McpSdkTest, ClientConnectsListsToolsAndCallsOneThatSucceedsAndOnesThatFail) {
    const std::int64_t id = db::insert_task(proj(), "Say hello", "worker", "Say hello.", std::string("medium"));
    task_card::write_card(task_card::card_path(proj(), id), "Say hello", "worker", "Say hello.", "pending");
    git("add -- " + shq(task_card::card_relpath(id)) + " && git commit -q -m card");
    const std::string before = state();

    const Json report = client("interop.mjs", {zarv_host().string(), "mcp"}, identity("zuz"), proj());
    ASSERT_FALSE(report.empty());

    // The handshake: the SDK's newest version is one the server speaks, so
    // it is the one agreed; the rest is what the server says of itself.
    const Json init = answer("zuz", "initialize",
                             {{"protocolVersion", "2025-11-25"}, {"capabilities", OrderedJson::object()},
                              {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    EXPECT_EQ(report["protocolVersion"], "2025-11-25");
    EXPECT_EQ(init["protocolVersion"], "2025-11-25");
    EXPECT_EQ(report["serverVersion"], init["serverInfo"]);
    EXPECT_EQ(report["serverVersion"]["name"], "zarv");
    EXPECT_EQ(report["capabilities"], init["capabilities"]);
    EXPECT_EQ(report["instructions"], std::string(mcp_server::INSTRUCTIONS));
    EXPECT_EQ(report["ping"], Json::object());

    // The list as the client parsed it: every tool of ZUZ's role, in order,
    // with its description and schemas intact.
    const Json listed = answer("zuz", "tools/list", OrderedJson::object());
    ASSERT_TRUE(report["tools"].is_array());
    std::vector<std::string> names;
    for (const Json& tool : report["tools"]) names.push_back(tool.value("name", ""));
    EXPECT_EQ(names, tool_names("zuz"));
    EXPECT_EQ(report["tools"], listed["tools"]);

    // A call that succeeds: the task list, whose structured result the
    // client checked against the tool's output schema.
    const Json& succeeds = report["succeeds"];
    EXPECT_EQ(succeeds["isError"], false);
    ASSERT_TRUE(succeeds.contains("structuredContent")) << succeeds.dump();
    ASSERT_EQ(succeeds["structuredContent"]["tasks"].size(), 1u);
    EXPECT_EQ(succeeds["structuredContent"]["tasks"][0]["task_id"], "TASK-001");
    EXPECT_EQ(succeeds["structuredContent"]["tasks"][0]["status"], "pending");
    const Json direct = answer("zuz", "tools/call", {{"name", "list_tasks"}, {"arguments", OrderedJson::object()}});
    EXPECT_EQ(succeeds["structuredContent"], direct["structuredContent"]);
    EXPECT_EQ(succeeds["text"], direct["content"][0]["text"]);

    // Calls that fail: a refusal of the tool and an argument of the wrong
    // type come back as error results; an unknown tool as a protocol error.
    EXPECT_EQ(report["refused"], (Json{{"isError", true}, {"text", "'name' must not be empty."}}));
    EXPECT_EQ(report["wrongType"]["isError"], true);
    const Json wrong = answer("zuz", "tools/call",
                              {{"name", "create_task_card"},
                               {"arguments", {{"name", "x"}, {"assigned_agent", "worker"}, {"body", "b"},
                                              {"complexity", 3}}}});
    EXPECT_EQ(report["wrongType"]["text"], wrong["content"][0]["text"]);
    EXPECT_NE(report["wrongType"]["text"].get<std::string>().find("'complexity'"), std::string::npos);
    EXPECT_EQ(report["unknownTool"]["rpcError"]["code"], mcp_server::INVALID_PARAMS);
    EXPECT_NE(report["unknownTool"]["rpcError"]["message"].get<std::string>().find("Unknown tool: no_such_tool"),
              std::string::npos);

    // The server kept serving after them, and they wrote nothing.
    EXPECT_EQ(report["afterwards"], tool_names("zuz").size());
    EXPECT_EQ(state(), before);
}

TEST_F(McpSdkTest, ClientCreatesACardAsZuzAndCompletesItAsTheWorker) {
    const std::string start = head();
    const std::string status = git("status --porcelain --untracked-files=all");
    const Json made = client("create_card.mjs", {mcp_link().string()}, identity("zuz"), proj());
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made["tools"], tool_names("zuz"));
    EXPECT_EQ(made["created"],
              (Json{{"isError", false},
                    {"text", "Created TASK-001 (docs/TASKS/TASK-001.md), committed as " + head().substr(0, 8) +
                                 ". It stays 'pending' until it is started (by the operator, or by AUTO-FLOW "
                                 "when it is on)."}}));
    // The card is committed on main by itself (nothing else of the tree
    // swept into its commit), and the task waits for it.
    EXPECT_EQ(git_line("rev-parse HEAD^"), start);
    EXPECT_EQ(git("show --name-only --format= HEAD"), "docs/TASKS/TASK-001.md\n");
    EXPECT_EQ(git("status --porcelain --untracked-files=all"), status);
    EXPECT_NE(read_file(task_card::card_path(proj(), 1)).find("Add the greeting"), std::string::npos);
    const db::Task task = db::get_task(proj(), 1);
    EXPECT_EQ(task.name, "Add the greeting");
    EXPECT_EQ(task.assigned_agent, "worker");
    EXPECT_EQ(task.body, "Write hello.txt holding one line: Hello.");
    EXPECT_EQ(task.complexity, "low");
    EXPECT_EQ(task.status, db::TaskStatus::PENDING);

    // The worker's start: its own worktree on a branch cut from main, and
    // its attempt's row; it then writes its change without committing it.
    const fs::path worktree = project::worktree_path(proj(), "TASK-001");
    git("worktree add -q " + shq(worktree.string()) + " -b worker/TASK-001 main");
    const std::optional<db::Session> attempt = db::begin_attempt(proj(), 1, db::TaskStatus::PENDING, head());
    ASSERT_TRUE(attempt);
    write_file(worktree / "hello.txt", "Hello.\n");

    const Json done = client("complete_task.mjs", {zarv_host().string(), "mcp"},
                             identity("worker", "TASK-001", attempt->id), worktree);
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done["tools"], tool_names("worker"));
    EXPECT_EQ(done["completed"],
              (Json{{"isError", false},
                    {"text", "Session complete. TASK-001 is now 'awaiting_publication'. Stop here \u2014 do not "
                             "take any further action."}}));
    const std::string submitted = head(worktree);
    EXPECT_EQ(done["again"],
              (Json{{"isError", false}, {"text", "Already submitted as " + submitted.substr(0, 8) + ". Stop here."}}));

    // The change is committed on the worker's branch and recorded as the
    // submission; main is untouched.
    EXPECT_EQ(git("show --name-only --format=%s HEAD", worktree), "TASK-001 [worker]: Add the greeting\n\nhello.txt\n");
    EXPECT_EQ(git("status --porcelain --untracked-files=all", worktree), "");
    EXPECT_EQ(db::get_task(proj(), 1).status, db::TaskStatus::AWAITING_PUBLICATION);
    const db::Session row = db::get_session(proj(), attempt->id);
    EXPECT_EQ(row.submission_hash, submitted);
    EXPECT_EQ(row.changes_applied, "Added hello.txt.");
    EXPECT_EQ(row.notes, "Checked the file by hand.");
    EXPECT_EQ(git_line("rev-parse main"), git_line("rev-parse HEAD"));
}

}  // namespace
}  // namespace zarv::testing
