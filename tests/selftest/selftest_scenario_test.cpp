// The self-test's scenario end to end: the real bootstrap, card, orchestrator
// and in-process host, a fake Claude Code in a real terminal that starts the
// real tool server from the entry its adapter wrote, and the run of one
// program around it.  Time limits are made short.
#include "selftest/selftest.hpp"

#include "adapters/claude.hpp"
#include "adapters/registry.hpp"
#include "host/host.hpp"
#include "project/project.hpp"
#include "selftest_support.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace zarv;
using selftest::Json;
using zarv::testing::IsolatedTest;
using zarv::testing::read_file;
using zarv::testing::ScopedEnv;
using zarv::testing::shq;
using zarv::testing::write_file;

// Claude Code that never names its conversations: without the id that the
// tick finds in the program's own records (which the fake keeps none of),
// the retry cannot resume.
class UnnamedClaude : public adapters::claude::ClaudeAdapter {
public:
    bool names_conversation() const override { return false; }
};

class ScenarioTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // The real tool server is the system's own program started as
        // zarv-mcp; it is built beside the tests.
        const fs::path program = zarv::testing::fakes_dir().parent_path() / "zarv-host";
        if (!fs::exists(program)) GTEST_SKIP() << "zarv-host is not built in " << program.parent_path();
        fs::create_directories(root() / "bin");
        fs::create_symlink(program, root() / "bin" / "zarv-mcp");
        env.set("PATH", (root() / "bin").string() + ":" + std::getenv("PATH"));
        // An agent's session gets only the inherited variables, so its
        // tool server's git finds the identity in the home folder.
        write_file(fs::path(std::getenv("HOME")) / ".gitconfig", read_file(std::getenv("GIT_CONFIG_GLOBAL")));
        agent = root() / "agent";
        fs::create_directories(agent);
        env.set("ZARV_CLAUDE_COMMAND", shq((zarv::testing::fakes_dir() / "conn_agent").string()) + " " + shq(agent.string()));
        env.set("ZARV_CODEX_COMMAND", (root() / "missing" / "codex").string());
        env.set("ZARV_AGY_COMMAND", (root() / "missing" / "agy").string());
        limits.step_timeout = 30;
        limits.total_cap = 90;
        limits.close_wait = 20;
        limits.tree_wait = 2;
        limits.poll = 0.1;
        limits.grace = 1.0;
    }

    selftest::Result run(const adapters::base::Adapter& adapter, const std::string& switches = "") {
        write_file(agent / "switches", switches);
        write_file(agent / "grandchild_seconds", "5");
        selftest::Result result = selftest::detail::run_one(adapter, "3.1.0", nullptr, limits);
        log = read_file(result.log);
        return result;
    }

    int sessions_started() const {
        int n = 0;
        std::string calls = read_file(agent / "calls.log");
        for (std::size_t at = 0; (at = calls.find("--mcp-config=", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    ScopedEnv env;
    fs::path agent;
    selftest::Limits limits;
    std::string log;
};

TEST_F(ScenarioTest, AGoodProgramPassesEveryStep) {
    // Started from an agent's terminal: the card is still made.
    env.set("ZARV_ROLE", "worker");
    env.set("ZARV_TASK_ID", "7");
    const adapters::base::Adapter& claude = adapters::get("claude");
    selftest::Result result = run(claude);
    EXPECT_TRUE(result.passed) << log;
    EXPECT_EQ(result.status(), "passed");
    for (const char* line : {"step 0 environment: sonnet listed", "step 1 setup: project and task ready",
                             "step 2 completion: complete_task called, hello.txt written",
                             "step 3 stop: exited (status ", "step 4 resume: the resumed session kept the conversation",
                             "PASSED", "removed 0 records of the run"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(selftest::verified("claude"), "3.1.0");
    Json entry = selftest::state("claude");
    EXPECT_EQ(entry["status"], "passed");
    EXPECT_TRUE(entry["step"].is_null());
    EXPECT_EQ(selftest::banner_text("Claude Code", entry, "3.1.0"), "Claude Code 3.1.0 verified");
    // The agent started the tool server and resumed by id.
    EXPECT_NE(read_file(agent / "calls.log").find("--resume"), std::string::npos);
    EXPECT_EQ(sessions_started(), 2);
}

struct FailureCase {
    std::string switches;
    std::string status;
    int step;
    std::string name;
    std::string reason;  // the start of the reason
};

TEST_F(ScenarioTest, EachFailureRowIsReached) {
    const std::vector<FailureCase> cases = {
        {"no-complete", "failed", 2, "completion", "the agent ended without complete_task"},
        {"no-hello", "failed", 2, "completion", "hello.txt was not written"},
        {"ignore-term", "failed", 3, "stop", "Claude Code ignored the stop for 1 s and was killed"},
        {"wrong-codeword", "failed", 4, "resume", "codeword.txt holds 'zarv-000000', expected 'zarv-"},
        {"flood no-complete", "failed", 2, "completion", "the agent ended without complete_task"},
        {"service-error no-complete", "inconclusive", 2, "completion",
         "the agent ended without complete_task (Claude Code reported a service or configuration error)"},
    };
    const adapters::base::Adapter& claude = adapters::get("claude");
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.switches);
        selftest::Result result = run(claude, c.switches);
        EXPECT_EQ(result.status(), c.status) << log;
        EXPECT_EQ(result.step, c.step);
        EXPECT_EQ(result.name, c.name);
        ASSERT_TRUE(result.reason);
        EXPECT_EQ(result.reason->substr(0, c.reason.size()), c.reason) << *result.reason;
        // The failed step's output is in the log, after its marker line.
        EXPECT_NE(log.find("--- last session output (raw history; may be trimmed) ---"), std::string::npos);
        if (c.switches.find("flood") == std::string::npos) {
            EXPECT_NE(log.find("fake agent ready"), std::string::npos);
        } else {
            // Only the newest output is kept, behind the count of what went.
            EXPECT_NE(log.find("---\n[dropped "), std::string::npos);
        }
        EXPECT_EQ(selftest::verified("claude"), std::nullopt);
        EXPECT_EQ(selftest::state("claude")["status"], c.status);
    }
}

TEST_F(ScenarioTest, ARetryThatCannotResumeFailsBeforeItIsLaunched) {
    UnnamedClaude claude;
    selftest::Result result = run(claude);
    EXPECT_EQ(result.status(), "failed") << log;
    EXPECT_EQ(result.step, 4);
    EXPECT_EQ(result.name, "resume");
    EXPECT_EQ(result.reason, "the retry cannot resume: no conversation id of the first session was found");
    EXPECT_EQ(sessions_started(), 1);
}

TEST_F(ScenarioTest, APinMissingFromTheQueriedModelsIsInconclusive) {
    env.set("ZARV_CODEX_COMMAND", (zarv::testing::fakes_dir() / "codex").string());
    env.set("FAKE_CODEX_MODELS", "{\"models\": [{\"slug\": \"gpt-6-lunar\", \"visibility\": \"list\"}, "
                                  "{\"slug\": \"gpt-5\", \"visibility\": \"list\"}]}");
    selftest::Result result = run(adapters::get("codex"));
    EXPECT_EQ(result.status(), "inconclusive");
    EXPECT_EQ(result.step, 0);
    EXPECT_EQ(result.reason, "Codex does not list gpt-6-luna: ['gpt-6-lunar', 'gpt-5']");
    EXPECT_NE(log.find("(no session)"), std::string::npos);
}


// A process that the agent left in a group of its own, ignoring the stop and
// the hang-up, is ended with the tree the stop froze, so nothing is left
// and the step passes.
TEST_F(ScenarioTest, AGrandchildIsEndedWithTheAgentsTree) {
    selftest::Result result = run(adapters::get("claude"), "grandchild");
    EXPECT_TRUE(result.passed) << log;
    const std::string pid = read_file(agent / "grandchild_pid");
    ASSERT_FALSE(pid.empty());
    // Gone, or a zombie that no parent reaps: either way no process runs.
    std::string stat = read_file("/proc/" + pid + "/stat");
    if (!stat.empty()) {
        EXPECT_NE(stat.find(") Z "), std::string::npos) << stat;
    }
}

// ---- the wait ------------------------------------------------------------------------------

class WaitTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        fs::create_directories(root() / "proj");
        project::bootstrap(root() / "proj");
        manager = std::make_unique<host::SessionManager>(root() / "proj");
        manager->start(false);
    }
    void TearDown() override {
        if (manager) manager->quit();
        manager.reset();
        IsolatedTest::TearDown();
    }
    std::unique_ptr<host::SessionManager> manager;
};

std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const selftest::StepFailed& failed) {
        return std::to_string(failed.step) + " " + failed.name + ": " + failed.reason + " / " + failed.what();
    }
    return "(none)";
}

