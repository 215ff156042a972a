// The worker's submission: what is committed and recorded, the refusals, the
// suspensions, the counted git failures, the time budget and lost races.
#include "tools/tools_fixture.hpp"

namespace zarv::testing {
namespace {

using db::SessionStatus;
using db::TaskStatus;
using tools::complete_task;

class SubmissionTest : public ToolsTest {
protected:
    // The defaults pad changes_applied and notes with blanks and newlines, so any test using them
    // also checks that the recorded values come back trimmed ("Did the work." and "tested").
    tools::CompletedTask submit_as_worker(std::int64_t id, const std::string& changes = "  Did the work.\n",
                                          const std::string& notes = " tested \n") {
        // Passes the worker environment for the same task id, so the role and task checks pass and
        // the call goes on to the later checks.
        return complete_task(proj(), id, changes, notes, worker(id));
    }
    // The task's worktree with an unfinished merge of main that conflicts on
    // shared.txt.
    void conflicting_merge(std::int64_t id) {
        // The branch commit comes first in the worktree, and then main changes the same file
        // differently, so merging main into the branch must stop on a conflict in shared.txt.
        commit_file("shared.txt", "branch\n", "branch side", worktree(id));
        commit_file("shared.txt", "main\n", "main side");
        // sh_status is used because the conflicting merge exits non-zero, which is expected; the
        // assertion below confirms shared.txt is the only unmerged path.
        sh_status("git merge --no-edit main", worktree(id));
        ASSERT_EQ(git("diff --name-only --diff-filter=U", worktree(id)), "shared.txt\n");
    }
};

TEST_F(SubmissionTest, CommitsEverythingAndRecordsTheSubmission) {
    const std::int64_t id = add_task("Do it");
    const db::Session attempt = summon(id);
    write_file(worktree(id) / "new.txt", "new\n");
    write_file(worktree(id) / "ignored.log", "log\n");
    // ignored.log is written as well, but the commit checked below lists only new.txt, so that
    // file stays out of the submission.
    const tools::CompletedTask done = submit_as_worker(id);
    EXPECT_EQ(done.task_id, "TASK-001");
    EXPECT_EQ(done.status, "awaiting_publication");
    EXPECT_FALSE(done.already_submitted);
    EXPECT_EQ(done.submission_hash, head(worktree(id)));
    // Only checks that a duration is present, not its value.
    EXPECT_TRUE(done.duration);
    // The message is "<task id> [worker]: <title>", then a blank line and the trimmed changes
    // text; the last empty line comes from git log's own output.
    EXPECT_EQ(git("log -1 --format=%B", worktree(id)), "TASK-001 [worker]: Do it\n\nDid the work.\n\n");
    EXPECT_EQ(git("show --name-only --format= HEAD", worktree(id)), "new.txt\n");

    const db::Session row = db::get_session(proj(), attempt.id);
    EXPECT_EQ(row.status, SessionStatus::COMPLETED);
    EXPECT_EQ(row.submission_hash, done.submission_hash);
    EXPECT_EQ(row.changes_applied, "Did the work.");
    EXPECT_EQ(row.notes, "tested");
    EXPECT_EQ(task_status(id), TaskStatus::AWAITING_PUBLICATION);

    // Asked again: the same answer, no git, nothing written, whatever the
    // task has become meanwhile.
    orchestrator::mark_exited(proj(), attempt.id);
    // The snapshot covers every table's rows, the project files, HEAD, the index and status, so an
    // equal snapshot after the repeat shows nothing was written.
    const std::string before = snapshot();
    const tools::CompletedTask again = submit_as_worker(id);
    EXPECT_TRUE(again.already_submitted);
    EXPECT_EQ(again.submission_hash, done.submission_hash);
    EXPECT_EQ(again.status, "awaiting_publication");
    EXPECT_EQ(snapshot(), before);
    // A blank summary is refused even then.
    expect_tool_error([&] { submit_as_worker(id, " \n"); }, "'changes_applied' must not be empty.");
}

TEST_F(SubmissionTest, NothingNewToCommitRecordsTheHeadAsItIs) {
    const std::int64_t id = add_task();
    const db::Session attempt = summon(id);
    // Nothing changed: the start commit itself is the submission.
    EXPECT_EQ(submit_as_worker(id).submission_hash, *attempt.start_commit);

    // The worker committed everything itself: no commit of ours.
    const std::int64_t second = add_task("Second");
    // A second task gets its own worktree, so the worker's own commit below is kept apart from the
    // first task.
    summon(second);
    // commit_file returns the new hash, which must be recorded as it is; the subject check shows
    // no commit was added on top.
    const std::string own = commit_file("a.txt", "a\n", "my own commit", worktree(second));
    EXPECT_EQ(submit_as_worker(second).submission_hash, own);
    EXPECT_EQ(git("log -1 --format=%s", worktree(second)), "my own commit\n");
}

TEST_F(SubmissionTest, AnUnfinishedMergeIsConcludedAndItsMarkersAreRefused) {
    const std::int64_t id = add_task();
    summon(id);
    conflicting_merge(id);

    // Still unmerged with a marker line: refused, nothing counted or moved.
    const std::string before = snapshot();
    // Refused because shared.txt is still unmerged and still has a marker line; the message names
    // each such file.
    expect_tool_error([&] { submit_as_worker(id); },
                      "Conflict markers remain in: shared.txt. Resolve them and call complete_task again.");
    EXPECT_EQ(snapshot(), before);
    // A count of 0 shows that a marker refusal is not one of the counted git failures.
    EXPECT_EQ(db::latest_session_for_task(proj(), id)->submission_failures, 0);

    // Resolved to the branch's own side and added: the index equals HEAD,
    // and a commit is still made, which concludes the merge.
    write_file(worktree(id) / "shared.txt", "branch\n");
    git("add shared.txt", worktree(id));
    // Status 0 means the staged content equals HEAD, yet the submission below still makes the
    // commit that ends the merge.
    ASSERT_EQ(sh_status("git diff --cached --quiet", worktree(id)).status, 0);
    const tools::CompletedTask done = submit_as_worker(id);
    EXPECT_EQ(done.status, "awaiting_publication");
    // rev-list --parents prints the commit and then each parent, each as 40 hex digits plus a
    // separator, so 3 * 41 characters means exactly two parents.
    EXPECT_EQ(git("rev-list --parents -n 1 HEAD", worktree(id)).size(), 3 * 41u);  // two parents
    EXPECT_EQ(git("log -1 --format=%s", worktree(id)), "TASK-001 [worker]: Do it\n");
    // `|| true` keeps the command successful when MERGE_HEAD is absent, so empty output means the
    // merge state is gone.
    EXPECT_EQ(git("rev-parse -q --verify MERGE_HEAD || true", worktree(id)), "");
}

TEST_F(SubmissionTest, ConflictedFilesThatAreGoneOrLinksAreNotRead) {
    const std::int64_t id = add_task();
    summon(id);
    conflicting_merge(id);
    // With the conflicted file deleted, left_markers must skip it and report nothing.
    fs::remove(worktree(id) / "shared.txt");
    // target.txt lies outside the worktree and holds a marker, so linking to it shows that a
    // symlink is not followed.
    write_file(root() / "target.txt", "<<<<<<< HEAD\n");
    EXPECT_EQ(tools::detail::left_markers(worktree(id)), std::vector<std::string>{});
    fs::create_symlink(root() / "target.txt", worktree(id) / "shared.txt");
    EXPECT_EQ(tools::detail::left_markers(worktree(id)), std::vector<std::string>{});
    fs::remove(worktree(id) / "shared.txt");
    // None of these lines counts: the "=======" line alone, an indented marker, or a marker with
    // no space after it.
    write_file(worktree(id) / "shared.txt", "ok\n=======\n <<<<<<< indented\n<<<<<<<no blank\n");
    EXPECT_EQ(tools::detail::left_markers(worktree(id)), std::vector<std::string>{});
    // A lone carriage return ends a line, so ">>>>>>> main" begins a line and shared.txt is
    // reported.
    write_file(worktree(id) / "shared.txt", "ok\r>>>>>>> main\r\n");
    EXPECT_EQ(tools::detail::left_markers(worktree(id)), std::vector<std::string>{"shared.txt"});
}

TEST_F(SubmissionTest, RefusalsBeforeAnyWork) {
    const std::int64_t id = add_task();
    const std::int64_t pending = add_task("Pending");
    summon(id);
    const std::string before = snapshot();
    // The role check refuses a qa session even though the task is running.
    expect_tool_error([&] { complete_task(proj(), id, "x", "", Env{{"ZARV_ROLE", "qa"}}); },
                      "complete_task is for worker sessions only.");
    // An empty environment passes the role check, so the later checks are reached: a tab alone
    // counts as empty, unknown ids are named as TASK-042, and a pending task is refused by its
    // status.
    expect_tool_error([&] { complete_task(proj(), id, "\t", "", Env{}); }, "'changes_applied' must not be empty.");
    expect_tool_error([&] { complete_task(proj(), 42, "x", "", Env{}); }, "No such task: TASK-042");
    expect_tool_error([&] { complete_task(proj(), pending, "x", "", Env{}); },
                      "TASK-002 is 'pending', not 'running'. complete_task rejected; nothing was changed.");
    EXPECT_EQ(snapshot(), before);

    // Stopped before the call: refused by the running check.
    orchestrator::stop(proj(), id);
    expect_tool_error([&] { submit_as_worker(id); },
                      "TASK-001 is 'suspended', not 'running'. complete_task rejected; nothing was changed.");
    // Running without an active attempt (a writer died half-way).
    db::force_task_status(proj(), id, TaskStatus::RUNNING);
    expect_tool_error([&] { submit_as_worker(id); }, "TASK-001 has no active session.");
}

TEST_F(SubmissionTest, AWorktreeThatCannotTakeTheSubmissionSuspendsTheTask) {
    // Each case pairs a way of spoiling the worktree with the cause that must begin the suspension
    // message.
    struct Case {
        std::function<void(std::int64_t)> spoil;
        std::function<std::string()> cause;
    };
    // cause is a function so that the start-commit case can read main's head only when the message
    // is checked.
    auto fixed = [](std::string text) { return [text] { return text; }; };
    const std::vector<Case> cases = {
        {[&](std::int64_t id) { git("checkout -q -b other", worktree(id)); },
         fixed("The worktree is on 'other', not the task branch 'worker/TASK-001'.")},
        {[&](std::int64_t id) { git("checkout -q --detach", worktree(id)); },
         fixed("The worktree is on 'HEAD', not the task branch 'worker/TASK-001'.")},
        {[&](std::int64_t id) {
             // An empty rebase-merge directory in the worktree's own git directory is enough to
             // count as a rebase in progress; no rebase is run.
             const fs::path gitdir = git_line("rev-parse --absolute-git-dir", worktree(id));
             fs::create_directories(gitdir / "rebase-merge");
         },
         fixed("A git rebase is in progress in the worktree.")},
        {[&](std::int64_t id) {
             const std::string start = *db::latest_session_for_task(proj(), id)->start_commit;
             // Resetting to the start commit's parent leaves the start commit unreachable from the
             // branch; the expected text shows main's head, cut to 8 characters, as that start
             // commit.
             git("reset -q --hard " + start + "~1", worktree(id));
         },
         [&] { return "The task's start commit " + head().substr(0, 8) + " is not in its branch."; }},
        {[&](std::int64_t id) { git("worktree remove --force " + shq(worktree(id).string())); },
         fixed("The task worktree is missing: " + worktree(1).string() + ".")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause());
        // Each case in a fresh task 1 of a fresh database.
        for (const auto& task : db::list_tasks(proj())) {
            // Every task is cancelled before the rows are deleted, so nothing from the previous
            // case is left live.
            orchestrator::cancel(proj(), task.id, "reset", false);
        }
        // Clearing sqlite_sequence restarts the numbering, so the next task is 1, as asserted
        // below.
        exec_sql("DELETE FROM sessions; DELETE FROM tasks; DELETE FROM sqlite_sequence;");
        // Removes docs, prunes the worktree records and deletes the task branch so that summon can
        // create worker/TASK-001 again; `|| true` covers a branch that does not exist.
        sh("rm -rf docs && git worktree prune && (git branch -D worker/TASK-001 >/dev/null 2>&1 || true)", proj());
        const std::int64_t id = add_task();
        ASSERT_EQ(id, 1);
        summon(id);
        c.spoil(id);
        try {
            submit_as_worker(id);
            // Reached only if the submission threw no suspension.
            ADD_FAILURE();
        } catch (const tools::SubmissionSuspended& e) {
            EXPECT_EQ(std::string(e.what()), c.cause() +
                                                  "\nThe submission was not accepted and TASK-001 is suspended; your "
                                                  "work is kept in the worktree. Stop here.");
        }
        EXPECT_EQ(task_status(id), TaskStatus::SUSPENDED);
        // A suspension aborts the attempt as well as suspending the task.
        EXPECT_EQ(db::latest_session_for_task(proj(), id)->status, SessionStatus::ABORTED);
    }
}

TEST_F(SubmissionTest, GitFailuresAreCountedAndTheThirdSuspends) {
    const std::int64_t id = add_task();
    summon(id);
    write_file(worktree(id) / "w.txt", "w\n");
    use_fake_git();
    // Every command whose arguments match "commit*" now fails with "fatal: commit broke".
    fake_git("FAKE_GIT_FAIL", "commit*");
    // Each counted failure reports how many of 3 attempts remain: 2, then 1.
    expect_tool_error([&] { submit_as_worker(id); },
                      "The submission was not accepted: git commit failed: fatal: commit broke\nFix the cause and call "
                      "complete_task again (2 attempts left).");
    expect_tool_error([&] { submit_as_worker(id); },
                      "The submission was not accepted: git commit failed: fatal: commit broke\nFix the cause and call "
                      "complete_task again (1 attempt left).");
    // After two failures the task is still running; the third call suspends it.
    EXPECT_EQ(task_status(id), TaskStatus::RUNNING);
    try {
        submit_as_worker(id);
        ADD_FAILURE();
    } catch (const tools::SubmissionSuspended& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Git failed 3 times. Last error: fatal: commit broke\nThe submission was not accepted and TASK-001 "
                  "is suspended; your work is kept in the worktree. Stop here.");
    }
    EXPECT_EQ(task_status(id), TaskStatus::SUSPENDED);

