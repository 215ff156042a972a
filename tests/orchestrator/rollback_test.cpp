// Undoing a failed start, per role; and retry on top of it.
#include "orchestrator/orchestrator.hpp"

#include "adapters/agent_assets.hpp"
#include "start_fixture.hpp"

#include <gtest/gtest.h>

namespace zarv::orchestrator {
namespace {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;

// The helpers bring a task past its first attempt, so retry and rollback can start from REJECTED
// or SUSPENDED with one session row already present.
class RollbackTest : public testing::StartTest {
protected:
    // A summoned task whose first attempt submitted and was rejected.
    std::int64_t rejected_task() {
        const auto id = add_task();
        const SpawnSpec spec = prepare_worker(repo(), id);
        // The submission is recorded against the worktree's current head; reject_task then moves
        // the task to REJECTED.
        EXPECT_TRUE(db::record_submission(repo(), spec.session_id, head(worktree(id)), "did it"));
        EXPECT_TRUE(db::reject_task(repo(), id));
        return id;
    }
    // A summoned task whose first attempt was stopped.
    std::int64_t suspended_task() {
        const auto id = add_task();
        const SpawnSpec spec = prepare_worker(repo(), id);
        // The session is marked aborted only if it is still active, and the status is then forced
        // to SUSPENDED directly.
        db::set_session_status_if(repo(), spec.session_id, SessionStatus::ACTIVE, SessionStatus::ABORTED);
        db::force_task_status(repo(), id, TaskStatus::SUSPENDED);
        return id;
    }
};

TEST_F(RollbackTest, FirstAttemptGoesBackToPendingWithoutWorktreeOrBranch) {
    const auto id = add_task();
    const SpawnSpec spec = prepare_worker(repo(), id);
    // Rolling back a first attempt returns the task to PENDING and removes its session row,
    // worktree and branch.
    rollback_spawn(repo(), spec);
    EXPECT_EQ(db::get_task(repo(), id).status, TaskStatus::PENDING);
    EXPECT_TRUE(db::list_sessions_for_task(repo(), id).empty());
    EXPECT_FALSE(fs::exists(worktree(id)));
    EXPECT_FALSE(branch_exists("worker/TASK-001"));
    // Because the row was deleted rather than ended, attempt numbering starts again at 1.
    const SpawnSpec again = prepare_worker(repo(), id);
    EXPECT_EQ(db::get_session(repo(), again.session_id).attempt, 1);
}

TEST_F(RollbackTest, ACancelThatCameFirstStays) {
    const auto id = add_task();
    const SpawnSpec spec = prepare_worker(repo(), id);
    // end_task succeeds only if the task is still RUNNING; here it cancels the task before the
    // rollback runs.
    ASSERT_TRUE(db::end_task(repo(), id, TaskStatus::RUNNING));
    // Rollback sees that the task is no longer RUNNING, so it leaves the status, worktree and
    // branch for the cancel to own.
    rollback_spawn(repo(), spec);
    EXPECT_EQ(db::get_task(repo(), id).status, TaskStatus::CANCELLED);
    EXPECT_TRUE(fs::exists(worktree(id)));
    EXPECT_TRUE(branch_exists("worker/TASK-001"));
    // The session row of the undone start is removed all the same.
    EXPECT_THROW(db::get_session(repo(), spec.session_id), db::ZarvDataError);
}

TEST_F(RollbackTest, LaterAttemptGoesBackWhereItCameFrom) {
    struct Case {
        std::string name;
        std::function<std::int64_t()> make;
        TaskStatus back;
    };
    const std::vector<Case> cases{
        {"submitted before", [&] { return rejected_task(); }, TaskStatus::REJECTED},
        {"stopped before", [&] { return suspended_task(); }, TaskStatus::SUSPENDED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh repository, so the ids, the branch and the attempt counts begin
        // again.
        TearDown();
        SetUp();
        const auto id = c.make();
        // This commit lands in the worktree after the first attempt; rollback must not move the
        // branch away from it.
        const std::string work = commit_file("work.txt", "w\n", "work", worktree(id));
        // A retry adds a second session row, so its attempt is 2.
        const SpawnSpec spec = prepare_retry(repo(), id);
        EXPECT_EQ(db::get_session(repo(), spec.session_id).attempt, 2);
        // Rolling back a later attempt restores the status the retry left, keeps the earlier
        // session and keeps the worktree's commits.
        rollback_spawn(repo(), spec);
        EXPECT_EQ(db::get_task(repo(), id).status, c.back);
        EXPECT_EQ(db::list_sessions_for_task(repo(), id).size(), 1u);
        EXPECT_EQ(head(worktree(id)), work);
        // The rolled-back row is gone, so the next retry is numbered 2 again.
        const SpawnSpec again = prepare_retry(repo(), id);
        EXPECT_EQ(db::get_session(repo(), again.session_id).attempt, 2);
    }
}

TEST_F(RollbackTest, TasklessAndQaRows) {
    // ZUZ after a Load: the marker comes back.
    db::set_load_review(repo());
    // The first ZUZ start after set_load_review receives the load review prompt as its prompt.
    const SpawnSpec zuz = prepare_zuz(repo());
    EXPECT_EQ(claude->spawned.back().prompt, agent_assets::load_review());
    rollback_spawn(repo(), zuz);
    // A second start gets the same prompt, which shows that rollback restored the marker the first
    // start used up.
    prepare_zuz(repo());
    EXPECT_EQ(claude->spawned.back().prompt, agent_assets::load_review());

    // APM: the brief waits again.
    ASSERT_TRUE(db::set_apm_brief(repo(), "plan it"));
    // Preparing the APM session takes the brief, leaving none stored.
    const SpawnSpec apm = prepare_apm(repo());
    EXPECT_EQ(db::apm_brief(repo()), std::nullopt);
    rollback_spawn(repo(), apm);
    EXPECT_EQ(db::apm_brief(repo()), "plan it");

    // A review loses its row.
    const db::Session review = db::insert_review(repo(), "zuz_review", "look");
    const SpawnSpec rspec = prepare_review(repo(), review.id);
    rollback_spawn(repo(), rspec);
    EXPECT_THROW(db::get_session(repo(), review.id), db::ZarvDataError);

    // QA: the task waits for publication again, with no QA row.
    const auto id = rejected_task();
    db::force_task_status(repo(), id, TaskStatus::AWAITING_PUBLICATION);
    // begin_check opens a QA session at main's head and may return nothing, hence the ASSERT
    // before dereferencing.
    const auto qa = db::begin_check(repo(), id, head());
    ASSERT_TRUE(qa);
    // detail::rollback works from a session id rather than a spec; for a QA row it puts the task
    // back to AWAITING_PUBLICATION and deletes the row.
    detail::rollback(repo(), qa->id);
    EXPECT_EQ(db::get_task(repo(), id).status, TaskStatus::AWAITING_PUBLICATION);
    EXPECT_TRUE(db::qa_rows(repo(), id).empty());

    try {
        // An unknown session id surfaces as the database's own error, not wrapped in an
        // OrchestratorError.
        detail::rollback(repo(), 999);
        FAIL();
    } catch (const db::ZarvDataError& e) {
        EXPECT_STREQ(e.what(), "No such session: 999");
    }
}

// ---- retry --------------------------------------------------------------------------

TEST_F(RollbackTest, RetryRefusals) {
    struct Case {
        TaskStatus status;
        std::string message;
    };
    // Every status other than rejected or suspended is refused, with the status quoted in its
    // lower-case stored form.
    const std::vector<Case> cases{
        {TaskStatus::PENDING, "TASK-001 is 'pending'; only 'rejected' or 'suspended' tasks can be retried."},
        {TaskStatus::RUNNING, "TASK-001 is 'running'; only 'rejected' or 'suspended' tasks can be retried."},
        {TaskStatus::AWAITING_PUBLICATION,
         "TASK-001 is 'awaiting_publication'; only 'rejected' or 'suspended' tasks can be retried."},
        {TaskStatus::CHECKING, "TASK-001 is 'checking'; only 'rejected' or 'suspended' tasks can be retried."},
        {TaskStatus::DONE, "TASK-001 is 'done'; only 'rejected' or 'suspended' tasks can be retried."},
        {TaskStatus::CANCELLED, "TASK-001 is 'cancelled'; only 'rejected' or 'suspended' tasks can be retried."},
    };
    // This task is never summoned, so it has neither a worktree nor any sessions.
    const auto id = add_task();
    for (const Case& c : cases) {
        db::force_task_status(repo(), id, c.status);
        try {
            prepare_retry(repo(), id);
            ADD_FAILURE();
        } catch (const OrchestratorError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // A refusal writes no session row.
        EXPECT_TRUE(db::list_sessions_for_task(repo(), id).empty());
    }
    // SUSPENDED passes the status check, so the missing worktree is the refusal reached next.
    db::force_task_status(repo(), id, TaskStatus::SUSPENDED);
    try {
        prepare_retry(repo(), id);
        ADD_FAILURE();
    } catch (const OrchestratorError& e) {
        EXPECT_EQ(e.what(), "Worktree is missing: " + worktree(id).string() + ". Cancel the task instead.");
    }
    // With an empty directory in place, the next refusal is the missing earlier session: status,
    // then worktree, then previous session.
    fs::create_directories(worktree(id));
    try {
        prepare_retry(repo(), id);
        ADD_FAILURE();
    } catch (const OrchestratorError& e) {
        EXPECT_STREQ(e.what(), "TASK-001 has no previous session to resume.");
    }

    // The cap refuses the operator's retry and the host's send-back alike.
    const auto other = rejected_task();
    write_settings(R"({"workers": {"cap": 1}})");
    // Another task forced to RUNNING fills the cap of 1.
    db::force_task_status(repo(), add_task("busy"), TaskStatus::RUNNING);
    // The fifth argument selects the host's send-back path; both values are refused and leave the
    // rows and status unchanged.
    for (bool parallel : {false, true}) {
        EXPECT_THROW(prepare_retry(repo(), other, "n", std::nullopt, parallel), OrchestratorError);
        EXPECT_EQ(db::list_sessions_for_task(repo(), other).size(), 1u);
        EXPECT_EQ(db::get_task(repo(), other).status, TaskStatus::REJECTED);
    }
}

TEST_F(RollbackTest, RetryResumesOrStartsFreshWithTheCard) {
    // With names set, new sessions get a generated conversation id, which is what resuming needs.
    claude->names = true;
    const auto id = rejected_task();
    const db::Session first = db::list_sessions_for_task(repo(), id).at(0);
    const db::Task task = db::get_task(repo(), id);

    // Resumed: same conversation, only the retry message, blank note is none.
    const SpawnSpec spec = prepare_retry(repo(), id, "   ");
    const db::Session second = db::get_session(repo(), spec.session_id);
    EXPECT_EQ(second.attempt, 2);
    EXPECT_EQ(second.feedback, std::nullopt);
    // A resumed attempt keeps the first attempt's conversation and start commit.
    EXPECT_EQ(second.conversation, first.conversation);
    EXPECT_EQ(second.start_commit, first.start_commit);
    EXPECT_TRUE(claude->spawned.back().resume);
    EXPECT_EQ(claude->spawned.back().prompt,
              agent_assets::build_retry_prompt(task, TaskStatus::REJECTED, 2, std::nullopt, "operator"));
    EXPECT_EQ(spec.cwd, worktree(id));

    // Not resumed: the card first, a line break, then the retry message.
    db::set_session_status_if(repo(), spec.session_id, SessionStatus::ACTIVE, SessionStatus::ABORTED);
    db::force_task_status(repo(), id, TaskStatus::SUSPENDED);
    // Clearing the conversation on the latest row means the next retry cannot resume and must
    // start fresh.
    exec_sql("UPDATE sessions SET conversation = NULL WHERE id = " + std::to_string(spec.session_id));
    const db::Task suspended = db::get_task(repo(), id);
    // The note is trimmed at both ends to "look again", which is stored as feedback.
    const SpawnSpec fresh = prepare_retry(repo(), id, "  look again \n");
    const db::Session third = db::get_session(repo(), fresh.session_id);
    EXPECT_EQ(third.attempt, 3);
    EXPECT_EQ(third.feedback, "look again");
    // The start commit carries over from the first attempt through every retry.
    EXPECT_EQ(third.start_commit, first.start_commit);
    ASSERT_TRUE(third.conversation);
    // A fresh start gets a newly generated conversation id.
    EXPECT_NE(third.conversation, first.conversation);
    EXPECT_FALSE(claude->spawned.back().resume);
    // A fresh start sends the task card, a line break, then the retry message built from the
    // SUSPENDED task for attempt 3.
    EXPECT_EQ(claude->spawned.back().prompt,
              agent_assets::worker_task(id, task.name, task.body) + "\n" +
                  agent_assets::build_retry_prompt(suspended, TaskStatus::SUSPENDED, 3, "look again", "operator"));
}

TEST_F(RollbackTest, RetrySource) {
    const auto id = rejected_task();
    const auto attempts = db::list_sessions_for_task(repo(), id);
    // When the flag is off the source is "operator", whatever the note says.
    EXPECT_EQ(detail::retry_source(repo(), attempts, false, "Merge conflict with main: x"), "operator");
    // With the flag on, a note beginning "Merge conflict with main:" gives "conflict".
    EXPECT_EQ(detail::retry_source(repo(), attempts, true, "Merge conflict with main: x"), "conflict");
    // With the flag on and no note, and no QA row yet, the source is "zuz".
    EXPECT_EQ(detail::retry_source(repo(), attempts, true, std::nullopt), "zuz");

    struct Case {
        std::optional<std::string> verdict;
        std::string source;
    };
    // Only the QA verdicts "fix" and "recheck" make QA the source; any other verdict, or none,
    // gives "zuz".
    const std::vector<Case> cases{{"fix", "qa"},       {"recheck", "qa"},      {"pass", "zuz"},
                                  {"operator", "zuz"}, {std::nullopt, "zuz"}};
    for (const Case& c : cases) {
        // Clearing the earlier QA rows leaves only this case's row to be judged.
        exec_sql("DELETE FROM sessions WHERE role = 'qa'");
        db::force_task_status(repo(), id, TaskStatus::AWAITING_PUBLICATION);
        const auto qa = db::begin_check(repo(), id, head());
        ASSERT_TRUE(qa);
        if (c.verdict) db::record_verdict(repo(), id, *c.verdict, "findings");
        // The QA session ends as aborted; the recorded verdict stays on it.
        db::set_session_status_if(repo(), qa->id, SessionStatus::ACTIVE, SessionStatus::ABORTED);
        EXPECT_EQ(detail::retry_source(repo(), attempts, true, "note"), c.source) << c.verdict.value_or("none");
    }
    // A QA row older than the latest attempt does not count.
    exec_sql("DELETE FROM sessions WHERE role = 'qa'");
    db::force_task_status(repo(), id, TaskStatus::AWAITING_PUBLICATION);
    // This QA row is created before the next attempt exists.
    const auto old = db::begin_check(repo(), id, head());
    db::record_verdict(repo(), id, "fix", "f");
    db::force_task_status(repo(), id, TaskStatus::REJECTED);
    const SpawnSpec later = prepare_retry(repo(), id);
    // Session ids grow, so the new attempt is newer than the QA row.
    EXPECT_GT(later.session_id, old->id);
    // A "fix" verdict older than the latest attempt no longer counts, so the source falls back to
    // "zuz".
    EXPECT_EQ(detail::retry_source(repo(), db::list_sessions_for_task(repo(), id), true, "n"), "zuz");
}

}  // namespace
}  // namespace zarv::orchestrator
