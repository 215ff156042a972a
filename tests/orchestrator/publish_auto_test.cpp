// Automatic approval, merging main into a task's worktree, and the summary
// relayed to ZUZ after an approve.
#include "orchestrator/publish_fixture.hpp"

#include "git/git.hpp"

#include <functional>

namespace zarv::testing {
namespace {

using orchestrator::auto_approve;
using orchestrator::AutoApproveOutcome;
using orchestrator::merge_main;
using orchestrator::OrchestratorError;
using S = db::TaskStatus;

// Runs f and returns the OrchestratorError message, or "" when f returns normally. Any other
// exception propagates out of the test.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const OrchestratorError& e) {
        return e.what();
    }
    return "";
}

// Test: each case leaves a task that auto_approve must skip. It returns nullopt and changes
// neither the task row nor main's head. An unknown id throws TaskNotFoundError instead.
TEST_F(PublishTest, AutoApproveDoesNothingUnlessAClosedSubmissionWaits) {
    struct Case {
        const char* what;
        std::function<std::int64_t()> make;
    };
    const Case cases[] = {
        {"session not yet closed by the host", [&] { return make_task("A", {{"a.txt", "a\n"}}, false).id; }},
        {"running", [&] {
             Made m = make_task("B", {{"b.txt", "b\n"}});
             db::force_task_status(project(), m.id, S::RUNNING);
             return m.id;
         }},
        {"rejected", [&] {
             Made m = make_task("C", {{"c.txt", "c\n"}});
             db::reject_task(project(), m.id);
             return m.id;
         }},
        {"done", [&] {
             Made m = make_task("D", {{"d.txt", "d\n"}});
             db::force_task_status(project(), m.id, S::DONE);
             return m.id;
         }},
        {"no attempt", [&] {
             std::int64_t id = db::insert_task(project(), "E", "worker", "e");
             db::force_task_status(project(), id, S::AWAITING_PUBLICATION);
             return id;
         }},
        {"closed without a summary", [&] {
             std::int64_t id = db::insert_task(project(), "F", "worker", "f");
             // The attempt is closed straight from ACTIVE without a recorded submission. The row
             // is therefore closed but has no summary for auto_approve to find.
             auto s = db::begin_attempt(project(), id, S::PENDING, main_head());
             db::set_session_status_if(project(), s->id, db::SessionStatus::ACTIVE, db::SessionStatus::CLOSED);
             db::force_task_status(project(), id, S::AWAITING_PUBLICATION);
             return id;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::int64_t id = c.make();
        const db::Task before = db::get_task(project(), id);
        const std::string main_before = main_head();
        EXPECT_EQ(auto_approve(project(), id), std::nullopt);
        EXPECT_EQ(db::get_task(project(), id), before);
        EXPECT_EQ(main_head(), main_before);
    }
    EXPECT_THROW(auto_approve(project(), 42), db::TaskNotFoundError);
}

// Test: three stages. Before the host closes the session, nothing happens. With wait_for_approval
// set, the result is "held", with no result or reason and nothing merged. After clearing the flag,
// the result is "approved", the merge commit is main's new head and the task is DONE.
TEST_F(PublishTest, AutoApproveHoldsWhileTheBoxIsTickedThenApproves) {
    Made m = make_task("Held", {{"h.txt", "h\n"}}, false);
    EXPECT_EQ(auto_approve(project(), m.id), std::nullopt);  // the host has not closed it yet
    close_session(m);
    db::set_wait_for_approval(project(), m.id, true);
    const std::string before = main_head();

    auto held = auto_approve(project(), m.id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->task_id, "TASK-001");
    EXPECT_EQ(held->kind, "held");
    EXPECT_EQ(held->result, std::nullopt);
    EXPECT_EQ(held->reason, std::nullopt);
    EXPECT_EQ(main_head(), before);
    EXPECT_TRUE(branch_exists(m.branch));
    EXPECT_EQ(task(m).status, S::AWAITING_PUBLICATION);

    db::set_wait_for_approval(project(), m.id, false);
    auto approved = auto_approve(project(), m.id);
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->kind, "approved");
    ASSERT_TRUE(approved->result);
    EXPECT_EQ(approved->result->merge_commit, main_head());
    EXPECT_EQ(approved->reason, std::nullopt);
    EXPECT_EQ(task(m).status, S::DONE);
}

// Test: each case provokes one refusal. auto_approve returns it as a "conflict" or "failed"
// outcome carrying the refusal's message, rather than throwing, and the task stays awaiting
// publication. An empty expected reason means only the git error prefix is checked.
TEST_F(PublishTest, AutoApproveTurnsRefusalsIntoOutcomes) {
    struct Case {
        const char* what;
        std::function<void(const Made&)> prepare;
        const char* kind;
        std::function<std::string(const Made&)> reason;
        S status_after;
    };
    const Case cases[] = {
        {"conflict",
         [&](const Made&) {
             // main rewrites the same middle line that the worker changed, so merging the branch
             // must conflict on shared.txt.
             write_file(project() / "shared.txt", "one\nmain\nthree\n");
             git("commit -q -am 'main moved'");
         },
         "conflict",
         [](const Made&) {
             return std::string(
                 orchestrator::MergeConflictError("TASK-001", "worker/TASK-001", {"shared.txt"}).what());
         },
         S::AWAITING_PUBLICATION},
        {"root not on main", [&](const Made&) { git("checkout -q -b other"); }, "failed",
         [](const Made&) { return std::string("Switch to main before approving."); }, S::AWAITING_PUBLICATION},
        {"git fails", [&](const Made& m) { write_file(m.worktree / ".git", "gitdir: /nonexistent\n"); }, "failed",
         [](const Made&) { return std::string(); }, S::AWAITING_PUBLICATION},
        {"malformed card",
         [&](const Made& m) { write_file(task_card::card_path(m.worktree, m.id), "no frontmatter here\n"); },
         "failed",
         [](const Made& m) {
             return "Task card has no YAML frontmatter block: " + task_card::card_path(m.worktree, m.id).string();
         },
         S::AWAITING_PUBLICATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // TearDown and SetUp give each case a fresh project. Every task is TASK-001 again, and no
        // git state carries over between cases.
        TearDown();
        SetUp();
        Made m = make_task("Edit shared", {{"shared.txt", "one\nworker\nthree\n"}});
        c.prepare(m);
        auto out = auto_approve(project(), m.id);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->task_id, "TASK-001");
        EXPECT_EQ(out->kind, c.kind);
        EXPECT_EQ(out->result, std::nullopt);
        ASSERT_TRUE(out->reason);
        const std::string want = c.reason(m);
        if (!want.empty()) {
            EXPECT_EQ(*out->reason, want);
        } else {
            EXPECT_EQ(out->reason->rfind("git rev-parse HEAD failed (", 0), 0u) << *out->reason;
        }
        EXPECT_EQ(task(m).status, c.status_after);
    }
}

// Test: when main is already contained, merge_main returns no conflicts and leaves HEAD as it was.
// After main moves, a merge commit appears. Its rev-list --parents line holds the commit and two
// parents: 3 × 40 hex characters plus 2 spaces, which is 122.
TEST_F(PublishTest, MergeMainBringsMainIntoTheWorktree) {
    Made m = make_task();
    // main already contained: nothing new.
    const std::string before = head(m.worktree);
    EXPECT_EQ(merge_main(project(), m.id), std::vector<std::string>{});
    EXPECT_EQ(head(m.worktree), before);

    // main moved on without touching the task's files: a merge commit.
    commit_file("other.txt", "other\n", "main moved");
    EXPECT_EQ(merge_main(project(), m.id), std::vector<std::string>{});
    EXPECT_EQ(git_line("rev-list --parents -n 1 HEAD", m.worktree).size(), 3 * 40 + 2);
    EXPECT_TRUE(fs::exists(m.worktree / "other.txt"));
    EXPECT_EQ(git::operation_in_progress(m.worktree), std::nullopt);
}

// Test: when both sides changed both files, merge_main returns the conflicted paths and leaves the
// merge in progress with conflict markers in the files. HEAD stays at the submission because
// nothing was committed.
TEST_F(PublishTest, MergeMainLeavesConflictsForTheWorker) {
    Made m = make_task("Edit", {{"shared.txt", "one\nworker\nthree\n"}, {"src/b.txt", "b worker\n"}});
    write_file(project() / "shared.txt", "one\nmain\nthree\n");
    write_file(project() / "src/b.txt", "b main\n");
    git("add -A && git commit -q -m 'main moved'");

    EXPECT_EQ(merge_main(project(), m.id), (std::vector<std::string>{"shared.txt", "src/b.txt"}));
    EXPECT_EQ(git::operation_in_progress(m.worktree), std::optional<std::string>("merge"));
    EXPECT_NE(read_file(m.worktree / "shared.txt").find("<<<<<<<"), std::string::npos);
    EXPECT_EQ(head(m.worktree), m.submission);  // unfinished
}

// Test: git refuses the merge because of uncommitted edits, and the refusal message wraps git's
// text. The worktree, HEAD and the in-progress state are left unchanged. A removed worktree and an
// unknown id each get their own message.
TEST_F(PublishTest, MergeMainRefusals) {
    Made m = make_task("Edit", {{"shared.txt", "one\nworker\nthree\n"}});
    write_file(project() / "shared.txt", "one\ntwo\nthree\nfour\n");
    git("commit -q -am 'main moved'");
    // Uncommitted changes that the merge would overwrite: git refuses and
    // the worktree stays as it was.
    write_file(m.worktree / "shared.txt", "uncommitted\n");
    const std::string got = refusal([&] { merge_main(project(), m.id); });
    EXPECT_EQ(got.rfind("Could not merge main into TASK-001's worktree: ", 0), 0u) << got;
    EXPECT_NE(got.find("would be overwritten"), std::string::npos) << got;
    EXPECT_EQ(read_file(m.worktree / "shared.txt"), "uncommitted\n");
    EXPECT_EQ(head(m.worktree), m.submission);
    EXPECT_EQ(git::operation_in_progress(m.worktree), std::nullopt);

    git("worktree remove --force " + shq(m.worktree.string()));
    EXPECT_EQ(refusal([&] { merge_main(project(), m.id); }), "Worktree is missing: " + m.worktree.string());
    EXPECT_EQ(refusal([&] { merge_main(project(), 42); }), "No such task: TASK-042");
}

// Test: the hash is cut to its first 8 characters, 01234567. Blank lines around the report are
// stripped. An em dash joins the id and name, and a fixed line telling the reader to relay the
// summary to ZUZ ends the text.
TEST(CompletionSummary, ShowsEightHashCharactersAndTheStrippedReport) {
    orchestrator::ApproveResult r;
    r.task_id = "TASK-007";
    r.name = "Add greeting";
    r.merge_commit = "0123456789abcdef0123456789abcdef01234567";
    r.report_text = "\n\n# Task Completion Report: TASK-007\n\nDone.\n\n";
    EXPECT_EQ(orchestrator::format_completion_summary(r),
              "TASK-007 \u2014 Add greeting\nMerged to main as 01234567.\n\n# Task Completion Report: TASK-007\n\n"
              "Done.\n\nRelay this summary to your ZUZ session.");
}

}  // namespace
}  // namespace zarv::testing