    // A retry is a new attempt that counts from 0 and takes up the worktree.
    retry(id, TaskStatus::SUSPENDED);
    // Only "rev-parse HEAD" fails now, so the commit is made but reading its hash fails, which
    // counts as failure 1 of 3.
    fake_git("FAKE_GIT_FAIL", "rev-parse HEAD");
    expect_tool_error([&] { submit_as_worker(id); },
                      "The submission was not accepted: git rev-parse failed: fatal: rev-parse broke\nFix the cause "
                      "and call complete_task again (2 attempts left).");
    // The commit made before rev-parse failed is what the next call records.
    fake_git("FAKE_GIT_FAIL", std::nullopt);
    const std::string committed = head(worktree(id));
    EXPECT_EQ(git("show --name-only --format= HEAD", worktree(id)), "w.txt\n");
    // Nothing is left to commit, so the earlier commit is recorded and HEAD does not move.
    EXPECT_EQ(submit_as_worker(id).submission_hash, committed);
    EXPECT_EQ(head(worktree(id)), committed);
}

TEST_F(SubmissionTest, AGitStepPastTheBudgetSuspendsNamingTheWholeBudget) {
    const std::int64_t id = add_task();
    summon(id);
    use_fake_git();
    // The diff step sleeps for 30 s, far past the half-second budget set below for this scope.
    fake_git("FAKE_GIT_SLOW", "diff*");
    tools::detail::Limits quick;
    quick.submit_git_seconds = 0.5;
    tools::detail::LimitsOverride in_force(quick);
    try {
        submit_as_worker(id);
        ADD_FAILURE();
    } catch (const tools::SubmissionSuspended& e) {
        // The expected text says 60 s rather than the 0.5 s in force.
        EXPECT_EQ(std::string(e.what()),
                  "git diff took longer than 60 s.\nThe submission was not accepted and TASK-001 is suspended; your "
                  "work is kept in the worktree. Stop here.");
    }
    EXPECT_EQ(task_status(id), TaskStatus::SUSPENDED);
    // A timeout suspends the task without adding to the failure count.
    EXPECT_EQ(db::latest_session_for_task(proj(), id)->submission_failures, 0);
}

TEST_F(SubmissionTest, AStopBetweenTheCommitAndTheRecordWins) {
    const std::int64_t id = add_task();
    summon(id);
    write_file(worktree(id) / "w.txt", "w\n");
    use_fake_git();
    fake_git("FAKE_GIT_HOLD", "commit*");
    // The thread waits for the commit to finish and pause, then stops the task and lets git go on,
    // so the stop lands between the commit and the record.
    std::thread stopper = release_after_hold([&] { orchestrator::stop(proj(), id); });
    expect_tool_error([&] { submit_as_worker(id); }, "TASK-001 was stopped or cancelled; nothing was submitted.");
    stopper.join();
    EXPECT_EQ(task_status(id), TaskStatus::SUSPENDED);
    const std::string committed = head(worktree(id));
    EXPECT_EQ(git("show --name-only --format= HEAD", worktree(id)), "w.txt\n");
    // The commit stays in the worktree, but no hash is recorded for the attempt.
    EXPECT_FALSE(db::latest_session_for_task(proj(), id)->submission_hash);

    // After a retry, nothing new: that same head is recorded.
    fake_git("FAKE_GIT_HOLD", std::nullopt);
    retry(id, TaskStatus::SUSPENDED);
    // After the retry there is nothing new to commit, so that same head is recorded.
    EXPECT_EQ(submit_as_worker(id).submission_hash, committed);
}

TEST_F(SubmissionTest, ASuspensionAfterACancelSaysSo) {
    const std::int64_t id = add_task();
    summon(id);
    // Being on "other" makes the worktree check suspend the submission.
    git("checkout -q -b other", worktree(id));
    use_fake_git();
    // The cancel lands while the worktree is being checked.
    fake_git("FAKE_GIT_HOLD", "worktree list*");
    // The cancel lands while "worktree list" is held, during the worktree check.
    std::thread canceller = release_after_hold([&] { orchestrator::cancel(proj(), id, "no longer needed", true); });
    try {
        submit_as_worker(id);
        ADD_FAILURE();
    } catch (const tools::SubmissionSuspended& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The worktree is on 'other', not the task branch 'worker/TASK-001'.\nThe submission was not "
                  "accepted; TASK-001 was stopped or cancelled meanwhile. Stop here.");
    }
    canceller.join();
    // The task ends cancelled, not suspended, and the message above says it was stopped or
    // cancelled meanwhile.
    EXPECT_EQ(task_status(id), TaskStatus::CANCELLED);
}

}  // namespace
}  // namespace zarv::testing
