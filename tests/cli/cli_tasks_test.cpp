// The task commands on real projects, run through the built program: the
// exact lines of approve, reject, cancel, wait and status, their refusals on
// standard error with exit 1, and the host lock's part in approve and cancel.
#include "cli_fixture.hpp"

#include "db/sql.hpp"
#include "orchestrator/ends.hpp"
#include "text.hpp"

namespace zarv::testing {
namespace {

// The report's own text as approve printed it is the orchestrator's; the
// command's part is the lines around it.
std::string summary_head(const std::string& id, const std::string& name) { return id + " \xE2\x80\x94 " + name + "\n"; }

// Approve's output is checked in three pieces: a prefix check on the summary head and the merge
// line, the merge's short hash on main, and the closing relay line. The report text between them
// belongs to the orchestrator, so it is not compared here.
TEST_F(CliProjectTest, ApprovePublishesAndPrintsTheSummaryThenResumesOnlyTheCleanUp) {
    MadeTask m = submitted_task("Add greeting");

    ZarvRun r = zarv({"approve", "TASK-001"});

    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can only match at the start, so comparing it with 0 asserts that the
    // output begins with the head followed by "Merged to main as ".
    EXPECT_EQ(r.out.rfind(summary_head("TASK-001", "Add greeting") + "Merged to main as ", 0), 0u) << r.out;
    const std::string merge = git_line("rev-parse main");
    // After the approve, main's tip is the new merge; the line shows the first eight characters of
    // its hash and is followed by a blank line.
    EXPECT_NE(r.out.find("Merged to main as " + merge.substr(0, 8) + ".\n\n"), std::string::npos);
    EXPECT_TRUE(text::ends_with(r.out, "\n\nRelay this summary to your ZUZ session.\n")) << r.out;
    EXPECT_EQ(task(m.id).status, db::TaskStatus::DONE);
    EXPECT_FALSE(fs::exists(m.worktree));

    // A second run finds the publication recorded: the resumed clean-up's
    // line, then the same summary.  The other spellings name the same task.
    ZarvRun again = zarv({"approve", "task-1"});
    ASSERT_EQ(again.code, 0) << again.err;
    // The resumed run prints its extra line and then exactly the first run's whole output, so the
    // summary is reprinted unchanged from the record.
    EXPECT_EQ(again.out, "TASK-001 was already merged; resumed cleanup.\n" + r.out);
    ZarvRun third = zarv({"approve", "1"});
    EXPECT_EQ(third.out, again.out);
}

// With close=false the worker's session stays completed rather than closed, so a live host still
// has it to close; approve refuses only while the host lock is taken.
TEST_F(CliProjectTest, ApproveOfACompletedSessionWaitsForALiveHostOnly) {
    MadeTask m = submitted_task("Add greeting", /*close=*/false);
    {
        // The lock lives only inside this block, so the approve after the block runs with no live
        // host.
        system::FileLock host_lock(host::lock_path(project()));
        // The refusal below depends on this lock being held, so the test stops here if it cannot
        // be taken.
        ASSERT_TRUE(host_lock.acquire(false));
        ZarvRun r = zarv({"approve", "TASK-001"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "zarv: The host is still closing this session; approve from the host or retry in a few seconds.\n");
        EXPECT_EQ(task(m.id).status, db::TaskStatus::AWAITING_PUBLICATION);
        EXPECT_TRUE(fs::exists(m.worktree));
    }
    // No host: the same task publishes.
    ZarvRun r = zarv({"approve", "TASK-001"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(task(m.id).status, db::TaskStatus::DONE);
}

// Unlike the case above, the session is already closed, so a held host lock does not stop the
// publication.
TEST_F(CliProjectTest, ApproveWithALiveHostPublishesAClosedSession) {
    MadeTask m = submitted_task("Add greeting");
    system::FileLock host_lock(host::lock_path(project()));
    ASSERT_TRUE(host_lock.acquire(false));
    ZarvRun r = zarv({"approve", "TASK-001"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(task(m.id).status, db::TaskStatus::DONE);
}

TEST_F(CliProjectTest, RejectKeepsTheWorktreeAndSaysHowToRetry) {
    MadeTask m = submitted_task("Add greeting");

    ZarvRun r = zarv({"reject", "TASK-001"});

    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "TASK-001 (Add greeting) rejected. Its worktree is kept.\n"
              "Retry it from the zarv host (select the task, press r).\n");
    EXPECT_EQ(task(m.id).status, db::TaskStatus::REJECTED);
    // A rejected task keeps its worktree for the retry the message names.
    EXPECT_TRUE(fs::exists(m.worktree));

    // A second reject is the orchestrator's refusal.
    ZarvRun again = zarv({"reject", "TASK-001"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "");
    // The refusal names both the current status and the only status reject accepts.
    EXPECT_EQ(again.err, "zarv: TASK-001 is 'rejected'; only 'awaiting_publication' tasks can be rejected.\n");
}

// The words after the task id are the reason; "too" and "big" are joined with one space and appear
// as "Reason: too big" in main's latest commit message.
TEST_F(CliProjectTest, CancelOfAPendingTaskPrintsOneLineAndRecordsTheJoinedReason) {
    std::int64_t id = add_task("Big thing");

    ZarvRun r = zarv({"cancel", "TASK-001", "too", "big"});

    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "TASK-001 (Big thing) cancelled, was 'pending'.\n");
    EXPECT_EQ(task(id).status, db::TaskStatus::CANCELLED);
    EXPECT_NE(git("log -1 --format=%B main").find("Reason: too big\n"), std::string::npos);
}

// While the host lock is held, cancel only records the status and leaves the worktree and branch
// for the host; the checks after the block show them still present.
TEST_F(CliProjectTest, CancelOfARunningTaskLeavesTheCleanUpToALiveHost) {
    MadeTask m = start_task("Running one");
    {
        system::FileLock host_lock(host::lock_path(project()));
        ASSERT_TRUE(host_lock.acquire(false));
        ZarvRun r = zarv({"cancel", "1", "not", "needed"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out,
                  "TASK-001 (Running one) cancelled, was 'running'.\n"
                  "The host removes the worktree and branch once no agent of it runs.\n");
    }
    EXPECT_TRUE(fs::exists(m.worktree));
    EXPECT_TRUE(branch_exists(m.branch));
    EXPECT_EQ(task(m.id).status, db::TaskStatus::CANCELLED);
}

// With no host, cancel removes the worktree and branch itself and says so in its second line.
TEST_F(CliProjectTest, CancelOfARunningTaskWithoutAHostRemovesWorktreeAndBranch) {
    MadeTask m = start_task("Running one");

    ZarvRun r = zarv({"cancel", "TASK-001", "not", "needed"});

    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "TASK-001 (Running one) cancelled, was 'running'.\n"
              "Its worktree and branch were removed.\n");
    EXPECT_FALSE(fs::exists(m.worktree));
    EXPECT_FALSE(branch_exists(m.branch));
}

TEST_F(CliProjectTest, CancelRefusesABlankReasonWritingNothing) {
    add_task("One");
    // A reason that is only whitespace counts as blank: exit 1, and the task stays pending.
    ZarvRun blank = zarv({"cancel", "TASK-001", " "});
    EXPECT_EQ(blank.code, 1);
    EXPECT_EQ(blank.err, "zarv: A reason is required to cancel a task.\n");
    EXPECT_EQ(task(1).status, db::TaskStatus::PENDING);
}

// "on" and "off" set the stored wait_for_approval flag, and each prints its own line; the flag can
// no longer change once the task is finished, and an unknown id is refused.
TEST_F(CliProjectTest, WaitFollowsTheStoredBoxAndRefusesAFinishedTask) {
    std::int64_t id = add_task("Held one");

    ZarvRun on = zarv({"wait", "TASK-001", "on"});
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_EQ(on.out, "TASK-001 waits for your approval when it finishes (zarv approve).\n");
    EXPECT_TRUE(task(id).wait_for_approval);

    ZarvRun off = zarv({"wait", "1", "off"});
    EXPECT_EQ(off.code, 0) << off.err;
    EXPECT_EQ(off.out, "TASK-001 is published automatically when it finishes.\n");
    EXPECT_FALSE(task(id).wait_for_approval);

    // This sets the status straight in the database, so the task reaches "done" without being run.
    db::force_task_status(project(), id, db::TaskStatus::DONE);
    ZarvRun done = zarv({"wait", "TASK-001", "on"});
    EXPECT_EQ(done.code, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, "zarv: TASK-001 is 'done'; its wait-for-approval box cannot change.\n");

    ZarvRun missing = zarv({"wait", "TASK-009", "on"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "zarv: No such task: TASK-009\n");
}

TEST_F(CliProjectTest, StatusPrintsTheOrchestratorsTable) {
    ZarvRun empty = zarv({"status"});
    EXPECT_EQ(empty.code, 0) << empty.err;
    // With no tasks, the command prints a one-line hint instead of an empty table.
    EXPECT_EQ(empty.out, "No tasks yet. Ask ZUZ to create one.\n");

    add_task("First");
    start_task("Second");
    ZarvRun r = zarv({"status"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The command's output is the orchestrator's formatted table plus one trailing newline.
    EXPECT_EQ(r.out, orchestrator::format_status_table(orchestrator::status(project())) + "\n");
    // The second column reads "--" for the pending task and "#1" for the started one.
    EXPECT_NE(r.out.find("TASK-001  --   pending"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TASK-002  #1   running"), std::string::npos) << r.out;
}

TEST_F(CliProjectTest, AStoredListOfTheWrongShapeIsOneRefusal) {
    const std::int64_t id = add_task("Hello");
    db::Connection conn = db::Connection::open(db::db_path(project()));
    // This stores a JSON object where a list of task numbers is expected.
    conn.execute("UPDATE tasks SET depends_on = '{\"1\": 2}' WHERE id = " + std::to_string(id));
    // The change is committed and the connection closed so that the program, a separate process,
    // reads the changed row.
    conn.commit();
    conn.close();
    ZarvRun r = zarv({"status"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The malformed field gives a single refusal line that names the task, and nothing is printed
    // on standard output.
    EXPECT_EQ(r.err, "zarv: TASK-001's depends_on in the database is not a list of task numbers.\n");
}

TEST_F(CliProjectTest, AnInvalidTaskIdIsRefusedAfterTheProjectIsFound) {
    // "0" is refused along with the non-numeric words, and each refusal quotes the word exactly as
    // typed.
    for (std::string word : {"abc", "0", "TASK-x"}) {
        SCOPED_TRACE(word);
        ZarvRun r = zarv({"approve", word});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zarv: Invalid task id: '" + word + "'\n");
    }
    // Outside a project the missing project is the refusal.
    fs::create_directories(root() / "plain");
    sh("git init -q -b main", root() / "plain");
    // In a git repository with no project, the project check comes before the id check, so "abc"
    // is reported as a missing project.
    ZarvRun r = zarv({"approve", "abc"}, root() / "plain");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zarv: No zarv project at " + (root() / "plain").string() + ". Run 'zarv start' first.\n");
}

TEST_F(CliProjectTest, TheTaskCommandsRefuseAFolderWithoutAProject) {
    fs::create_directories(root() / "plain");
    sh("git init -q -b main", root() / "plain");
    fs::create_directories(root() / "nowhere");
    const std::vector<std::vector<std::string>> commands{
        {"approve", "1"}, {"reject", "1"}, {"cancel", "1", "why"}, {"wait", "1", "on"}, {"status"}};
    for (const auto& words : commands) {
        SCOPED_TRACE(words[0]);
        // A git repository without a project and a folder outside any repository give different
        // refusals, and each names the folder it was run from.
        ZarvRun in_repo = zarv(words, root() / "plain");
        EXPECT_EQ(in_repo.code, 1);
        EXPECT_EQ(in_repo.out, "");
        EXPECT_EQ(in_repo.err,
                  "zarv: No zarv project at " + (root() / "plain").string() + ". Run 'zarv start' first.\n");
        ZarvRun outside = zarv(words, root() / "nowhere");
        EXPECT_EQ(outside.code, 1);
        EXPECT_EQ(outside.err, "zarv: " + (root() / "nowhere").string() +
                                   " is not inside a git repository. Run 'zarv start' here to initialize a project.\n");
    }
}

TEST_F(CliProjectTest, ZarvProjectRootNamesTheProjectWhateverTheFolder) {
    add_task("First");
    fs::create_directories(root() / "nowhere");
    // The variable applies only while env is alive; it lets status find the project even when run
    // from a folder outside any repository.
    ScopedEnv env("ZARV_PROJECT_ROOT", project().string());
    ZarvRun r = zarv({"status"}, root() / "nowhere");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("TASK-001"), std::string::npos);
}

}  // namespace
}  // namespace zarv::testing
