// The start-up repair's passes over publication and summon: an unfinished
// merge of approve's in the main checkout, a publication claimed and never
// recorded, and the worktree and branch of a start cut short, each built in
// the state a killed process leaves.  The kills themselves are in the
// host's tests.
#include "orchestrator/ends_fixture.hpp"

#include "git/git.hpp"
#include "project/main_lock.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace zarv::testing {
namespace {

namespace orch = zarv::orchestrator;
using db::SessionStatus;
using db::TaskStatus;

class RepairTest : public EndsTest {
protected:
    // A task whose worker submitted its work, then claimed by an approve
    // (`done` without a merge commit), with the report commit approve makes
    // before its claim.
    std::int64_t claimed(const std::string& name = "Do it") {
        const std::int64_t id = add_task(name);
        submit(summon(id), name + "\n");
        commit_file("report.md", "report of " + name + "\n", "report and card", worktree(id));
        EXPECT_TRUE(db::update_task_status_if(proj(), id, TaskStatus::AWAITING_PUBLICATION, TaskStatus::DONE));
        return id;
    }

    std::string approve_message(std::int64_t id) {
        return orch::detail::merge_message(db::get_task(proj(), id), branch(id));
    }

    // Begins merging `what` into the main checkout as git does and stops
    // where a killed git stops: with `committed` after the merge commit,
    // before git clears its merge state.
    void merge_stopped(const std::string& what, const std::string& message, bool committed) {
        git("merge -q --no-ff --no-commit -m " + shq(message) + " " + shq(what) + " 2>/dev/null");
        if (!committed) return;
        const fs::path dot_git = proj() / ".git";
        const std::string head = read_file(dot_git / "MERGE_HEAD");
        const std::string msg = read_file(dot_git / "MERGE_MSG");
        const std::string mode = read_file(dot_git / "MERGE_MODE");
        git("commit -q --no-edit");
        write_file(dot_git / "MERGE_HEAD", head);
        write_file(dot_git / "MERGE_MSG", msg);
        write_file(dot_git / "MERGE_MODE", mode);
    }

    bool merging() { return git::merge_state(proj()).has_value(); }
};

TEST_F(RepairTest, ApprovesMergeIsClearedAfterItsCommitAndAbortedBeforeIt) {
    struct Case {
        const char* what;
        bool committed;
        bool with_message;  // false: git was killed before it wrote MERGE_MSG
    };
    const Case cases[] = {
        {"after the merge commit", true, true},
        {"before the merge commit", false, true},
        {"before the merge message", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const std::int64_t id = claimed();
        const std::string before = head();
        merge_stopped(branch(id), approve_message(id), c.committed);
        if (!c.with_message) fs::remove(proj() / ".git" / "MERGE_MSG");
        const std::string merged = head();

        const std::vector<std::string> lines = orch::reconcile(proj());
        if (c.committed) {
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 "TASK-001: approve's merge into main was cut short after its commit; cleared the "
                                 "merge state",
                                 "TASK-001: approve was cut short after its merge into main; recorded the publication",
                             }));
            EXPECT_EQ(head(), merged);
            EXPECT_EQ(db::get_task(proj(), id).merge_commit_hash, merged);
            EXPECT_EQ(task_status(id), TaskStatus::DONE);
        } else {
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 "TASK-001: approve's merge into main was cut short before its commit; aborted the "
                                 "merge",
                                 "TASK-001: approve was cut short before its merge into main; waiting for you",
                             }));
            EXPECT_EQ(head(), before);
            EXPECT_FALSE(fs::exists(proj() / "work.txt"));
            EXPECT_EQ(task_status(id), TaskStatus::AWAITING_PUBLICATION);
            EXPECT_EQ(db::get_task(proj(), id).merge_commit_hash, std::nullopt);
        }
        EXPECT_FALSE(merging());
        EXPECT_EQ(git("status --porcelain --untracked-files=no"), "") << "index and working tree match main";
        EXPECT_TRUE(orch::reconcile(proj()).empty());
        // The main checkout takes commits again.
        commit_file("later.txt", "later\n", "later");
    }
}

