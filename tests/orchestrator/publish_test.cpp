// approve: the submission guard, the report and card commit, the --no-ff
// merge with its message, the record, the clean-up, and every re-run after a
// run that stopped part-way.
#include "orchestrator/publish_fixture.hpp"

#include "git/git.hpp"
#include "project/main_lock.hpp"

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

namespace zarv::testing {
namespace {

using orchestrator::approve;
using orchestrator::ApproveResult;
using orchestrator::MergeConflictError;
using orchestrator::OrchestratorError;
using S = db::TaskStatus;

// The message of the OrchestratorError that `f` raises ("" when none).
template <class F>
std::string refusal(F&& f) {
    // MergeConflictError is caught before the general OrchestratorError so its text gets the
    // "conflict: " prefix, which lets a test tell a conflict from any other refusal by the string
    // alone. Any other exception type is not caught here and reaches the test as a failure.
    try {
        f();
    } catch (const MergeConflictError& e) {
        return std::string("conflict: ") + e.what();
    } catch (const OrchestratorError& e) {
        return e.what();
    }
    // An empty result means `f` returned normally; the guard cases rely on this to express a pass.
    return "";
}

// The shared closing sentence of both submission-guard refusals. It is built from the id so a test
// can compare the whole message exactly.
std::string recovery(const std::string& id) {
    return "Nothing was published. Reject and retry " + id +
           " so the worker submits the changes for review, or undo them by hand and approve again.";
}

// The whole publication in one approve call: the report commit, the merge, the database record and
// the clean-up.
TEST_F(PublishTest, PublishesTheSubmissionWithReportAndCardThenCleansUp) {
    Made m = make_task();
    const std::string before = main_head();

    ApproveResult r = approve(project(), m.id);

    EXPECT_EQ(r.task_id, "TASK-001");
    EXPECT_EQ(r.name, "Add greeting");
    EXPECT_FALSE(r.phase_one_skipped);
    EXPECT_TRUE(r.cleaned_up);

    // One merge on main, recorded on the task.
    const std::string merge = main_head();
    EXPECT_EQ(r.merge_commit, merge);
    // The merge's first parent is the main that existed before the call. This shows a real merge
    // commit was made on top of main rather than a fast-forward.
    EXPECT_EQ(git_line("rev-parse " + merge + "^1"), before);
    // make_task commits the card straight onto main, so before approve main holds no merges and
    // this count is exactly approve's one.
    EXPECT_EQ(merges_on_main(), 1);
    db::Task t = task(m);
    EXPECT_EQ(t.status, S::DONE);
    EXPECT_EQ(t.merge_commit_hash, merge);

    // The merge message's two paragraphs.
    EXPECT_EQ(git("log -1 --format=%B " + merge), "Merge branch 'worker/TASK-001'\n\nTASK-001 [worker]: Add greeting\n\n");

    // The report commit on the branch holds exactly the report and the card.
    const std::string report_commit = git_line("rev-parse " + merge + "^2");
    EXPECT_EQ(git_line("log -1 --format=%s " + report_commit), "TASK-001 [orchestrator]: report and card");
    EXPECT_EQ(paths_of(report_commit), "agent-sessions/TASK-001/report.md\ndocs/TASKS/TASK-001.md\n");
    // The report commit sits directly on the submission, with no commit between the worker's work
    // and the orchestrator's.
    EXPECT_EQ(git_line("rev-parse " + report_commit + "^"), m.submission);

    // The report as committed is the result's, rendered for the submission.
    const std::string on_main = file_at("main", "agent-sessions/TASK-001/report.md");
    EXPECT_EQ(r.report_text, on_main);
    // An rfind at position 0 that returns 0 is a starts-with test: the report opens with its title
    // line.
    EXPECT_EQ(on_main.rfind("# Task Completion Report: TASK-001", 0), 0u);
    // The submission marker is what a later run checks before reusing a report.
    // ReusesOnlyAReportWrittenForTheSameSubmission relies on it.
    EXPECT_NE(on_main.find(report::submission_marker(m.submission)), std::string::npos);
    EXPECT_NE(on_main.find("src/hello.txt"), std::string::npos);
    EXPECT_NE(on_main.find("Added a greeting."), std::string::npos);
    // make_task writes the card as "pending", so this status comes from the card rewrite inside
    // the report commit.
    EXPECT_NE(file_at("main", "docs/TASKS/TASK-001.md").find("status: done"), std::string::npos);
    EXPECT_EQ(file_at("main", "src/hello.txt"), "hello\n");

    // Clean-up: worktree and branch gone, the programs told.
    EXPECT_FALSE(fs::exists(m.worktree));
    EXPECT_FALSE(branch_exists(m.branch));
    // The recorder is the only program in the override installed by SetUp. It must be told about
    // exactly this worktree, once.
    EXPECT_EQ(recorder_.untrusted, std::vector<fs::path>{m.worktree});
}

TEST_F(PublishTest, ASecondApproveOnlyCleansUpAndReadsTheReportBackFromTheMerge) {
    Made m = make_task();
    ApproveResult first = approve(project(), m.id);
    // The clean-up phase runs whatever the root's checkout is on.
    git("checkout -q -b elsewhere");

    // The task is already recorded as done, so this run skips publishing. The report it returns is
    // read from the existing merge rather than the worktree, which is already gone.
    ApproveResult again = approve(project(), m.id);

    EXPECT_TRUE(again.phase_one_skipped);
    EXPECT_FALSE(again.cleaned_up);
    EXPECT_EQ(again.merge_commit, first.merge_commit);
    EXPECT_EQ(again.report_text, first.report_text);
    EXPECT_EQ(again.name, "Add greeting");
    EXPECT_EQ(recorder_.untrusted.size(), 2u);  // told every time
    git("checkout -q main");
    EXPECT_EQ(merges_on_main(), 1);
}

TEST_F(PublishTest, RefusesEveryStateButAwaitingPublicationWritingNothing) {
    // Each status is forced onto its own task in the same project, so ids grow with each
    // iteration. Distinct names and files keep the submissions apart.
    for (S status : {S::RUNNING, S::CHECKING, S::REJECTED, S::SUSPENDED, S::PENDING, S::CANCELLED}) {
        SCOPED_TRACE(std::string(db::to_text(status)));
        Made m = make_task("Task " + std::string(db::to_text(status)), {{std::string(db::to_text(status)) + ".txt", "x\n"}});
        // make_task leaves the task awaiting publication (RefusesWhenTheRootIsNotOnMain checks
        // this). The forced status is the only difference from a publishable task.
        db::force_task_status(project(), m.id, status);
        const std::string before = main_head();
        EXPECT_EQ(refusal([&] { approve(project(), m.id); }),
                  m.id_text + " is '" + std::string(db::to_text(status)) +
                      "'; only 'awaiting_publication' tasks can be approved.");
        EXPECT_EQ(main_head(), before);
        EXPECT_EQ(task(m).status, status);
        // No report file in the worktree shows the refusal came before anything was written.
        EXPECT_FALSE(fs::exists(report::report_path(m.worktree, m.id_text)));
    }
    // Id 42 was never inserted. format_task_id pads to three digits, so it reads TASK-042 just as
    // 1 reads TASK-001.
    EXPECT_EQ(refusal([&] { approve(project(), 42); }), "No such task: TASK-042");
}

TEST_F(PublishTest, RefusesWhenTheRootIsNotOnMain) {
    Made m = make_task();
    // Both a different branch and a detached HEAD sitting on main's own commit are refused, so the
    // check looks at the branch checked out, not the commit.
    for (const std::string& checkout : {std::string("checkout -q -b other"), std::string("checkout -q --detach main")}) {
        SCOPED_TRACE(checkout);
        git(checkout);
        EXPECT_EQ(refusal([&] { approve(project(), m.id); }), "Switch to main before approving.");
        EXPECT_FALSE(fs::exists(report::report_path(m.worktree, m.id_text)));
        EXPECT_EQ(task(m).status, S::AWAITING_PUBLICATION);
        // Return to main so the next case starts from the same checkout.
        git("checkout -q main");
    }
    EXPECT_EQ(merges_on_main(), 0);
}

TEST_F(PublishTest, RefusesWithoutACompletedLatestAttempt) {
    // No attempt at all.
    std::int64_t bare = db::insert_task(project(), "Bare", "worker", "b");
    db::force_task_status(project(), bare, S::AWAITING_PUBLICATION);
    EXPECT_EQ(refusal([&] { approve(project(), bare); }), "TASK-001 has no completed worker session.");

    // An earlier attempt completed, the latest is active, then aborted.
    Made m = make_task();
    ASSERT_TRUE(db::reject_task(project(), m.id));
    // After a reject, a new attempt opens an active session. Only this latest attempt counts, so
    // the earlier completed one does not satisfy approve.
    auto retry = db::begin_attempt(project(), m.id, S::REJECTED, m.start);
    ASSERT_TRUE(retry);
    db::force_task_status(project(), m.id, S::AWAITING_PUBLICATION);
    EXPECT_EQ(refusal([&] { approve(project(), m.id); }), "TASK-002 has no completed worker session.");
    // An aborted latest session is refused just like an active one.
    ASSERT_TRUE(db::set_session_status_if(project(), retry->id, db::SessionStatus::ACTIVE, db::SessionStatus::ABORTED));
    EXPECT_EQ(refusal([&] { approve(project(), m.id); }), "TASK-002 has no completed worker session.");
    EXPECT_FALSE(fs::exists(report::report_path(m.worktree, m.id_text)));
}

TEST_F(PublishTest, RefusesAMissingWorktree) {
    Made m = make_task();
    // git drops the worktree, but the database still names its path. The refusal quotes that path.
    git("worktree remove --force " + shq(m.worktree.string()));
    EXPECT_EQ(refusal([&] { approve(project(), m.id); }), "Worktree is missing: " + m.worktree.string());
    EXPECT_EQ(task(m).status, S::AWAITING_PUBLICATION);
}

TEST_F(PublishTest, RefusesASubmissionThatWasNotRecorded) {
    std::int64_t id = db::insert_task(project(), "Old", "worker", "b");
    // The worktree is built by hand because make_task would record a submission, which is exactly
    // what this case lacks.
    fs::path wt = project() / ".zarv/worktrees/TASK-001";
    git("worktree add -q " + shq(wt.string()) + " -b worker/TASK-001 main");
    auto s = db::begin_attempt(project(), id, S::PENDING, main_head());
    ASSERT_TRUE(s);
    // An old version completed the session without keeping the commit.
    db::complete_session(project(), s->id, "Did it.");
    db::force_task_status(project(), id, S::AWAITING_PUBLICATION);
    EXPECT_EQ(refusal([&] { approve(project(), id); }),
              "TASK-001 has no recorded submission (finished before v0.3.2). Reject and retry it, or cancel it.");
    EXPECT_FALSE(fs::exists(report::report_path(wt, "TASK-001")));
}


// Each way the worktree can differ from the submission, applied to a fresh
// task; `expect` is the list of named paths, "" for a pass.
struct GuardCase {
    // Names the case in the trace.
    const char* what;
    // A shell command run after the submission was recorded.
    const char* shell;  // run in the worktree after the submission
    // The comma-separated paths expected in the refusal, sorted.
    const char* expect;
};

TEST_F(PublishTest, TheGuardNamesEveryPathChangedAfterTheSubmission) {
    // A later commit, staged and unstaged edits, deletions and untracked files all count. Files
    // matched by .gitignore (*.log) and the task's own report and card do not.
    const GuardCase cases[] = {
        {"later commit", "echo more > later.txt && git add later.txt && git commit -q -m later", "later.txt"},
        {"staged edit", "echo changed > src/hello.txt && git add src/hello.txt", "src/hello.txt"},
        {"unstaged edit", "echo changed > shared.txt", "shared.txt"},
        {"deletion", "rm src/hello.txt", "src/hello.txt"},
        {"untracked", "mkdir -p new && echo n > new/file.txt", "new/file.txt"},
        {"several, sorted, each once",
         "echo a > a.txt && echo b > B.txt && git add a.txt && git commit -q -m a && echo again > a.txt && "
         "echo x > src/hello.txt",
         "B.txt, a.txt, src/hello.txt"},
        {"ignored file", "echo log > debug.log", ""},
        {"report and card only",
         "mkdir -p agent-sessions/TASK-001 && echo draft > agent-sessions/TASK-001/report.md && "
         "echo edited >> docs/TASKS/TASK-001.md",
         ""},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh project each time, so every case is task 1.
        TearDown();
        SetUp();
        Made m = make_task();
        sh(c.shell, m.worktree);
        const db::Task t = task(m);
        // The guard is called directly with the task and its recorded submission, separately from
        // approve.
        const std::string got = refusal([&] { orchestrator::detail::guard_submission(m.worktree, t, m.submission); });
        // An empty expect marks a pass: the guard must not throw at all.
        if (std::string(c.expect).empty()) {
            EXPECT_EQ(got, "");
        } else {
            // The submission is shown by its first 8 characters. In the "several" case, B.txt
            // sorts before a.txt because uppercase comes first in byte order, and a.txt is named
            // once although it was both committed and then edited again.
            EXPECT_EQ(got, "TASK-001 changed after its submission " + m.submission.substr(0, 8) + ": " + c.expect +
                               ". " + recovery("TASK-001"));
            // approve refuses the same way, before writing anything.
            EXPECT_EQ(refusal([&] { approve(project(), m.id); }), got);
            EXPECT_FALSE(fs::exists(report::report_path(m.worktree, m.id_text)));
            // No merge shows the guard ran before anything reached main.
            EXPECT_EQ(merges_on_main(), 0);
        }
    }
}

TEST_F(PublishTest, RefusesABranchResetBehindItsSubmission) {
    Made m = make_task();
    // The reset drops the submission commit, leaving the branch at main's card commit.
    sh("git reset -q --hard HEAD~1", m.worktree);
    EXPECT_EQ(refusal([&] { approve(project(), m.id); }),
              "TASK-001's submission " + m.submission.substr(0, 8) + " is no longer in its branch. " +
                  recovery("TASK-001"));
    // A commit git does not know is no longer in the branch either.
    const db::Task t = task(m);
    // A hash of forty 'a's names no commit in this repository. The guard treats it as missing from
    // the branch too, and prints its first 8 characters.
    EXPECT_NE(refusal([&] {
                  orchestrator::detail::guard_submission(m.worktree, t, std::string(40, 'a'));
              }).find("'s submission aaaaaaaa is no longer in its branch."),
              std::string::npos);
}

TEST_F(PublishTest, RefusesToWriteTheReportBehindALink) {
    // The worker's submission itself made agent-sessions a link leading out.
    fs::create_directories(root() / "outside");
    Made m = make_task();
    // The worker commits a symlink named agent-sessions that points outside the project, which is
    // where the report would be written.
    sh("ln -s " + shq((root() / "outside").string()) + " agent-sessions && git add agent-sessions && "
       "git commit -q -m link",
       m.worktree);
    // A new attempt records the link commit as the submission. Without it, the link commit would
    // come after make_task's submission and the guard would refuse first.
    ASSERT_TRUE(db::reject_task(project(), m.id));
    auto again = db::begin_attempt(project(), m.id, S::REJECTED, m.start);
    ASSERT_TRUE(again);
    ASSERT_TRUE(db::record_submission(project(), again->id, head(m.worktree), "Linked.", std::nullopt));
    ASSERT_TRUE(db::set_session_status_if(project(), again->id, db::SessionStatus::COMPLETED,
                                          db::SessionStatus::CLOSED));

    EXPECT_EQ(refusal([&] { approve(project(), m.id); }),
              "agent-sessions/TASK-001/report.md lies behind a link; zarv writes only into real folders inside the "
              "project, so nothing was written.");
    // The outside directory stays empty: nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(root() / "outside"));
    EXPECT_EQ(merges_on_main(), 0);
}

TEST_F(PublishTest, ReusesOnlyAReportWrittenForTheSameSubmission) {
    struct Case {
        const char* what;
        bool same_submission;
        const char* title;
        bool reused;
    };
    const Case cases[] = {
        {"same submission", true, "# Task Completion Report: TASK-001", true},
        {"another submission", false, "# Task Completion Report: TASK-001", false},
        {"another title", true, "# Notes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Made m = make_task();
        // The "another submission" case uses a marker for a forty-'b' hash, which never matches
        // the real submission.
        const std::string marker = report::submission_marker(c.same_submission ? m.submission : std::string(40, 'b'));
        const std::string hand = std::string(c.title) + "\n\nWritten by an earlier run.\n\n" + marker + "\n";
        // The hand-written report sits in the worktree before approve. The guard ignores the
        // report path, so it does not block approval.
        report::write_report_atomic(report::report_path(m.worktree, m.id_text), hand);

        // Reuse needs both the report title line and the marker for this submission. Changing
        // either one makes the report fall through to a fresh render.
        EXPECT_EQ(orchestrator::detail::reusable_report(report::report_path(m.worktree, m.id_text), m.submission)
                      .has_value(),
                  c.reused);
        ApproveResult r = approve(project(), m.id);
        const std::string on_main = file_at("main", "agent-sessions/TASK-001/report.md");
        EXPECT_EQ(r.report_text, on_main);
        if (c.reused) {
            // A reused report is committed byte for byte.
            EXPECT_EQ(on_main, hand);
        } else {
            EXPECT_NE(on_main.find(report::submission_marker(m.submission)), std::string::npos);
            EXPECT_EQ(on_main.find("Written by an earlier run."), std::string::npos);
        }
    }
    // A path with no file gives no report to reuse.
    EXPECT_EQ(orchestrator::detail::reusable_report(root() / "none.md", "abc"), std::nullopt);
}

TEST_F(PublishTest, WithoutACardTheReportCommitHoldsTheReportAlone) {
    // No files means make_task's work commit is empty (--allow-empty), so the card is still
    // present until the next line removes it.
    Made m = make_task("Drop the card", {});
    // The worker's submission removed its card.
    sh("git rm -q docs/TASKS/TASK-001.md && git commit -q -m drop", m.worktree);
    // A second attempt makes the card-dropping commit the recorded submission. This also makes the
    // attempt count two.
    ASSERT_TRUE(db::reject_task(project(), m.id));
    auto again = db::begin_attempt(project(), m.id, S::REJECTED, m.start);
    ASSERT_TRUE(again);
    ASSERT_TRUE(db::record_submission(project(), again->id, head(m.worktree), "Dropped.", std::nullopt));
    ASSERT_TRUE(db::set_session_status_if(project(), again->id, db::SessionStatus::COMPLETED,
                                          db::SessionStatus::CLOSED));

    ApproveResult r = approve(project(), m.id);
    // With no card in the branch, only the report is added; no card is recreated.
    EXPECT_EQ(paths_of(r.merge_commit + "^2"), "agent-sessions/TASK-001/report.md\n");
    // Both attempts counted in the report.
    EXPECT_NE(r.report_text.find("- **Attempts:** 2\n"), std::string::npos);
}


TEST_F(PublishTest, AConflictChangesNothingOnMainAndAHandMergeIsRecorded) {
    // The worker and main both change line two of shared.txt, so a merge must conflict.
    Made m = make_task("Edit shared", {{"shared.txt", "one\nTWO (worker)\nthree\n"}});
    write_file(project() / "shared.txt", "one\ntwo (main)\nthree\n");
    git("commit -q -am 'main moved'");
    const std::string before = main_head();

    try {
        approve(project(), m.id);
        ADD_FAILURE() << "no conflict";
    } catch (const MergeConflictError& e) {
        // The conflicting paths are listed on the exception so a caller can name them.
        EXPECT_EQ(e.paths, std::vector<std::string>{"shared.txt"});
        EXPECT_EQ(std::string(e.what()).rfind("TASK-001 conflicts with main in: shared.txt. main was not changed.", 0),
                  0u);
    }
    // main, its index and its checkout as they were; the branch holds the
    // report commit.
    EXPECT_EQ(main_head(), before);
    // A clean status and no MERGE_HEAD show approve aborted its failed merge completely.
    EXPECT_EQ(git("status --porcelain"), "");
    EXPECT_FALSE(fs::exists(project() / ".git" / "MERGE_HEAD"));
    // The branch keeps the report commit, so a later run can merge it without writing the report
    // again.
    EXPECT_EQ(git_line("log -1 --format=%s " + m.branch), "TASK-001 [orchestrator]: report and card");
    EXPECT_EQ(task(m).status, S::AWAITING_PUBLICATION);

    // The operator merges by hand, as the message says.
    EXPECT_NE(sh_status("git merge -q worker/TASK-001 >/dev/null 2>&1", project()).status, 0);
    write_file(project() / "shared.txt", "one\ntwo (both)\nthree\n");
    git("add shared.txt && git commit -q -m 'resolved by hand'");
    const std::string by_hand = main_head();

    // The branch is now in main through a merge commit. approve finds that merge and records it
    // rather than merging again.
    ApproveResult r = approve(project(), m.id);
    EXPECT_EQ(r.merge_commit, by_hand);
    EXPECT_EQ(main_head(), by_hand);  // no merge of its own
    EXPECT_EQ(merges_on_main(), 1);
    EXPECT_EQ(task(m).merge_commit_hash, by_hand);
    EXPECT_TRUE(r.cleaned_up);
    EXPECT_FALSE(branch_exists(m.branch));
}

// approve accepts a branch already in main only when a merge commit brought it there.
TEST_F(PublishTest, RefusesABranchInMainWithoutAMergeCommit) {
    Made m = make_task();
    // The report commit made, then main fast-forwarded to the branch: the
    // branch is in main, but no merge brought it there.
    report::write_report_atomic(report::report_path(m.worktree, m.id_text),
                                "# Task Completion Report: TASK-001\n\n" + report::submission_marker(m.submission) +
                                    "\n");
    task_card::update_status(task_card::card_path(m.worktree, m.id), db::TaskStatus::DONE);
    sh("git add -- agent-sessions docs && git commit -q -m report", m.worktree);
    // A fast-forward puts the branch into main without any merge commit.
    git("merge -q --ff-only worker/TASK-001");
    EXPECT_EQ(refusal([&] { approve(project(), m.id); }),
              "worker/TASK-001 is already merged into main but its merge commit could not be found.");
    // The refusal leaves the task unrecorded, still awaiting publication.
    EXPECT_EQ(task(m).status, S::AWAITING_PUBLICATION);
}

TEST_F(PublishTest, AMergeThatGitRefusesLeavesMainAndTheTaskWaiting) {
    // The branch changes shared.txt, so uncommitted edits to that file in the root block git's
    // merge.
    Made m = make_task("Edit shared", {{"shared.txt", "one\ntwo\nthree\nfour\n"}});
    // Uncommitted changes in the root's checkout that the merge would
    // overwrite.
    write_file(project() / "shared.txt", "local edit\n");
    const std::string before = main_head();

    const std::string got = refusal([&] { approve(project(), m.id); });
    const std::string head_text =
        "git refused to merge into main because local changes would be overwritten. Commit or stash the affected "
        "files, then re-run 'zarv approve TASK-001'.\n\n";
    // The message starts with approve's explanation; git's own output, which names shared.txt,
    // follows after the blank line.
    EXPECT_EQ(got.rfind(head_text, 0), 0u) << got;
    EXPECT_NE(got.find("shared.txt"), std::string::npos);
    EXPECT_EQ(main_head(), before);
    // The operator's uncommitted edit survives the refused merge.
    EXPECT_EQ(read_file(project() / "shared.txt"), "local edit\n");
    EXPECT_EQ(git_line("log -1 --format=%s " + m.branch), "TASK-001 [orchestrator]: report and card");
    // The claim for the merge was given back.
    db::Task t = task(m);
    EXPECT_EQ(t.status, S::AWAITING_PUBLICATION);
    // No merge hash remains on the task: the claim taken for the merge was released.
    EXPECT_EQ(t.merge_commit_hash, std::nullopt);

    // Discarding the local edit is enough for the re-run to merge and record.
    git("checkout -- shared.txt");
    ApproveResult r = approve(project(), m.id);
    EXPECT_EQ(merges_on_main(), 1);
    EXPECT_EQ(task(m).merge_commit_hash, r.merge_commit);
}

// git stops approve's own merge (main moved between the merge check and the
// merge, or an operator's merge is unfinished in the checkout): approve
// undoes only its own merge, names git's reason, and gives the claim back.
TEST_F(PublishTest, AMergeGitStopsIsUndoneByApproveAndNamedTruly) {
    Made m = make_task("Edit shared", {{"shared.txt", "one\nTWO (worker)\nthree\n"}});
    const std::string before = main_head();

    // main moves under the merge check: git's merge then conflicts.
    std::string got = refusal([&] {
        // approve_with takes hooks that run at fixed points. before_merge runs after the merge
        // check and before git's merge, so main can be moved at that moment.
        orchestrator::detail::approve_with(project(), m.id, {.before_merge = [&] {
                                                                 write_file(project() / "shared.txt",
                                                                            "one\ntwo (main)\nthree\n");
                                                                 git("commit -q -am 'main moved'");
                                                             }});
    });
    // The conflict comes from git's merge itself, yet it is reported the same way as one found by
    // the check.
    EXPECT_EQ(got.rfind("conflict: TASK-001 conflicts with main in: shared.txt.", 0), 0u) << got;
    const std::string moved = main_head();
    EXPECT_NE(moved, before);
    // No merge state is left: approve aborted the merge it started.
    EXPECT_FALSE(git::merge_state(project()).has_value());
    EXPECT_EQ(git("status --porcelain"), "");
    EXPECT_EQ(task(m).status, S::AWAITING_PUBLICATION);

    // An operator's merge of another branch, unfinished: approve refuses
    // with git's own reason, not with local changes, and leaves it alone.
    Made n = make_task("Add farewell", {{"src/bye.txt", "bye\n"}});
    const std::string with_card = main_head();
    // The side branch starts from `before`, gets one empty commit, and the checkout returns to
    // main.
    git("checkout -q -b side " + before + " && git commit -q --allow-empty -m side && git checkout -q main");
    // --no-commit leaves the operator's merge open, with MERGE_HEAD present in the root.
    sh("git merge -q --no-commit --no-ff side >/dev/null 2>&1", project());
    const std::optional<git::MergeState> operators = git::merge_state(project());
    ASSERT_TRUE(operators.has_value());
    got = refusal([&] { approve(project(), n.id); });
    EXPECT_EQ(got.find("local changes would be overwritten"), std::string::npos) << got;
    EXPECT_EQ(got.rfind("git could not merge worker/TASK-002 into main; main is unchanged.", 0), 0u) << got;
    EXPECT_NE(got.find("MERGE_HEAD"), std::string::npos) << got;
    // The operator's open merge is exactly as it was; approve did not abort a merge it did not
    // start.
    EXPECT_EQ(git::merge_state(project()), operators);
    // main still sits on n's card commit.
    EXPECT_EQ(main_head(), with_card);
    EXPECT_EQ(task(n).status, S::AWAITING_PUBLICATION);
}

// A publication that another process recorded with this very merge is a
// success, with the clean-up done.
TEST_F(PublishTest, ARecordMadeByAnotherWithTheSameMergeIsASuccess) {
    Made m = make_task();
    // before_record runs after the merge and before approve writes its record. Here it records the
    // same merge commit first, as another process would.
    const ApproveResult r = orchestrator::detail::approve_with(project(), m.id, {.before_record = [&] {
        const std::optional<std::string> merge = git::find_merge_commit(m.branch, "main", project());
        ASSERT_TRUE(merge.has_value());
        ASSERT_TRUE(db::record_publication(project(), m.id, *merge));
    }});
    EXPECT_EQ(r.merge_commit, main_head());
    EXPECT_EQ(task(m).merge_commit_hash, r.merge_commit);
    EXPECT_TRUE(r.cleaned_up);
    EXPECT_FALSE(fs::exists(m.worktree));
    EXPECT_FALSE(branch_exists(m.branch));
}

// While another command holds main's lock, approve waits for it; past its
// bound it refuses having written nothing.
TEST_F(PublishTest, ApproveWaitsForMainsLockAndRefusesPastItsBound) {
    Made m = make_task();
    const std::string before = main_head();
    project::MainLock other(project());
    // acquire(0) takes the lock at once without waiting. The lock stays held until release below.
    ASSERT_TRUE(other.acquire(0));
    // A short lock_wait bound makes approve give up quickly with the busy message.
    EXPECT_EQ(refusal([&] { orchestrator::detail::approve_with(project(), m.id, {.lock_wait = 0.05}); }),
              std::string(project::MAIN_BUSY));
    EXPECT_EQ(main_head(), before);
    EXPECT_FALSE(fs::exists(report::report_path(m.worktree, m.id_text)));
    EXPECT_EQ(task(m).status, S::AWAITING_PUBLICATION);

    // Once the lock is free, a plain approve with its default wait succeeds.
    other.release();
    const ApproveResult r = approve(project(), m.id);
    EXPECT_EQ(task(m).merge_commit_hash, r.merge_commit);
    EXPECT_EQ(merges_on_main(), 1);
}

// Two approves of one task from two threads (each with its own hold of
// main's lock, as two processes have): one publishes, the other finds the
// record and only cleans up; neither fails, and main holds one merge.
TEST_F(PublishTest, TwoApprovesOfOneTaskPublishItOnce) {
    Made m = make_task();
    std::optional<ApproveResult> results[2];
    std::string errors[2];
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) {
        // i is captured by value so each thread writes its own slot; the remaining state is shared
        // by reference.
        runs[i] = std::thread([&, i] {
            try {
                results[i] = approve(project(), m.id);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (std::thread& run : runs) run.join();
    // Both threads must return results; a thrown error's text is printed on failure.
    ASSERT_TRUE(results[0] && results[1]) << errors[0] << " | " << errors[1];
    // Exactly one run publishes. The other sees the record and skips phase one.
    EXPECT_NE(results[0]->phase_one_skipped, results[1]->phase_one_skipped);
    EXPECT_EQ(results[0]->merge_commit, results[1]->merge_commit);
    EXPECT_EQ(merges_on_main(), 1);
    EXPECT_EQ(git("status --porcelain"), "");
    // No merge state is left by either thread.
    EXPECT_FALSE(git::merge_state(project()).has_value());
    EXPECT_EQ(task(m).merge_commit_hash, results[0]->merge_commit);
}

// Partial states that a run stopped part-way leaves, built by hand, each
// finished by one more approve with exactly one merge on main.
enum class Stage { ReportWritten, ReportCommitted, Merged, MergedAndClaimed, Recorded, Cleaned };

TEST_F(PublishTest, EveryPartialStateIsFinishedWithExactlyOneMerge) {
    // The Stage values are declared in order, so each >= test below builds every earlier step as
    // well as its own.
    const std::pair<Stage, const char*> stages[] = {
        {Stage::ReportWritten, "report written"},     {Stage::ReportCommitted, "report committed"},
        {Stage::Merged, "merged, not recorded"},      {Stage::MergedAndClaimed, "merged, done without its commit"},
        {Stage::Recorded, "recorded, not cleaned up"}, {Stage::Cleaned, "cleaned up"},
    };
    for (const auto& [stage, what] : stages) {
        SCOPED_TRACE(what);
        TearDown();
        SetUp();
        Made m = make_task();
        const fs::path report_file = report::report_path(m.worktree, m.id_text);
        // The report carries this submission's marker, so approve reuses it instead of rendering a
        // new one.
        const std::string written = "# Task Completion Report: TASK-001\n\nAn earlier run.\n\n" +
                                    report::submission_marker(m.submission) + "\n";
        report::write_report_atomic(report_file, written);
        if (stage >= Stage::ReportCommitted) {
            // The committed stage also rewrites the card to done, as approve's own report commit
            // does.
            task_card::update_status(task_card::card_path(m.worktree, m.id), db::TaskStatus::DONE);
            sh("git add -- agent-sessions docs && git commit -q -m 'TASK-001 [orchestrator]: report and card'",
               m.worktree);
        }
        std::string merge;
        if (stage >= Stage::Merged) {
            // The hand merge is --no-ff, so a merge commit exists for approve to find.
            git("merge -q --no-ff -m 'Merge branch worker/TASK-001' worker/TASK-001");
            merge = main_head();
        }
        // Done is forced without a merge hash, as a claim taken before the record was written.
        if (stage >= Stage::MergedAndClaimed) db::force_task_status(project(), m.id, S::DONE);
        if (stage >= Stage::Recorded) {
            ASSERT_TRUE(db::record_publication(project(), m.id, merge));
        }
        if (stage >= Stage::Cleaned) {
            // git branch -d succeeds only because the branch is already merged into main.
            git("worktree remove " + shq(m.worktree.string()) + " && git branch -q -d worker/TASK-001");
        }

        ApproveResult r = approve(project(), m.id);

        // Whatever the stage, approve adds no second merge.
        EXPECT_EQ(merges_on_main(), 1);
        if (!merge.empty()) {
            EXPECT_EQ(r.merge_commit, merge);
        }
        EXPECT_EQ(r.merge_commit, main_head());
        EXPECT_EQ(r.report_text, written);  // reused, or read back from the merge
        EXPECT_EQ(file_at("main", "agent-sessions/TASK-001/report.md"), written);
        // Phase one is skipped only once a record exists, that is, from Recorded on.
        EXPECT_EQ(r.phase_one_skipped, stage >= Stage::Recorded);
        // Clean-up happens in every stage except Cleaned, where the worktree and branch are
        // already gone.
        EXPECT_EQ(r.cleaned_up, stage < Stage::Cleaned);
        db::Task t = task(m);
        EXPECT_EQ(t.status, S::DONE);
        EXPECT_EQ(t.merge_commit_hash, r.merge_commit);
        EXPECT_FALSE(fs::exists(m.worktree));
        EXPECT_FALSE(branch_exists(m.branch));
        // One report commit on the branch's line, whatever the stage.
        EXPECT_EQ(git_line("rev-list --count --grep='report and card' main"), "1");
    }
}

// A reject or cancel that lands after approve's checks: the work never
// reaches main.
TEST_F(PublishTest, ARejectOrCancelAfterTheChecksKeepsTheWorkOffMain) {
    struct Case {
        const char* what;
        std::function<bool(const fs::path&, std::int64_t)> move;
        S after;
    };
    const Case cases[] = {
        {"cancel", [](const fs::path& p, std::int64_t id) { return db::end_task(p, id, S::AWAITING_PUBLICATION); },
         S::CANCELLED},
        {"reject", [](const fs::path& p, std::int64_t id) { return db::reject_task(p, id); }, S::REJECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Made m = make_task();
        const std::string before = main_head();
        bool moved = false;
        const std::string got = refusal([&] {
            // before_claim runs after approve's checks pass and before it claims the task. The
            // reject or cancel lands in that gap.
            orchestrator::detail::approve_with(project(), m.id,
                                               {.before_claim = [&] { moved = c.move(project(), m.id); }});
        });
        EXPECT_TRUE(moved);
        EXPECT_EQ(got, "TASK-001 changed while it was being approved; check its status.");
        EXPECT_EQ(main_head(), before);
        // The branch is not an ancestor of main: nothing was merged.
        EXPECT_FALSE(git::is_ancestor(m.branch, "main", project()));
        EXPECT_EQ(task(m).status, c.after);
        // The worktree is kept because the task was not published.
        EXPECT_TRUE(fs::exists(m.worktree));
    }
}

// A real cancel racing approve from another thread: whichever wins, a
// cancelled task's work is never on main and a published task is never
// cancelled.
TEST_F(PublishTest, ACancelRacingApproveNeverLeavesCancelledWorkOnMain) {
    // Every round uses a new task in the same project, so main gains one merge per published
    // round.
    const int rounds = 8;
    int cancelled = 0, published = 0;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        Made m = make_task("Race " + std::to_string(i), {{"race/" + std::to_string(i) + ".txt", "x\n"}});
        // go holds the canceller back until approve is about to start.
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            while (!go.load()) std::this_thread::yield();
            // Spread the cancel over the approve's run.
            std::this_thread::sleep_for(std::chrono::milliseconds(40 * i));
            db::end_task(project(), m.id, S::AWAITING_PUBLICATION);
        });
        go = true;
        try {
            // A refusal is expected whenever the cancel wins. The outcome is judged from the
            // database and git instead.
            approve(project(), m.id);
        } catch (const OrchestratorError&) {
        }
        canceller.join();
        db::Task t = task(m);
        // Whether the submission commit reached main decides the outcome, whatever approve
        // returned.
        const bool on_main = git::is_ancestor(m.submission, "main", project());
        if (t.status == S::CANCELLED) {
            ++cancelled;
            EXPECT_FALSE(on_main);
            EXPECT_EQ(t.merge_commit_hash, std::nullopt);
        } else {
            ++published;
            EXPECT_EQ(t.status, S::DONE);
            EXPECT_TRUE(on_main);
            // A published round's merge is main's newest commit, since each round merges last.
            EXPECT_EQ(t.merge_commit_hash, git_line("rev-parse main"));
        }
    }
    // Every round ends either cancelled or published; no third state is left.
    EXPECT_EQ(cancelled + published, rounds);
}

}  // namespace
}  // namespace zarv::testing
