// Cancel, the clean-up of cancelled tasks, and the start-up repair.
#include "orchestrator/ends_fixture.hpp"

#include "git/git.hpp"

namespace zarv::testing {
namespace {

namespace orch = orchestrator;
using db::SessionStatus;
using db::TaskStatus;
using dbflow::raw;

// CancelTest reads a task's status from the card file on disk rather than the database, and reads
// the message and changed files of the newest commit.
class CancelTest : public EndsTest {
protected:
    std::string card_status(std::int64_t id) {
        return task_card::read_card(task_card::card_path(proj(), id)).fields.at("status");
    }
    std::string last_message() { return git("log -1 --format=%B"); }
    std::string last_files() { return git("show --name-only --format= HEAD"); }
};

TEST_F(CancelTest, BlankReasonIsRefusedBeforeTheLookup) {
    // Empty text, plain whitespace and a no-break space are all refused. Task 999 does not exist,
    // so getting this message and not "No such task" shows the reason is checked first.
    for (const std::string reason : {"", "   ", "\t\n \u00a0"}) {
        expect_refusal([&] { orch::cancel(proj(), 999, reason, false); }, "A reason is required to cancel a task.");
    }
}

TEST_F(CancelTest, PendingTaskIsCancelledWithItsCardCommitted) {
    const std::int64_t id = add_task();
    const std::string before = head();
    // The reason's surrounding whitespace is trimmed before it goes into the commit message.
    const orch::CancelResult result = orch::cancel(proj(), id, "  no longer needed \n", true);
    EXPECT_EQ(result.task_id, "TASK-001");
    EXPECT_EQ(result.name, "Do it");
    EXPECT_EQ(result.previous_status, "pending");
    // A pending task has nothing to remove, host or not.
    EXPECT_FALSE(result.cleanup_deferred);
    EXPECT_EQ(task_status(id), TaskStatus::CANCELLED);
    EXPECT_EQ(card_status(id), "cancelled");
    // Exactly one new commit lands on main. It touches only the card, and the checkout stays
    // clean.
    EXPECT_EQ(git_line("rev-parse HEAD~1"), before);
    EXPECT_EQ(last_message(), "TASK-001 [orchestrator]: cancelled\n\nReason: no longer needed\n\n");
    EXPECT_EQ(last_files(), "docs/TASKS/TASK-001.md\n");
    EXPECT_EQ(git_line("status --porcelain"), "");
}

TEST_F(CancelTest, RefusalsWriteNothing) {
    // A finished task cannot be cancelled, and neither its database status nor anything else
    // changes.
    const std::int64_t done = dbflow::task_in(proj(), TaskStatus::DONE);
    expect_refusal([&] { orch::cancel(proj(), done, "why", false); },
                   "TASK-001 is 'done'; only unpublished tasks can be cancelled.");
    EXPECT_EQ(task_status(done), TaskStatus::DONE);

    // The task is added with add_task's last argument false; even with its card written as
    // pending, it is refused as still being created, and card and status stay as they were.
    const std::int64_t fresh = add_task("Fresh", "medium", false);
    task_card::write_card(task_card::card_path(proj(), fresh), "Fresh", "worker", "Body\n", "pending");
    expect_refusal([&] { orch::cancel(proj(), fresh, "why", false); },
                   "TASK-002 is still being created; try again in a moment.");
    EXPECT_EQ(task_status(fresh), TaskStatus::PENDING);
    EXPECT_EQ(card_status(fresh), "pending");

    // Ids are zero-padded to three digits, so 42 reads TASK-042, in both cancel and
    // cleanup_cancelled.
    expect_refusal([&] { orch::cancel(proj(), 42, "why", false); }, "No such task: TASK-042");
    expect_refusal([&] { orch::cleanup_cancelled(proj(), 42); }, "No such task: TASK-042");
}

TEST_F(CancelTest, RunningTaskWithoutAHostIsRemovedAtOnce) {
    const std::int64_t id = add_task();
    const db::Session attempt = summon(id);
    // Unsubmitted work: a commit only on the branch, edits and new files.
    commit_file("work.txt", "work\n", "work", worktree(id));
    write_file(worktree(id) / "work.txt", "edited\n");
    write_file(worktree(id) / "new.txt", "new\n");

    // Without a host, unsubmitted work is thrown away at once. The worktree and the branch go even
    // though they hold a commit, an edit and a new file, and the attempt is aborted.
    const orch::CancelResult result = orch::cancel(proj(), id, "wrong idea", false);
    EXPECT_EQ(result.previous_status, "running");
    EXPECT_FALSE(result.cleanup_deferred);
    EXPECT_EQ(task_status(id), TaskStatus::CANCELLED);
    EXPECT_EQ(session_status(attempt.id), SessionStatus::ABORTED);
    EXPECT_FALSE(fs::exists(worktree(id)));
    EXPECT_FALSE(branch_exists(branch(id)));
    EXPECT_EQ(card_status(id), "cancelled");
    ASSERT_FALSE(agent->untrusted.empty());
    // The removed worktree's path is the last one passed to untrust.
    EXPECT_EQ(agent->untrusted.back(), worktree(id));
    // Nothing is left to remove, so cleanup_cancelled reports false.
    EXPECT_FALSE(orch::cleanup_cancelled(proj(), id));
}

TEST_F(CancelTest, WithAHostTheCleanUpIsDeferredAndTheReRunFinishesIt) {
    const std::int64_t id = add_task();
    summon(id);
    // With a host, cancel marks and commits the card but leaves the worktree and the branch, and
    // reports cleanup_deferred.
    const orch::CancelResult first = orch::cancel(proj(), id, "stop it", true);
    EXPECT_EQ(first.previous_status, "running");
    EXPECT_TRUE(first.cleanup_deferred);
    EXPECT_TRUE(fs::is_directory(worktree(id)));
    EXPECT_TRUE(branch_exists(branch(id)));
    const std::string after_first = head();

    // Re-run with a host: no move, no second commit, still deferred.
    const orch::CancelResult again = orch::cancel(proj(), id, "stop it", true);
    // The re-run accepts a task that is already cancelled, reports that status and makes no second
    // commit.
    EXPECT_EQ(again.previous_status, "cancelled");
    EXPECT_TRUE(again.cleanup_deferred);
    EXPECT_EQ(head(), after_first);
    EXPECT_TRUE(fs::is_directory(worktree(id)));

    // Re-run without a host removes what is left.
    const orch::CancelResult last = orch::cancel(proj(), id, "stop it", false);
    EXPECT_EQ(last.previous_status, "cancelled");
    EXPECT_FALSE(last.cleanup_deferred);
    EXPECT_EQ(head(), after_first);
    EXPECT_FALSE(fs::exists(worktree(id)));
    EXPECT_FALSE(branch_exists(branch(id)));
}

TEST_F(CancelTest, ReRunAfterAFailureThatFollowedTheMoveMarksTheCard) {
    // The move happened, then the run died before the card was committed.
    const std::int64_t id = add_task();
    summon(id);
    // Raw SQL sets up the state a crash after the database move leaves. The re-run then writes and
    // commits the card with its own reason.
    raw(proj(), "UPDATE tasks SET status = 'cancelled' WHERE id = " + std::to_string(id));
    const orch::CancelResult result = orch::cancel(proj(), id, "finish it", false);
    EXPECT_EQ(result.previous_status, "cancelled");
    EXPECT_EQ(card_status(id), "cancelled");
    EXPECT_EQ(last_message(), "TASK-001 [orchestrator]: cancelled\n\nReason: finish it\n\n");
    EXPECT_FALSE(fs::exists(worktree(id)));
}

// A card commit that git refuses (a dead git's index lock in main's
// checkout) leaves the card and the index as they were, so main's checkout
// still equals main's commit and the re-run marks and commits the card.
TEST_F(CancelTest, ACardCommitGitRefusesLeavesTheCardForTheReRun) {
    const std::int64_t id = add_task();
    summon(id);
    const std::string before = head();
    const fs::path index_lock = proj() / ".git" / "index.lock";
    // A leftover index.lock makes git refuse the card commit. The database move to cancelled has
    // already happened, so the task stays cancelled while the card on disk stays pending.
    write_file(index_lock, "");
    EXPECT_THROW(orch::cancel(proj(), id, "stop it", true), git::GitError);
    fs::remove(index_lock);
    EXPECT_EQ(task_status(id), TaskStatus::CANCELLED);
    EXPECT_EQ(card_status(id), "pending");
    // The tracked files still match HEAD and no commit was made, so the re-run starts from a clean
    // checkout.
    EXPECT_EQ(git("status --porcelain --untracked-files=no"), "");
    EXPECT_EQ(head(), before);

    orch::cancel(proj(), id, "stop it", true);
    EXPECT_EQ(card_status(id), "cancelled");
    EXPECT_EQ(last_message(), "TASK-001 [orchestrator]: cancelled\n\nReason: stop it\n\n");
    EXPECT_EQ(git("status --porcelain --untracked-files=no"), "");
}

TEST_F(CancelTest, CheckingTaskHasItsQaAbortedInTheSameMove) {
    const std::int64_t id = add_task();
    // submit followed by prepare_qa gives a checking task with a live QA session, and one cancel
    // call aborts that session too.
    submit(summon(id));
    const orch::SpawnSpec qa = orch::prepare_qa(proj(), id);
    orch::cancel(proj(), id, "enough", true);
    EXPECT_EQ(task_status(id), TaskStatus::CANCELLED);
    EXPECT_EQ(session_status(qa.session_id), SessionStatus::ABORTED);
}

TEST_F(CancelTest, MissingCardOrCardBehindALinkIsNotCommitted) {
    // (A task that has started: a pending one must have its card on main.)
    const std::int64_t missing = add_task("Missing");
    summon(missing);
    // With the card deleted from main by a commit, the task is still cancelled but no commit is
    // made.
    git("rm -q docs/TASKS/TASK-001.md && git commit -q -m gone");
    const std::string before = head();
    orch::cancel(proj(), missing, "gone", false);
    EXPECT_EQ(task_status(missing), TaskStatus::CANCELLED);
    EXPECT_EQ(head(), before);

    // The card's folder is a link to a folder outside the project.
    const std::int64_t linked = add_task("Linked");
    const fs::path outside = root() / "outside";
    fs::create_directories(outside);
    fs::copy(proj() / "docs" / "TASKS", outside, fs::copy_options::recursive);
    fs::remove_all(proj() / "docs" / "TASKS");
    // docs/TASKS becomes a link to a folder outside the project. Cancel makes no commit and leaves
    // the card behind the link at pending.
    fs::create_directory_symlink(outside, proj() / "docs" / "TASKS");
    const std::string linked_before = head();
    orch::cancel(proj(), linked, "linked", false);
    EXPECT_EQ(task_status(linked), TaskStatus::CANCELLED);
    EXPECT_EQ(head(), linked_before);
    EXPECT_EQ(task_card::read_card(outside / "TASK-002.md").fields.at("status"), "pending");
}

TEST_F(CancelTest, CleanUpRefusesATaskThatIsNotCancelled) {
    const std::int64_t id = add_task();
    summon(id);
    // A running task is refused, and its worktree and branch stay.
    expect_refusal([&] { orch::cleanup_cancelled(proj(), id); }, "TASK-001 is 'running', not 'cancelled'.");
    EXPECT_TRUE(fs::is_directory(worktree(id)));
    EXPECT_TRUE(branch_exists(branch(id)));

    orch::cancel(proj(), id, "now", true);
    // After a deferred cancel, the first clean-up removes the leftovers and returns true; the
    // second finds nothing and returns false.
    EXPECT_TRUE(orch::cleanup_cancelled(proj(), id));
    EXPECT_FALSE(orch::cleanup_cancelled(proj(), id));
    EXPECT_FALSE(fs::exists(worktree(id)));
    EXPECT_FALSE(branch_exists(branch(id)));
}

// ---- start-up repair --------------------------------------------------------------------

class ReconcileTest : public EndsTest {};

TEST_F(ReconcileTest, NothingToRepair) {
    // reconcile returns one line per repair, so an empty result means nothing was changed, both
    // for a fresh project and after an attempt has been submitted.
    EXPECT_TRUE(orch::reconcile(proj()).empty());
    const std::int64_t id = add_task();
    submit(summon(id));
    EXPECT_TRUE(orch::reconcile(proj()).empty());
}

TEST_F(ReconcileTest, RepairsInPassOrderAndOnlyOnce) {
    // 1: a worker left active on a running task.
    const std::int64_t worker = add_task("Worker");
    const db::Session attempt = summon(worker);
    // 2: QA left active on a checking task, after a verdict-less run.
    const std::int64_t checked = add_task("Checked");
    // The submitted commit is kept so the branch can later be checked to have returned to it.
    const std::string submission = submit(summon(checked));
    const orch::SpawnSpec qa = orch::prepare_qa(proj(), checked);
    // QA adds a commit in the worktree after the submission; after the repair the branch is back
    // at the submitted commit.
    commit_file("qa.txt", "qa\n", "qa commit", worktree(checked));
    // 3: a checking task whose QA never got a row.
    const std::int64_t bare = dbflow::task_in(proj(), TaskStatus::CHECKING, "worker");
    // 4: a cancelled task whose worktree and branch the host never removed.
    const std::int64_t dropped = add_task("Dropped");
    summon(dropped);
    orch::cancel(proj(), dropped, "dropped", true);
    // 5: a cancelled task with nothing left.
    const std::int64_t clean = add_task("Clean");
    orch::cancel(proj(), clean, "clean", false);
    // A ZUZ session and a review that never launched.
    const db::Session zuz = db::reserve_zuz(proj());
    const db::Session review = db::insert_review(proj(), "zuz_review", "look");

    // Session lines come first (worker, QA, ZUZ, review), then checking tasks, then cancelled
    // leftovers. The clean cancelled task gives no line and stays cancelled, and a second run
    // finds nothing.
    const std::vector<std::string> lines = orch::reconcile(proj());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "TASK-001 #1: process gone, session aborted; TASK-001 suspended",
                         "QA: process gone, session aborted",
                         "ZUZ: process gone, session aborted",
                         "ZUZ_REVIEW: process gone, session aborted",
                         "TASK-002: QA was cut short; QA: no verdict \u2014 waiting for you",
                         "TASK-003: QA never started; waiting for you",
                         "TASK-004: removed the cancelled task's worktree and branch",
                     }));
    EXPECT_EQ(session_status(attempt.id), SessionStatus::ABORTED);
    EXPECT_EQ(task_status(worker), TaskStatus::SUSPENDED);
    EXPECT_EQ(session_status(qa.session_id), SessionStatus::ABORTED);
    EXPECT_EQ(task_status(checked), TaskStatus::AWAITING_PUBLICATION);
    EXPECT_EQ(git_line("rev-parse " + branch(checked)), submission);
    EXPECT_EQ(task_status(bare), TaskStatus::AWAITING_PUBLICATION);
    EXPECT_FALSE(fs::exists(worktree(dropped)));
    EXPECT_FALSE(branch_exists(branch(dropped)));
    EXPECT_EQ(session_status(zuz.id), SessionStatus::ABORTED);
    EXPECT_EQ(session_status(review.id), SessionStatus::ABORTED);
    EXPECT_EQ(task_status(clean), TaskStatus::CANCELLED);

    EXPECT_TRUE(orch::reconcile(proj()).empty());
}