TEST_F(WaitTest, AConditionThatHoldsReturnsAtOnceEvenPastTheDeadline) {
    std::vector<std::string> lines;
    selftest::Limits limits;
    limits.total_cap = -1;  // the deadline has passed
    selftest::detail::Run run([&](const std::string& line) { lines.push_back(line); }, limits);
    int tests = 0;
    run.wait(*manager, [&] { return ++tests > 0; }, 10, 2, "completion", "complete_task");
    EXPECT_EQ(tests, 1);
    EXPECT_TRUE(lines.empty());
}

TEST_F(WaitTest, ItsOwnLimitNamesTheStepAndTheDeadlineNamesTimeout) {
    selftest::Limits limits;
    limits.poll = 0.05;
    selftest::detail::Run run([](const std::string&) {}, limits);
    int tests = 0;
    EXPECT_EQ(failure_of([&] { run.wait(*manager, [&] { return ++tests < 0; }, 0.2, 3, "stop", "close"); }),
              "3 stop: close not reached / close not reached");
    EXPECT_GE(tests, 2);  // tested again after the last sleep
    limits.total_cap = 0.2;
    selftest::detail::Run late([](const std::string&) {}, limits);
    EXPECT_EQ(failure_of([&] {
                  late.wait(*manager, [] { return false; }, 30, 3, "stop", "the agent's processes gone");
              }),
              "3 timeout: the agent's processes gone not reached / the agent's processes gone not reached");
}

}  // namespace