TEST_F(RepairTest, AMergeThatApproveDidNotBeginIsLeftAloneAndNamed) {
    struct Case {
        const char* what;
        std::function<std::string(std::int64_t)> merge;  // begins it; MERGE_HEAD
    };
    const Case cases[] = {
        // The operator merges a task branch by hand, as a conflict's message
        // invites: git's own message.
        {"a task branch merged by hand",
         [this](std::int64_t id) {
             git("merge -q --no-ff --no-commit " + shq(branch(id)) + " 2>/dev/null");
             return git_line("rev-parse " + shq(branch(id)));
         }},
        {"a branch of no task",
         [this](std::int64_t) {
             git("checkout -q -b side");
             const std::string tip = commit_file("side.txt", "side\n", "side");
             git("checkout -q main");
             git("merge -q --no-ff --no-commit -m 'Merge side' side 2>/dev/null");
             return tip;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const std::int64_t id = claimed();
        const std::string merge_head = c.merge(id);
        const std::string status = git("status --porcelain");
        const std::string line = "main checkout: an unfinished merge that zarv did not start (MERGE_HEAD " +
                                 merge_head.substr(0, 8) + "); left alone";
        // Named at every start while it is there; the claim is still
        // settled, by what main holds.
        EXPECT_EQ(orch::reconcile(proj()),
                  (std::vector<std::string>{
                      line, "TASK-001: approve was cut short before its merge into main; waiting for you"}));
        EXPECT_EQ(orch::reconcile(proj()), std::vector<std::string>{line});
        ASSERT_TRUE(merging());
        EXPECT_EQ(git::merge_state(proj())->heads, std::vector<std::string>{merge_head});
        EXPECT_EQ(git("status --porcelain"), status);
    }
}

TEST_F(RepairTest, AClaimedTaskIsRecordedWhenMainHoldsItsMergeElseItWaitsAgain) {
    const std::int64_t merged = claimed("Merged");
    git("merge -q --no-ff -m 'by another hand' " + shq(branch(merged)));
    const std::string merge = head();
    const std::int64_t unmerged = claimed("Unmerged");
    // A branch still at its start commit is in main without any merge: a
    // later merge of another branch is not its publication.
    const std::int64_t empty = add_task("Empty");
    const db::Session attempt = summon(empty);
    ASSERT_TRUE(db::set_session_status_if(proj(), attempt.id, SessionStatus::ACTIVE, SessionStatus::ABORTED));
    dbflow::raw(proj(), "UPDATE tasks SET status = 'done' WHERE id = " + std::to_string(empty));
    // Recorded already: not touched.
    const std::int64_t other = claimed("Other");
    git("merge -q --no-ff -m 'other' " + shq(branch(other)));
    const std::string other_merge = head();
    ASSERT_TRUE(db::record_publication(proj(), other, other_merge));

    EXPECT_EQ(orch::reconcile(proj()),
              (std::vector<std::string>{
                  "TASK-001: approve was cut short after its merge into main; recorded the publication",
                  "TASK-002: approve was cut short before its merge into main; waiting for you",
                  "TASK-003: approve was cut short before its merge into main; waiting for you",
              }));
    EXPECT_EQ(db::get_task(proj(), merged).merge_commit_hash, merge);
    EXPECT_EQ(task_status(merged), TaskStatus::DONE);
    EXPECT_EQ(task_status(unmerged), TaskStatus::AWAITING_PUBLICATION);
    EXPECT_EQ(db::get_task(proj(), empty).merge_commit_hash, std::nullopt);
    EXPECT_EQ(task_status(empty), TaskStatus::AWAITING_PUBLICATION);
    EXPECT_EQ(db::get_task(proj(), other).merge_commit_hash, other_merge);
    EXPECT_TRUE(orch::reconcile(proj()).empty());
}

// While another command holds main's lock (a live approve, or the git
// merge of a killed one), its unfinished merge and its claim are its own:
// the repair leaves both, says so, and settles them once the lock is free.
TEST_F(RepairTest, APublicationWhoseOwnerHoldsMainsLockIsLeftUntilItEnds) {
    const std::int64_t id = claimed();
    const std::string before = head();
    merge_stopped(branch(id), approve_message(id), false);
    const std::string status = git("status --porcelain");

    project::MainLock owner(proj());
    ASSERT_TRUE(owner.acquire(0));
    const orch::StartupRepair repair = orch::reconcile_at_start(proj());
    EXPECT_TRUE(repair.publication_left);
    EXPECT_EQ(repair.lines, std::vector<std::string>{"main checkout: another zarv command is changing main; its "
                                                     "publications are settled once it ends"});
    EXPECT_EQ(orch::repair_publication(proj()), std::nullopt);
    EXPECT_TRUE(merging());
    EXPECT_EQ(git("status --porcelain"), status);
    EXPECT_EQ(task_status(id), TaskStatus::DONE);

    owner.release();
    EXPECT_EQ(orch::repair_publication(proj()),
              (std::vector<std::string>{
                  "TASK-001: approve's merge into main was cut short before its commit; aborted the merge",
                  "TASK-001: approve was cut short before its merge into main; waiting for you",
              }));
    EXPECT_FALSE(merging());
    EXPECT_EQ(head(), before);
    EXPECT_EQ(task_status(id), TaskStatus::AWAITING_PUBLICATION);
}

// A repair that fails is one line saying what to do, and every other
// repair still runs: here a git killed while it held main's index lock
// left its lock file, so undoing approve's merge fails; the file is named
// with the command that removes it, never removed, and the dead session is
// settled all the same.
TEST_F(RepairTest, ARepairThatFailsIsALineAndTheOthersStillRun) {
    const std::int64_t id = claimed();
    const std::int64_t live = add_task("Live");
    const db::Session attempt = summon(live);
    merge_stopped(branch(id), approve_message(id), false);
    const fs::path index_lock = proj() / ".git" / "index.lock";
    write_file(index_lock, "");

    const std::vector<std::string> lines = orch::reconcile(proj());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("main checkout: settling an unfinished merge failed \u2014 git merge --abort failed", 0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find("; finish or undo it by hand (git merge --abort), then restart the host"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "main checkout: git's lock file " + index_lock.string() +
                            " is there; if no git command runs in the project, remove it: rm '" +
                            index_lock.string() + "'"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "TASK-002 #1: process gone, session aborted; TASK-002 suspended"),
              lines.end());
    EXPECT_TRUE(fs::exists(index_lock));
    EXPECT_TRUE(merging());
    EXPECT_EQ(db::get_session(proj(), attempt.id).status, SessionStatus::ABORTED);

    // Once the operator removed the file, the next start settles the merge.
    fs::remove(index_lock);
    const std::vector<std::string> again = orch::reconcile(proj());
    EXPECT_EQ(again.front(),
              "TASK-001: approve's merge into main was cut short before its commit; aborted the merge");
    EXPECT_FALSE(merging());
    EXPECT_EQ(task_status(id), TaskStatus::AWAITING_PUBLICATION);
}

TEST_F(RepairTest, ACutShortStartIsRemovedUnlessItsBranchHoldsWorkOfItsOwn) {
    // Branch and worktree made, no attempt recorded.
    const std::int64_t full = add_task("Full");
    git("worktree add -q " + shq(worktree(full).string()) + " -b " + shq(branch(full)) + " main");
    // Only the branch: git was cut short before the worktree.
    const std::int64_t bare = add_task("Bare");
    git("branch " + shq(branch(bare)) + " main");
    // Someone worked on the branch by hand.
    const std::int64_t worked = add_task("Worked");
    git("worktree add -q " + shq(worktree(worked).string()) + " -b " + shq(branch(worked)) + " main");
    commit_file("hand.txt", "hand\n", "by hand", worktree(worked));
    // A started task keeps its branch: its attempt names it.
    const std::int64_t started = add_task("Started");
    const db::Session attempt = summon(started);
    ASSERT_TRUE(db::set_session_status_if(proj(), attempt.id, SessionStatus::ACTIVE, SessionStatus::ABORTED));
    ASSERT_TRUE(db::update_task_status_if(proj(), started, TaskStatus::RUNNING, TaskStatus::SUSPENDED));

    const std::string kept = "TASK-003: kept branch worker/TASK-003, left by a start that was cut short: it holds "
                             "commits of its own";
    EXPECT_EQ(orch::reconcile(proj()), (std::vector<std::string>{
                                           "TASK-001: removed the worktree and branch of a start that was cut short",
                                           "TASK-002: removed the worktree and branch of a start that was cut short",
                                           kept,
                                       }));
    for (const std::int64_t id : {full, bare}) {
        EXPECT_FALSE(branch_exists(branch(id)));
        EXPECT_FALSE(fs::exists(worktree(id)));
        EXPECT_EQ(task_status(id), TaskStatus::PENDING);
    }
    EXPECT_TRUE(branch_exists(branch(worked)));
    EXPECT_TRUE(fs::exists(worktree(worked) / "hand.txt"));
    EXPECT_TRUE(branch_exists(branch(started)));
    EXPECT_TRUE(fs::exists(worktree(started)));
    EXPECT_EQ(git::worktree_list(proj()).size(), 3u);
    // The kept branch is named at every start.
    EXPECT_EQ(orch::reconcile(proj()), std::vector<std::string>{kept});

    // The removed ones start again.
    const orch::SpawnSpec spec = orch::prepare_worker(proj(), full);
    EXPECT_EQ(task_status(full), TaskStatus::RUNNING);
    EXPECT_EQ(spec.cwd, worktree(full));
}

}  // namespace
}  // namespace zarv::testing