TEST_F(ReconcileTest, VerdictLeftAtStartupWaitsForTheOperator) {
    const std::int64_t id = add_task();
    submit(summon(id));
    const orch::SpawnSpec qa = orch::prepare_qa(proj(), id);
    // A recorded "fix" verdict is reported but not acted on. The task waits for publication with
    // no request set, and the QA session counts as completed, not aborted.
    ASSERT_TRUE(db::record_verdict(proj(), id, "fix", "Fix it."));
    EXPECT_EQ(orch::reconcile(proj()),
              std::vector<std::string>{"TASK-001: QA was cut short; QA: fix \u2014 waiting for you"});
    EXPECT_EQ(task_status(id), TaskStatus::AWAITING_PUBLICATION);
    EXPECT_FALSE(db::get_task(proj(), id).request);
    EXPECT_EQ(session_status(qa.session_id), SessionStatus::COMPLETED);
}

TEST_F(ReconcileTest, WorkerWhoseTaskMovedOnGetsNoSuspension) {
    const std::int64_t id = add_task();
    const db::Session attempt = summon(id);
    // The task has already left running, so the aborted worker's line has no suspension part.
    raw(proj(), "UPDATE tasks SET status = 'suspended' WHERE id = " + std::to_string(id));
    EXPECT_EQ(orch::reconcile(proj()), std::vector<std::string>{"TASK-001 #1: process gone, session aborted"});
    EXPECT_EQ(session_status(attempt.id), SessionStatus::ABORTED);
}

TEST_F(ReconcileTest, CrashBetweenTheTwoMovesOfAStopIsRepaired) {
    // A stop (or a process end) moved the attempt and died before it moved
    // the task: the task reads running with no live attempt.
    const std::int64_t id = add_task();
    const db::Session attempt = summon(id);
    // Aborting the session directly leaves the task running with no live attempt. stop refuses it,
    // and only reconcile suspends it, once.
    ASSERT_TRUE(db::set_session_status_if(proj(), attempt.id, SessionStatus::ACTIVE, SessionStatus::ABORTED));
    EXPECT_EQ(task_status(id), TaskStatus::RUNNING);
    expect_refusal([&] { orch::stop(proj(), id); }, "TASK-001 is not running; nothing to stop.");

    EXPECT_EQ(orch::reconcile(proj()), std::vector<std::string>{"TASK-001: running without a live session; suspended"});
    EXPECT_EQ(task_status(id), TaskStatus::SUSPENDED);
    EXPECT_TRUE(orch::reconcile(proj()).empty());
    // The task can be resumed again.
    EXPECT_TRUE(db::begin_attempt(proj(), id, TaskStatus::SUSPENDED, head()));
}

}  // namespace
}  // namespace zarv::testing
