// The session environment and the spawn description of every role.
#include "orchestrator/orchestrator.hpp"

#include "adapters/agent_assets.hpp"
#include "start_fixture.hpp"

#include <gtest/gtest.h>

namespace zarv::orchestrator {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

// Test: session_path puts bin first unless bin is already an exact entry. bin + "/" counts as a
// different entry, so bin is still added in front of it. A missing or empty inherited PATH yields
// bin alone with no trailing colon. A missing bin returns the inherited value unchanged, nullopt
// included.
TEST(SessionPath, CommandFolderGoesInFrontOnce) {
    const std::string bin = "/Applications/zarv.app/Contents/Resources/host/bin";
    struct Case {
        Opt inherited;
        Opt bin;
        Opt expected;
    };
    const std::vector<Case> cases{
        {"/usr/bin:/bin", bin, bin + ":/usr/bin:/bin"},
        {"/usr/bin:" + bin + ":/bin", bin, "/usr/bin:" + bin + ":/bin"},
        {bin + "/:/bin", bin, bin + ":" + bin + "/:/bin"},
        {std::nullopt, bin, bin},
        {"", bin, bin},
        {std::nullopt, std::nullopt, std::nullopt},
        {"/usr/bin", std::nullopt, "/usr/bin"},
    };
    // The failure message prints the inherited PATH, or "-" when there is none, to show which case
    // failed.
    for (const Case& c : cases) EXPECT_EQ(detail::session_path(c.inherited, c.bin), c.expected) << c.inherited.value_or("-");
}

// Test: only PATH, HOME, USER and LANG pass through from the process. HTTPS_PROXY, SSH_AUTH_SOCK
// and the inherited ZARV_ROLE are dropped, and TERM is forced to xterm-256color. The bin folder
// goes in front of PATH, and the four ZARV_ variables come from the arguments, with session id 12
// written as "12".
TEST(SpawnEnv, ExactlyTheInheritedListTermLocaleAndSessionVariables) {
    const Env process{{"PATH", "/usr/bin"},      {"HOME", "/h"},         {"TERM", "dumb"},
                      {"HTTPS_PROXY", "p"},       {"SSH_AUTH_SOCK", "/s"}, {"LANG", "en_US.UTF-8"},
                      {"ZARV_ROLE", "intruder"}, {"USER", "u"}};
    const Env env = detail::spawn_env_from(process, std::string("/opt/zarv/bin"), "/proj", "TASK-007", "qa", 12);
    EXPECT_EQ(env, (Env{{"PATH", "/opt/zarv/bin:/usr/bin"},
                        {"HOME", "/h"},
                        {"USER", "u"},
                        {"LANG", "en_US.UTF-8"},
                        {"TERM", "xterm-256color"},
                        {"ZARV_PROJECT_ROOT", "/proj"},
                        {"ZARV_ROLE", "qa"},
                        {"ZARV_TASK_ID", "TASK-007"},
                        {"ZARV_SESSION_ID", "12"}}));
}

// Test: LANG=C gains an LC_CTYPE containing UTF-8, while LC_ALL=C is kept and gets no LC_CTYPE. A
// UTF-8 LANG needs no fix. A nullopt role becomes zuz, and an empty role with a task id becomes
// worker. Missing bin, PATH, task or session id leave their variables out entirely.
TEST(SpawnEnv, LocaleFixAndDefaultRole) {
    auto value = [](const Env& env, const std::string& name) -> Opt {
        for (const auto& [n, v] : env) {
            if (n == name) return v;
        }
        return std::nullopt;
    };
    const Env c_lang = detail::spawn_env_from({{"LANG", "C"}}, std::nullopt, "/p", std::nullopt, std::nullopt, 1);
    EXPECT_TRUE(value(c_lang, "LC_CTYPE").has_value());
    EXPECT_NE(value(c_lang, "LC_CTYPE")->find("UTF-8"), std::string::npos);
    EXPECT_EQ(value(c_lang, "ZARV_ROLE"), "zuz");
    EXPECT_EQ(value(c_lang, "ZARV_TASK_ID"), std::nullopt);
    EXPECT_EQ(value(c_lang, "PATH"), std::nullopt);

    const Env all_c = detail::spawn_env_from({{"LC_ALL", "C"}}, std::nullopt, "/p", "TASK-001", "", std::nullopt);
    EXPECT_EQ(value(all_c, "LC_ALL"), "C");
    EXPECT_EQ(value(all_c, "LC_CTYPE"), std::nullopt);
    EXPECT_EQ(value(all_c, "ZARV_ROLE"), "worker");
    EXPECT_EQ(value(all_c, "ZARV_SESSION_ID"), std::nullopt);

    const Env utf = detail::spawn_env_from({{"LANG", "en_US.UTF-8"}}, std::nullopt, "/p", std::nullopt, "apm", 2);
    EXPECT_EQ(value(utf, "LC_CTYPE"), std::nullopt);
}

// spawn_env reads the real process environment, so the test sets a ZARV_ variable there to show
// the filter also drops unlisted ZARV_ names. The variable is unset straight after the call so
// later tests do not see it.
TEST(SpawnEnv, ProcessEnvironmentIsFilteredToo) {
    ::setenv("ZARV_SECRET_FOR_TEST", "x", 1);
    const Env env = spawn_env("/p", std::nullopt, "zuz", 5);
    ::unsetenv("ZARV_SECRET_FOR_TEST");
    for (const auto& [name, value] : env) {
        EXPECT_NE(name, "ZARV_SECRET_FOR_TEST");
        EXPECT_NE(name, "ZARV_FAKES_DIR");
    }
}

class SpecTest : public testing::StartTest {
protected:
    // Every row gets session id 31 and conversation "conv-1". The test expects the adapter to
    // receive exactly these values.
    db::Session row(const std::string& role, std::optional<std::int64_t> qa_task = std::nullopt) {
        db::Session s;
        s.id = 31;
        s.role = role;
        s.qa_task = qa_task;
        s.conversation = "conv-1";
        return s;
    }
    std::optional<std::string> env_value(const SpawnSpec& spec, const std::string& name) {
        for (const auto& [n, v] : spec.env) {
            if (n == name) return v;
        }
        return std::nullopt;
    }
};

// Test: spec calls the adapter once per row. The builder row with a task reaches the adapter as
// worker and gets the worker rules for its id. The zuz rules follow the choice's "sandbox" value.
// QA and worker run in the task's worktree, the others in the repo. Only the worker sets
// spec.task_id, while QA carries qa_task and both expose the task id in the environment.
TEST_F(SpecTest, EachRoleGetsItsRulesFolderAndIds) {
    const std::int64_t id = add_task("Spec", "low", {}, true, "builder");
    const db::Task task = db::get_task(repo(), id);
    const fs::path wt = worktree(id);
    struct Case {
        std::string row_role;
        bool with_task;
        std::optional<std::int64_t> qa_task;
        std::string given_role;
        std::string rules;
        fs::path cwd;
        std::optional<std::int64_t> spec_task_id;
        Opt env_task;
    };
    const std::vector<Case> cases{
        {"zuz", false, std::nullopt, "zuz", agent_assets::zuz_rules("sandbox"), repo(), std::nullopt, std::nullopt},
        {"apm", false, std::nullopt, "apm", agent_assets::apm_prompt(), repo(), std::nullopt, std::nullopt},
        {"qa", true, id, "qa", agent_assets::qa_prompt(), wt, std::nullopt, "TASK-001"},
        {"zuz_review", false, std::nullopt, "zuz_review", agent_assets::reviewer_prompt(), repo(), std::nullopt,
         std::nullopt},
        {"apm_review", false, std::nullopt, "apm_review", agent_assets::reviewer_prompt(), repo(), std::nullopt,
         std::nullopt},
        {"builder", true, std::nullopt, "worker", agent_assets::worker_rules(id), wt, id, "TASK-001"},
    };
    for (const Case& c : cases) {
        // The fake adapter's records are cleared so index 0 always holds this case's call.
        claude->roles.clear();
        claude->spawned.clear();
        const Choice choice{claude.get(), "m", "high", "sandbox"};
        const SpawnSpec spec = detail::spec(repo(), row(c.row_role, c.qa_task),
                                            c.with_task ? std::optional<db::Task>(task) : std::nullopt, choice,
                                            "hello", false);
        SCOPED_TRACE(c.row_role);
        ASSERT_EQ(claude->roles.size(), 1u);
        EXPECT_EQ(claude->roles[0], c.given_role);
        EXPECT_EQ(claude->spawned[0].rules, c.rules);
        EXPECT_EQ(claude->spawned[0].conversation, "conv-1");
        EXPECT_EQ(claude->spawned[0].session_id, 31);
        EXPECT_EQ(claude->spawned[0].task_id, c.env_task);
        EXPECT_EQ(spec.role, c.row_role);
        EXPECT_EQ(spec.cwd, c.cwd);
        EXPECT_EQ(spec.task_id, c.spec_task_id);
        EXPECT_EQ(spec.qa_task, c.qa_task);
        EXPECT_EQ(env_value(spec, "ZARV_ROLE"), c.given_role);
        EXPECT_EQ(env_value(spec, "ZARV_TASK_ID"), c.env_task);
        EXPECT_EQ(env_value(spec, "ZARV_SESSION_ID"), "31");
        EXPECT_EQ(spec.argv, (std::vector<std::string>{"claude", c.given_role}));
    }
}

// Test: variables from the adapter's extra_env override spec's own, ZARV_ROLE included. A worker
// row without a task throws invalid_argument before the adapter is called. recorded keeps only the
// adapter name from a choice that sets nothing else.
TEST_F(SpecTest, AdapterVariablesWinAndAWorkerNeedsItsTask) {
    claude->extra_env = {{"ZARV_ROLE", "mine"}, {"EXTRA", "1"}};
    const SpawnSpec spec = detail::spec(repo(), row("zuz"), std::nullopt, Choice{claude.get()}, std::nullopt, false);
    EXPECT_EQ(env_value(spec, "ZARV_ROLE"), "mine");
    EXPECT_EQ(env_value(spec, "EXTRA"), "1");
    claude->roles.clear();
    EXPECT_THROW(detail::spec(repo(), row("worker"), std::nullopt, Choice{claude.get()}, std::nullopt, false),
                 std::invalid_argument);
    EXPECT_TRUE(claude->roles.empty());

    const db::Choice kept = detail::recorded(Choice{codex.get()});
    EXPECT_EQ(kept, (db::Choice{"codex", std::nullopt, std::nullopt}));
}

// Test: a second start on a project that is already set up returns the same root and reports no
// bootstrap steps.
TEST_F(SpecTest, StartOnASetUpProjectChangesNothing) {
    const StartResult first = start(repo());
    const StartResult again = start(repo());
    EXPECT_EQ(again.project_root, first.project_root);
    EXPECT_TRUE(again.bootstrap_steps.empty());
}

}  // namespace
}  // namespace zarv::orchestrator
