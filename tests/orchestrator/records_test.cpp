// The orchestrator's records, errors and tables.
#include "orchestrator/orchestrator.hpp"

#include "start_fixture.hpp"

#include <gtest/gtest.h>

namespace zarv::orchestrator {
namespace {

using db::TaskStatus;

TEST(OrchestratorRecords, SpawnSpecTaskNamesTheSessionsTask) {
    // A spec with a task id in its third field names that task; qa_task is left empty when the
    // seventh argument is omitted.
    SpawnSpec worker{1, "worker", 7, {"x"}, {}, "/r"};
    EXPECT_EQ(worker.task(), 7);
    EXPECT_EQ(worker.qa_task, std::nullopt);
    // A QA spec has no task id of its own, so task() falls back to its qa_task of 9.
    SpawnSpec qa{2, "qa", std::nullopt, {"x"}, {}, "/r", 9};
    EXPECT_EQ(qa.task(), 9);
    // With neither a task id nor a qa_task, task() has nothing to return.
    SpawnSpec zuz{3, "zuz", std::nullopt, {"x"}, {}, "/r"};
    EXPECT_EQ(zuz.task(), std::nullopt);

    testing::FakeAdapter fake;
    // Choice holds only a pointer to the adapter, so the fake must outlive it; model, effort and
    // permission start unset.
    Choice choice{&fake};
    EXPECT_EQ(choice.model, std::nullopt);
    EXPECT_EQ(choice.effort, std::nullopt);
    EXPECT_EQ(choice.permission, std::nullopt);
}

TEST(OrchestratorRecords, MergeConflictErrorKeepsPathsAndSaysWhatToDo) {
    // The message names the task twice, puts the branch into the git merge hint, and joins the
    // paths with ", " in the order given.
    MergeConflictError error("TASK-007", "worker/TASK-007", {"docs/a.md", "docs/b.md"});
    EXPECT_EQ(error.paths, (std::vector<std::string>{"docs/a.md", "docs/b.md"}));
    EXPECT_STREQ(error.what(),
                 "TASK-007 conflicts with main in: docs/a.md, docs/b.md. main was not changed. Resolve by hand "
                 "(git merge worker/TASK-007, fix, commit, then zarv approve TASK-007), or reject and retry the "
                 "task, or cancel it.");
    // Binding through the base reference shows that callers catching OrchestratorError can still
    // downcast and reach the paths.
    const OrchestratorError& base = error;
    EXPECT_NE(dynamic_cast<const MergeConflictError*>(&base), nullptr);
    // With a single path there is no separator left over: the text reads "main in: a. main was".
    MergeConflictError one("TASK-001", "w/TASK-001", {"a"});
    EXPECT_NE(std::string(one.what()).find("main in: a. main was"), std::string::npos);
}

TEST(OrchestratorRecords, ActionTableByState) {
    std::vector<std::string> names;
    // ACTION_STATES is an ordered sequence of (name, states) pairs, and this checks its order, not
    // just its contents.
    for (const auto& [name, states] : ACTION_STATES) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"summon", "retry", "stop", "approve", "reject", "cancel", "wait"}));
    // "wait" comes last and lists every status except DONE and CANCELLED.
    EXPECT_EQ(ACTION_STATES.back().second,
              (std::vector<TaskStatus>{TaskStatus::PENDING, TaskStatus::RUNNING, TaskStatus::AWAITING_PUBLICATION,
                                       TaskStatus::CHECKING, TaskStatus::REJECTED, TaskStatus::SUSPENDED}));
    // Index 5 is "cancel": the same six states as "wait" but in another order, so these
    // comparisons are order-sensitive.
    EXPECT_EQ(ACTION_STATES[5].second,
              (std::vector<TaskStatus>{TaskStatus::PENDING, TaskStatus::RUNNING, TaskStatus::SUSPENDED,
                                       TaskStatus::REJECTED, TaskStatus::AWAITING_PUBLICATION,
                                       TaskStatus::CHECKING}));
    // The lambda inverts the table: for one status, it gives the action names whose lists contain
    // it, in table order.
    auto allowed = [](TaskStatus s) {
        std::vector<std::string> out;
        for (const auto& [name, states] : ACTION_STATES) {
            for (TaskStatus t : states) {
                if (t == s) out.push_back(name);
            }
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(allowed(TaskStatus::PENDING), (V{"summon", "cancel", "wait"}));
    EXPECT_EQ(allowed(TaskStatus::RUNNING), (V{"stop", "cancel", "wait"}));
    EXPECT_EQ(allowed(TaskStatus::AWAITING_PUBLICATION), (V{"approve", "reject", "cancel", "wait"}));
    EXPECT_EQ(allowed(TaskStatus::CHECKING), (V{"stop", "cancel", "wait"}));
    EXPECT_EQ(allowed(TaskStatus::REJECTED), (V{"retry", "cancel", "wait"}));
    EXPECT_EQ(allowed(TaskStatus::SUSPENDED), (V{"retry", "cancel", "wait"}));
    // Finished tasks allow no action at all.
    EXPECT_EQ(allowed(TaskStatus::DONE), V{});
    EXPECT_EQ(allowed(TaskStatus::CANCELLED), V{});
    // The summon test expects this same value in a spawned session's TERM.
    EXPECT_EQ(SESSION_TERM, "xterm-256color");
}

TEST(OrchestratorRecords, QaEndLineAndPublish) {
    struct Case {
        QaEnd end;
        std::string line;
        bool publish;
    };
    // Each QaEnd is built from the task id, a verdict, an optional new status and an optional
    // note. A non-empty note or a missing status turns any verdict into a "QA ended" line. An
    // empty note counts as no note. Only "pass" with AWAITING_PUBLICATION and no note publishes.
    const std::vector<Case> cases{
        {{"TASK-001", "pass", std::nullopt}, "QA ended", false},
        {{"TASK-001", "pass", TaskStatus::AWAITING_PUBLICATION, "reset failed"},
         "QA ended (pass); reset failed; waiting for you", false},
        {{"TASK-001", std::nullopt, TaskStatus::AWAITING_PUBLICATION, "boom"},
         "QA ended (no verdict); boom; waiting for you", false},
        {{"TASK-001", "fix", TaskStatus::REJECTED}, "QA: fix \u2014 sent back to its worker", false},
        {{"TASK-001", "pass", TaskStatus::AWAITING_PUBLICATION}, "QA: pass", true},
        {{"TASK-001", "pass", TaskStatus::AWAITING_PUBLICATION, ""}, "QA: pass", true},
        {{"TASK-001", "operator", TaskStatus::AWAITING_PUBLICATION}, "QA: operator \u2014 waiting for you", false},
        {{"TASK-001", std::nullopt, TaskStatus::AWAITING_PUBLICATION}, "QA: no verdict \u2014 waiting for you",
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.end.line(), c.line);
        // Streaming the expected line names the failing case.
        EXPECT_EQ(c.end.publish(), c.publish) << c.line;
    }
}

// The fixture gives each lookup test a fresh repository and database.
class LookupTest : public testing::StartTest {};

TEST_F(LookupTest, UnknownTaskIsAnOrchestratorErrorWithTheDatabaseMessage) {
    try {
        // Task 42 was never inserted; get_task turns the database error into an OrchestratorError
        // and keeps it as cause().
        detail::get_task(repo(), 42);
        FAIL();
    } catch (const OrchestratorError& e) {
        // Ids print as TASK- followed by three zero-padded digits.
        EXPECT_STREQ(e.what(), "No such task: TASK-042");
        EXPECT_TRUE(e.cause());
    }
    // The agent "builder" becomes the branch prefix checked below.
    const std::int64_t id = add_task("x", "low", {}, false, "builder");
    const db::Task task = detail::get_task(repo(), id);
    // The worktree sits under .zarv/worktrees and is named by the formatted id; the branch is
    // "<agent>/<formatted id>".
    const auto [worktree, branch] = detail::worktree_and_branch(repo(), task);
    EXPECT_EQ(worktree, repo() / ".zarv" / "worktrees" / "TASK-001");
    EXPECT_EQ(branch, "builder/TASK-001");
}

}  // namespace
}  // namespace zarv::orchestrator
