// A new user's path on Linux, through the built program's own entry points
// only, as the README lays it out: the build's bin/zarv linked onto the
// person's PATH, a fresh `git init`, `zarv start`, `zarv serve` driven by an
// independent WebSocket client standing in for the desktop app, ZUZ making a
// card through the tool server its agent starts, summon, the worker's commit
// and complete_task, QA's pass, approve, and the merge on main.  The agent
// program is a stand-in for Claude Code (tests/fakes/conn_agent) that answers
// the version, sign-in and self-test like the real one and starts the tool
// server exactly as the configuration written for it says.
#include "server/serve_support.hpp"

#include "selftest/selftest.hpp"
#include "support/git_fixtures.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

namespace zarv::testing {
namespace {

const std::string TOKEN = "a secret of my own";

// One command line typed into a shell in `cwd`: `zarv` is found on PATH.
system::CompletedRun typed(const std::string& line, const fs::path& cwd, double timeout = 120.0) {
    system::RunOptions options;
    options.cwd = cwd;
    return system::run_bounded({"/bin/sh", "-c", line}, timeout, std::string(), options);
}

std::string git_out(const std::string& args, const fs::path& cwd) { return text::strip(sh("git " + args, cwd)); }

class NewUserPathTest : public IsolatedTest {};

TEST_F(NewUserPathTest, FromAFreshRepositoryToATaskMergedOnMain) {
    const fs::path build = fakes_dir().parent_path();
    const fs::path bin = build / "bin";
    // The build made the install's command folder beside the program.
    for (const char* name : {"zarv", "zarv-mcp"}) {
        ASSERT_TRUE(fs::is_symlink(bin / name)) << "the build made no " << (bin / name) << " beside the program";
        EXPECT_EQ(fs::canonical(bin / name), fs::canonical(build / "zarv-host")) << name;
    }

    // A fresh account: git knows who the person is from ~/.gitconfig and
    // nothing else, so a plain `git init` starts on master.
    const fs::path home = std::getenv("HOME");
    write_file(home / ".gitconfig", "[user]\n\tname = New User\n\temail = new.user@example.com\n");
    ScopedEnv git_global("GIT_CONFIG_GLOBAL", std::nullopt);
    // The README's one link onto the person's PATH.
    const fs::path user_bin = home / ".local" / "bin";
    fs::create_directories(user_bin);
    fs::create_symlink(bin / "zarv", user_bin / "zarv");
    ScopedEnv path("PATH", user_bin.string() + ":" + std::getenv("PATH"));
    // Claude Code, signed in; no Codex and no agy.
    const fs::path agent = root() / "agent";
    fs::create_directories(agent);
    write_file(agent / "switches", "commit");
    ScopedEnv claude("ZARV_CLAUDE_COMMAND", shq((fakes_dir() / "conn_agent").string()) + " " + shq(agent.string()));
    ScopedEnv codex("ZARV_CODEX_COMMAND", (root() / "missing" / "codex").string());
    ScopedEnv agy("ZARV_AGY_COMMAND", (root() / "missing" / "agy").string());

    const fs::path project = root() / "myproject";
    fs::create_directories(project);
    sh("git init -q", project);

    // zarv start: the project is set up on main; the desktop app is not part
    // of this build, so the command ends by saying so.
    system::CompletedRun start = typed("zarv start", project);
    EXPECT_EQ(start.returncode, 1) << start.err;
    EXPECT_EQ(start.err.rfind("zarv: The app is not found at ", 0), 0u) << start.err;
    for (const std::string& line : {"Bootstrapped " + project.string() + ":",
                                   std::string("  - Created the initial commit with .gitignore"),
                                   std::string("  - Trusted the project workspace for Claude Code")})
        EXPECT_NE(start.out.find(line + "\n"), std::string::npos) << line << "\n" << start.out;
    EXPECT_EQ(git_out("symbolic-ref HEAD", project), "refs/heads/main");

    // zarv serve, from a terminal: it runs while its standard input is open.
    ServeProcess host(project, root() / "serve-err.txt", {"ZARV_SERVE_TOKEN=" + TOKEN}, user_bin / "zarv", true);
    std::optional<int> port = host.port(60);
    ASSERT_TRUE(port) << read_file(root() / "serve-err.txt");

    // The app's part: wait for the self-test, start ZUZ, hold ZUZ's card for
    // approval, summon it, approve it once QA passed it.
    const ClientJson report = ws_client({"task_flow", std::to_string(*port), TOKEN, "200"}, 230);
    const std::string seen = report.dump(2).substr(0, 6000);
    const std::string tool_log = read_file(agent / "tool.log");
    ASSERT_TRUE(report.contains("failed_at")) << read_file(root() / "serve-err.txt");
    ASSERT_TRUE(report["failed_at"].is_null())
        << "stopped waiting for " << report["failed_at"] << "\n"
        << seen << "\nself-test log:\n"
        << (report["selftest"].is_object() && report["selftest"]["log"].is_string()
                ? read_file(report["selftest"]["log"].get<std::string>())
                : std::string("(none)"))
        << "\ntool server log:\n"
        << tool_log;
    EXPECT_EQ(report["selftest"]["status"], "passed");
    const ClientJson approved = report["replies"]["approve"]["result"];
    EXPECT_EQ(approved["task_id"], "TASK-001") << seen;
    ASSERT_TRUE(approved["merge_commit"].is_string()) << seen;
    EXPECT_EQ(report["before_approve"]["status"], "awaiting_publication") << seen;
    EXPECT_EQ(report["before_approve"]["qa"]["verdict"], "pass") << seen;

    // Every tool server an agent started was this build's, through its link,
    // and every tool call was accepted.
    std::size_t servers = 0;
    for (const std::string& line : text::splitlines(tool_log)) {
        if (line.rfind("server ", 0) == 0) {
            ++servers;
            EXPECT_EQ(line, "server " + (bin / "zarv-mcp").string());
        } else if (line.find("\"isError\"") != std::string::npos) {
            EXPECT_NE(line.find("\"isError\":false"), std::string::npos) << line;
        }
    }
    // The self-test's worker twice, ZUZ, the worker, QA.
    EXPECT_GE(servers, 5u) << tool_log;

    // On main: ZUZ's card, the worker's own commit and its file, merged.
    EXPECT_EQ(git_out("rev-parse main", project), approved["merge_commit"].get<std::string>());
    EXPECT_EQ(sh("git show main:hello.txt", project), "hello\n");
    EXPECT_NE(sh("git log --format=%s main", project).find("Add hello.txt\n"), std::string::npos);
    EXPECT_EQ(git_out("log -1 --format=%P main", project).find(' ') != std::string::npos, true)
        << "the task arrives on main as a merge";
    EXPECT_NE(sh("git show main:docs/TASKS/TASK-001.md", project).find("Say hello"), std::string::npos);
    system::CompletedRun status = typed("zarv status", project);
    EXPECT_EQ(status.returncode, 0) << status.err;
    EXPECT_NE(status.out.find("TASK-001"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("done"), std::string::npos) << status.out;

    // The end of standard input ends the host, which stops ZUZ.
    host.close_stdin();
    EXPECT_EQ(host.wait(60), 0) << read_file(root() / "serve-err.txt");
    // The background self-test is over too.
    for (int i = 0; i < 600 && selftest::running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(selftest::running()) << "the background self-test still runs";
}

}  // namespace
}  // namespace zarv::testing
