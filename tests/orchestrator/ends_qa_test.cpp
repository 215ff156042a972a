// QA's check: when it is due, its opening and its refusals, its rounds, and
// its end with the reset of the worktree.
#include "orchestrator/ends_fixture.hpp"

namespace zarv::testing {
namespace {

namespace orch = orchestrator;
using db::SessionStatus;
using db::TaskStatus;

class QaTest : public EndsTest {
protected:
    // The task's QA rows, oldest first.
    std::vector<db::Session> qa(std::int64_t id) { return db::qa_rows(proj(), id); }
    const std::string& last_prompt() {
        static const std::string none = "<none>";
        return agent->prompts.empty() || !agent->prompts.back() ? none : *agent->prompts.back();
    }
};

// The path this test follows: submit closes the first attempt, and qa_due holds for a medium task.
// prepare_qa then opens a QA session in the worker's worktree and moves the task to checking. A
// fix verdict rejects the task, and once the worker submits again QA is not due a second time.
TEST_F(QaTest, FixSendsBackOnceAndTheResubmissionGoesOnWithoutQa) {
    const std::int64_t id = add_task();
    const std::string submission = submit(summon(id));
    ASSERT_TRUE(orch::qa_due(proj(), id));

    const orch::SpawnSpec spec = orch::prepare_qa(proj(), id);
    EXPECT_EQ(spec.role, "qa");
    // The QA session is no attempt of the task; it points at the task it checks only through
    // qa_task.
    EXPECT_EQ(spec.task_id, std::nullopt);
    EXPECT_EQ(spec.qa_task, id);
    EXPECT_EQ(spec.cwd, worktree(id));
    EXPECT_EQ(task_status(id), TaskStatus::CHECKING);
    const db::Session row = db::get_session(proj(), spec.session_id);
    EXPECT_EQ(row.status, SessionStatus::ACTIVE);
    // QA's session starts at the submission hash, the commit the worker's submit made in the
    // worktree.
    EXPECT_EQ(row.start_commit, submission);
    EXPECT_EQ(row.cli, "claude");
    EXPECT_NE(last_prompt().find("## QA: TASK-001 \u2014 round 1\n"), std::string::npos) << last_prompt();
    // The prompt names a commit range that ends at the submission, written as "..<hash>".
    EXPECT_NE(last_prompt().find(".." + submission), std::string::npos);
    // A first round has no earlier findings to quote.
    EXPECT_EQ(last_prompt().find("Round-1 findings:"), std::string::npos);

    verdict(spec, "fix", "  Fix the loop.\n");
    const orch::QaEnd end = orch::finish_qa(proj(), spec.session_id);
    EXPECT_EQ(end.task_id, "TASK-001");
    EXPECT_EQ(end.verdict, "fix");
    EXPECT_EQ(end.status, TaskStatus::REJECTED);
    EXPECT_FALSE(end.error);
    // After fix, publish() is false: nothing moves toward publication.
    EXPECT_FALSE(end.publish());
    EXPECT_EQ(end.line(), "QA: fix \u2014 sent back to its worker");
    // The findings become the worker's note word for word.
    EXPECT_EQ(db::get_task(proj(), id).request, "  Fix the loop.\n");

    // retry from REJECTED opens a further attempt in the same worktree, and its submission after a
    // fix is not checked again.
    submit(retry(id, TaskStatus::REJECTED), "fixed\n");
    EXPECT_FALSE(orch::qa_due(proj(), id));
}

// A recheck also rejects the task but makes the next submission due for QA, which becomes round 2.
// Round 2's prompt quotes round 1's findings with the surrounding blanks and newlines dropped, and
// says there is no round 3. So after a second recheck the third submission is not due.
TEST_F(QaTest, RecheckGivesRoundTwoWithRoundOneFindingsAndNoRoundThree) {
    const std::int64_t id = add_task();
    submit(summon(id));
    const orch::SpawnSpec first = orch::prepare_qa(proj(), id);
    verdict(first, "recheck", "\n  The parser drops the last line.  \n");
    const orch::QaEnd end1 = orch::finish_qa(proj(), first.session_id);
    EXPECT_EQ(end1.status, TaskStatus::REJECTED);
    EXPECT_EQ(end1.line(), "QA: recheck \u2014 sent back to its worker");

    const std::string second_submission = submit(retry(id, TaskStatus::REJECTED), "fixed\n");
    ASSERT_TRUE(orch::qa_due(proj(), id));
    const orch::SpawnSpec second = orch::prepare_qa(proj(), id);
    // The prompt is read right after the second prepare_qa, so it is round 2's. A reference is
    // kept only until the next spawn.
    const std::string& prompt = last_prompt();
    EXPECT_NE(prompt.find("## QA: TASK-001 \u2014 round 2\n"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find(".." + second_submission + "`."), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("Round-1 findings:\n\nThe parser drops the last line.\n\n"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("there is no round 3."), std::string::npos) << prompt;

    verdict(second, "recheck", "Still wrong.");
    const orch::QaEnd end2 = orch::finish_qa(proj(), second.session_id);
    EXPECT_EQ(end2.status, TaskStatus::REJECTED);
    EXPECT_EQ(db::get_task(proj(), id).request, "Still wrong.");

    submit(retry(id, TaskStatus::REJECTED), "fixed again\n");
    EXPECT_FALSE(orch::qa_due(proj(), id));
}

// Both verdicts leave the task awaiting publication, but only pass sets publish(). After operator,
// publish() is false and the task waits for a person.
TEST_F(QaTest, PassAndOperatorEnds) {
    const std::int64_t passed = add_task("Passes");
    submit(summon(passed));
    const orch::SpawnSpec a = orch::prepare_qa(proj(), passed);
    verdict(a, "pass", "Fine.");
    const orch::QaEnd pass = orch::finish_qa(proj(), a.session_id);
    EXPECT_EQ(pass.status, TaskStatus::AWAITING_PUBLICATION);
    EXPECT_TRUE(pass.publish());
    EXPECT_EQ(pass.line(), "QA: pass");
    // A pass writes no request, so nothing is sent to the worker.
    EXPECT_FALSE(db::get_task(proj(), passed).request);
    EXPECT_FALSE(orch::qa_due(proj(), passed));

    const std::int64_t left = add_task("Left to you");
    submit(summon(left));
    const orch::SpawnSpec b = orch::prepare_qa(proj(), left);
    verdict(b, "operator", "Needs a decision.");
    const orch::QaEnd op = orch::finish_qa(proj(), b.session_id);
    EXPECT_EQ(op.status, TaskStatus::AWAITING_PUBLICATION);
    EXPECT_FALSE(op.publish());
    EXPECT_EQ(op.line(), "QA: operator \u2014 waiting for you");
}

// mark_exited without a recorded verdict aborts the QA session, and finish_qa reports no verdict
// with the task waiting. That run counts as no round: qa_due is true again and the next prompt
// still says round 1.
TEST_F(QaTest, CutShortRunIsNoRoundAndQaRunsAgainUnderTheSameNumber) {
    const std::int64_t id = add_task();
    submit(summon(id));
    const orch::SpawnSpec first = orch::prepare_qa(proj(), id);
    EXPECT_EQ(orch::mark_exited(proj(), first.session_id), SessionStatus::ABORTED);
    const orch::QaEnd end = orch::finish_qa(proj(), first.session_id);
    EXPECT_EQ(end.verdict, std::nullopt);
    EXPECT_EQ(end.status, TaskStatus::AWAITING_PUBLICATION);
    EXPECT_EQ(end.line(), "QA: no verdict \u2014 waiting for you");

    ASSERT_TRUE(orch::qa_due(proj(), id));
    orch::prepare_qa(proj(), id);
    EXPECT_NE(last_prompt().find("round 1\n"), std::string::npos) << last_prompt();
}

// The third argument of finish_qa set to true turns a recheck into a wait for the operator: no
// rejection and no request for the worker.
TEST_F(QaTest, AtStartupNothingIsSentBack) {
    const std::int64_t id = add_task();
    submit(summon(id));
    const orch::SpawnSpec spec = orch::prepare_qa(proj(), id);
    verdict(spec, "recheck", "Look again.");
    const orch::QaEnd end = orch::finish_qa(proj(), spec.session_id, true);
    EXPECT_EQ(end.status, TaskStatus::AWAITING_PUBLICATION);
    EXPECT_EQ(end.line(), "QA: recheck \u2014 waiting for you");
    EXPECT_FALSE(db::get_task(proj(), id).request);
}

// A "low" task is below the QA threshold. An unknown id is refused with a three-digit name, so 77
// becomes TASK-077.
TEST_F(QaTest, NotDueBelowTheThreshold) {
    const std::int64_t low = add_task("Small", "low");
    submit(summon(low));
    EXPECT_FALSE(orch::qa_due(proj(), low));
    expect_refusal([&] { orch::qa_due(proj(), 77); }, "No such task: TASK-077");
}

// QA leaves the worktree in disarray: a commit on the task branch, a switch to a side branch with
// its own commit, a dirty tracked file, an untracked folder and an ignored log. finish_qa moves
// the task branch back to the submission, checks it out and drops the untracked files, giving an
// empty porcelain status.
TEST_F(QaTest, EndResetsWhateverQaLeftInTheWorktree) {
    const std::int64_t id = add_task();
    const std::string submission = submit(summon(id));
    const orch::SpawnSpec spec = orch::prepare_qa(proj(), id);
    const fs::path wt = worktree(id);
    // QA edits and commits on the task branch, then switches to a branch of
    // its own with more work, and leaves untracked and ignored files.
    commit_file("work.txt", "qa's edit\n", "qa commit", wt);
    // The checkout runs inside the worktree, so qa-side is cut from QA's extra commit on the task
    // branch.
    git("checkout -q -b qa-side", wt);
    const std::string side = commit_file("side.txt", "side\n", "side", wt);
    write_file(wt / "work.txt", "dirty\n");
    write_file(wt / "scratch" / "notes.txt", "untracked\n");
    write_file(wt / "debug.log", "ignored\n");
    verdict(spec, "pass", "Fine.");

    const orch::QaEnd end = orch::finish_qa(proj(), spec.session_id);
    EXPECT_EQ(end.status, TaskStatus::AWAITING_PUBLICATION);
    // The streamed message dereferences error only when the expectation fails, that is, only when
    // error holds a value.
    EXPECT_FALSE(end.error) << *end.error;
    EXPECT_TRUE(end.publish());
    EXPECT_EQ(git_line("rev-parse " + branch(id)), submission);
    EXPECT_EQ(git_line("rev-parse --abbrev-ref HEAD", wt), branch(id));
    EXPECT_EQ(read_file(wt / "work.txt"), "work\n");
    EXPECT_FALSE(fs::exists(wt / "side.txt"));
    EXPECT_FALSE(fs::exists(wt / "scratch"));
    // debug.log survives because the fixture's .gitignore lists *.log; the reset removes untracked
    // files but not ignored ones.
    EXPECT_TRUE(fs::exists(wt / "debug.log"));
    EXPECT_EQ(git_line("status --porcelain", wt), "");
    // The branch QA switched to stays as it was.
    EXPECT_EQ(git_line("rev-parse qa-side"), side);
}

// With the worktree gone, the reset fails, so the fix verdict is not sent back. The task waits
// instead, the reason is stored as auto_approve_error, no request is written, and line() joins the
// verdict, the reason and "waiting for you".
TEST_F(QaTest, MissingWorktreeMakesTheTaskWaitWithTheReason) {
    const std::int64_t id = add_task();
    submit(summon(id));
    const orch::SpawnSpec spec = orch::prepare_qa(proj(), id);
    verdict(spec, "fix", "Broken.");
    fs::remove_all(worktree(id));

    const orch::QaEnd end = orch::finish_qa(proj(), spec.session_id);
    EXPECT_EQ(end.status, TaskStatus::AWAITING_PUBLICATION);
    ASSERT_TRUE(end.error);
    // rfind(prefix, 0) == 0 tests only that the text starts with the prefix; the text inside the
    // parentheses is the failure message and is not pinned.
    EXPECT_EQ(end.error->rfind("the worktree could not be reset to the submission (", 0), 0u) << *end.error;
    EXPECT_EQ(end.error->back(), ')');
    EXPECT_FALSE(end.publish());
    EXPECT_EQ(end.line(), "QA ended (fix); " + *end.error + "; waiting for you");
    const db::Task task = db::get_task(proj(), id);
    EXPECT_EQ(task.auto_approve_error, end.error);
    EXPECT_FALSE(task.request);
}

// cancel aborts the active QA session itself. finish_qa then has no status to set, and the task
// stays cancelled.
TEST_F(QaTest, CancelledDuringQaEndsWithNoStatus) {
    const std::int64_t id = add_task();
    submit(summon(id));
    const orch::SpawnSpec spec = orch::prepare_qa(proj(), id);
    orch::cancel(proj(), id, "not needed", true);
    EXPECT_EQ(session_status(spec.session_id), SessionStatus::ABORTED);
    const orch::QaEnd end = orch::finish_qa(proj(), spec.session_id);
    EXPECT_EQ(end.status, std::nullopt);
    EXPECT_EQ(end.line(), "QA ended");
    EXPECT_EQ(task_status(id), TaskStatus::CANCELLED);
}

// Each refusal here comes before any QA row or spawn. A running task has no submission at all. A
// submitted attempt whose process has not ended has a completed row, not a closed one. A missing
// worktree and a conflict with main are refused as well.
TEST_F(QaTest, RefusalsBeforeTheCheckOpensWriteNothing) {
    const std::int64_t running = add_task("Running");
    summon(running);
    expect_refusal([&] { orch::prepare_qa(proj(), running); },
                   "TASK-001 has no closed submission for QA to check.");

    // Submitted, but the process has not ended yet: the row is completed.
    const std::int64_t open = add_task("Open");
    const db::Session attempt = summon(open);
    const std::string hash = commit_file("work.txt", "work\n", "work", worktree(open));
    ASSERT_TRUE(db::record_submission(proj(), attempt.id, hash, "did it"));
    expect_refusal([&] { orch::prepare_qa(proj(), open); }, "TASK-002 has no closed submission for QA to check.");

    const std::int64_t gone = add_task("Gone");
    submit(summon(gone));
    git("worktree remove --force " + shq(worktree(gone).string()));
    expect_refusal([&] { orch::prepare_qa(proj(), gone); }, "Worktree is missing: " + worktree(gone).string());

    const std::int64_t clash = add_task("Clash");
    submit(summon(clash), "branch side\n");
    // main gets a different work.txt after the branch was cut, so the submission and main conflict
    // on that one path.
    commit_file("work.txt", "main side\n", "main edit");
    try {
        orch::prepare_qa(proj(), clash);
        ADD_FAILURE() << "no conflict";
    } catch (const orch::MergeConflictError& e) {
        EXPECT_EQ(e.paths, std::vector<std::string>{"work.txt"});
        EXPECT_EQ(std::string(e.what()).rfind("TASK-004 conflicts with main in: work.txt. main was not changed.", 0),
                  0u);
    }

    // The running task is left out of this loop; the other three stay awaiting publication, as
    // record_submission left them, with no QA rows.
    for (std::int64_t id : {open, gone, clash}) {
        EXPECT_EQ(task_status(id), TaskStatus::AWAITING_PUBLICATION);
        EXPECT_TRUE(qa(id).empty());
    }
    EXPECT_TRUE(agent->prompts.empty());
}

// A SetupError from before_spawn is reported as an OrchestratorError carrying the program's
// display name, while a spawn failure passes through unchanged. Both undo the opened check, so a
// later prepare_qa succeeds with exactly one QA row.
TEST_F(QaTest, FailureAfterTheCheckOpenedUndoesIt) {
    const std::int64_t id = add_task();
    submit(summon(id));

    // The program's set-up fails: undone by the set-up step itself.
    agent->on_before_spawn = [] { throw adapters::base::SetupError("no tool server"); };
    expect_refusal([&] { orch::prepare_qa(proj(), id); }, "Claude Code cannot start: no tool server");
    EXPECT_EQ(task_status(id), TaskStatus::AWAITING_PUBLICATION);
    EXPECT_TRUE(qa(id).empty());
    agent->on_before_spawn = nullptr;

    // The start cannot be described: the check is undone as well, so no
    // active QA row is left that no process serves.
    agent->spawn_fails = true;
    EXPECT_THROW(orch::prepare_qa(proj(), id), std::runtime_error);
    EXPECT_EQ(task_status(id), TaskStatus::AWAITING_PUBLICATION);
    EXPECT_TRUE(qa(id).empty());
    agent->spawn_fails = false;

    // And the check can be opened again at once.
    const orch::SpawnSpec spec = orch::prepare_qa(proj(), id);
    EXPECT_EQ(task_status(id), TaskStatus::CHECKING);
    EXPECT_EQ(qa(id).size(), 1u);
    // active_qa finds the row that was just opened, not a leftover from the failed tries.
    EXPECT_EQ(orch::detail::active_qa(proj(), id)->id, spec.session_id);
}

}  // namespace
}  // namespace zarv::testing
