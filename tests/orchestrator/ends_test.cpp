// Stop, reject, the end of a session's process, the allowed actions and the
// status table.
#include "orchestrator/ends_fixture.hpp"

#include <atomic>
#include <thread>

namespace zarv::testing {
namespace {

namespace orch = orchestrator;
using db::SessionStatus;
using db::TaskStatus;
using dbflow::raw;

class StopTest : public EndsTest {};

// Test: summon makes the task's only attempt, so stop must abort exactly that row (same id), stamp
// ended_at and duration, and move the task to SUSPENDED. A second stop then finds a suspended task
// and is refused.
TEST_F(StopTest, RunningTaskStopsItsLatestAttemptAndIsSuspended) {
    const std::int64_t id = add_task();
    const db::Session attempt = summon(id);
    // stop takes a task id, not a session id, and returns the session row it ended.
    const db::Session stopped = orch::stop(proj(), id);
    EXPECT_EQ(stopped.id, attempt.id);
    EXPECT_EQ(stopped.status, SessionStatus::ABORTED);
    EXPECT_TRUE(stopped.ended_at);
    EXPECT_TRUE(stopped.duration);
    EXPECT_EQ(task_status(id), TaskStatus::SUSPENDED);
    // Nothing on disk is touched.
    EXPECT_TRUE(fs::is_directory(worktree(id)));
    EXPECT_TRUE(branch_exists(branch(id)));
    // The refusal names TASK-001 because add_task in a fresh fixture creates id 1, and
    // format_task_id pads ids to three digits.
    expect_refusal([&] { orch::stop(proj(), id); }, "TASK-001 is not running; nothing to stop.");
}

// Each state is made by dbflow::task_in, which creates no session row. So the refusal here comes
// from the task's status alone, and the task must keep that status afterwards.
TEST_F(StopTest, EveryStateButRunningAndCheckingIsNotRunning) {
    for (TaskStatus state : {TaskStatus::PENDING, TaskStatus::AWAITING_PUBLICATION, TaskStatus::REJECTED,
                             TaskStatus::SUSPENDED, TaskStatus::DONE, TaskStatus::CANCELLED}) {
        const std::int64_t id = dbflow::task_in(proj(), state);
        // updated_at is read as raw text before the call. The comparison below catches any write,
        // even one that only refreshes the timestamp and keeps the status.
        const std::string before = *dbflow::raw_value(proj(), "SELECT updated_at FROM tasks WHERE id = " +
                                                                   std::to_string(id));
        expect_refusal([&] { orch::stop(proj(), id); }, db::format_task_id(id) + " is not running; nothing to stop.");
        EXPECT_EQ(task_status(id), state);
        EXPECT_EQ(*dbflow::raw_value(proj(), "SELECT updated_at FROM tasks WHERE id = " + std::to_string(id)), before);
    }
    // Id 42 was never created, so the not-found message comes before any status check. Its id is
    // padded the same way as TASK-001.
    expect_refusal([&] { orch::stop(proj(), 42); }, "No such task: TASK-042");
}

TEST_F(StopTest, RunningTaskWhoseAttemptAlreadyEndedIsNotRunning) {
    // The lost race: the attempt submitted or ended between the read and the
    // move, and stop writes nothing.
    const std::int64_t id = add_task();
    const db::Session attempt = summon(id);
    // The raw UPDATE leaves the task row RUNNING while its attempt is already completed. stop must
    // judge by the session row, not the task status.
    raw(proj(), "UPDATE sessions SET status = 'completed' WHERE id = " + std::to_string(attempt.id));
    expect_refusal([&] { orch::stop(proj(), id); }, "TASK-001 is not running; nothing to stop.");
    // Neither row moves: the completed session is not turned into aborted, and the task is not
    // suspended.
    EXPECT_EQ(task_status(id), TaskStatus::RUNNING);
    EXPECT_EQ(session_status(attempt.id), SessionStatus::COMPLETED);
}

// Test: once submit and prepare_qa have run, stop aborts the QA session (its id matches
// qa.session_id) rather than the worker's attempt. The task stays CHECKING instead of SUSPENDED,
// and the refusal wording changes to name the task's QA.
TEST_F(StopTest, CheckingTaskStopsQaAndStaysChecking) {
    const std::int64_t id = add_task();
    submit(summon(id));
    const orch::SpawnSpec qa = orch::prepare_qa(proj(), id);
    const db::Session stopped = orch::stop(proj(), id);
    EXPECT_EQ(stopped.id, qa.session_id);
    EXPECT_EQ(stopped.status, SessionStatus::ABORTED);
    EXPECT_EQ(task_status(id), TaskStatus::CHECKING);
    expect_refusal([&] { orch::stop(proj(), id); }, "TASK-001's QA is not running; nothing to stop.");
    // A checking task without any QA row has nothing to stop either.
    const std::int64_t bare = dbflow::task_in(proj(), TaskStatus::CHECKING);
    // The refusal names TASK-002 because bare is the second task created in this fixture.
    expect_refusal([&] { orch::stop(proj(), bare); }, "TASK-002's QA is not running; nothing to stop.");
}

// Test: reject only accepts an awaiting_publication task. The publish request is left first so the
// test can show that reject clears task.request. The worktree and branch survive, and "Do it" is
// the name add_task gives when called without one.
TEST_F(StopTest, RejectSendsBackAndClearsTheRequest) {
    const std::int64_t id = add_task();
    submit(summon(id));
    ASSERT_TRUE(db::leave_request(proj(), id, std::string(db::REQUEST_PUBLISH)));
    const orch::RejectResult result = orch::reject(proj(), id);
    EXPECT_EQ(result.task_id, "TASK-001");
    EXPECT_EQ(result.name, "Do it");
    const db::Task task = db::get_task(proj(), id);
    EXPECT_EQ(task.status, TaskStatus::REJECTED);
    EXPECT_FALSE(task.request);
    EXPECT_TRUE(fs::is_directory(worktree(id)));
    EXPECT_TRUE(branch_exists(branch(id)));
    expect_refusal([&] { orch::reject(proj(), id); },
                   "TASK-001 is 'rejected'; only 'awaiting_publication' tasks can be rejected.");
    // Id 9 was never created, so reject reports it as missing rather than checking its status.
    expect_refusal([&] { orch::reject(proj(), 9); }, "No such task: TASK-009");
}

// ---- mark_exited ------------------------------------------------------------------------

class MarkExitedTest : public EndsTest {
protected:
    // Inserts a session row with only a role and, optionally, qa_task. The other positional
    // arguments are left empty, so no worker task owns the row.
    db::Session taskless(const std::string& role, std::optional<std::int64_t> qa_task = std::nullopt) {
        db::SessionOptions options;
        options.qa_task = qa_task;
        return db::insert_session(proj(), role, std::nullopt, std::nullopt, std::nullopt, std::nullopt, options);
    }
};

// Test: mark_exited ends active zuz and apm rows as CLOSED, active review and QA rows as ABORTED,
// and completed rows as CLOSED. For rows already closed or aborted it returns nullopt and leaves
// the row exactly as it was.
TEST_F(MarkExitedTest, StateTable) {
    struct Case {
        std::string what;
        std::function<db::Session()> make;  // the row as the test leaves it
        // nullopt means mark_exited must report that it changed nothing.
        std::optional<SessionStatus> expected;
    };
    // One CHECKING task serves both QA cases, since a qa row has to point at a task through
    // qa_task.
    const std::int64_t checking = dbflow::task_in(proj(), TaskStatus::CHECKING);
    const std::vector<Case> cases{
        {"active zuz", [&] { return taskless("zuz"); }, SessionStatus::CLOSED},
        {"active apm", [&] { return taskless("apm"); }, SessionStatus::CLOSED},
        {"active zuz_review", [&] { return taskless("zuz_review"); }, SessionStatus::ABORTED},
        {"active apm_review", [&] { return taskless("apm_review"); }, SessionStatus::ABORTED},
        {"active qa", [&] { return taskless("qa", checking); }, SessionStatus::ABORTED},
        {"completed zuz",
         [&] {
             db::Session s = taskless("zuz");
             return db::complete_session(proj(), s.id, "done");
         },
         SessionStatus::CLOSED},
        {"completed qa",
         [&] {
             // record_verdict completes the QA row that taskless just made for the checking task
             // and returns it dereferenced. The case therefore starts from a completed qa row.
             taskless("qa", checking);
             return *db::record_verdict(proj(), checking, "pass", "fine");
         },
         SessionStatus::CLOSED},
        {"closed apm",
         [&] {
             db::Session s = taskless("apm");
             // set_session_status_if only moves a row that is still ACTIVE. The row is then read
             // again because s still holds the ACTIVE copy.
             db::set_session_status_if(proj(), s.id, SessionStatus::ACTIVE, SessionStatus::CLOSED);
             return db::get_session(proj(), s.id);
         },
         std::nullopt},
        {"aborted zuz",
         [&] {
             db::Session s = taskless("zuz");
             db::set_session_status_if(proj(), s.id, SessionStatus::ACTIVE, SessionStatus::ABORTED);
             return db::get_session(proj(), s.id);
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // make runs inside the loop, so each row is created just before its own mark_exited call
        // and after the earlier cases' rows.
        const db::Session before = c.make();
        EXPECT_EQ(orch::mark_exited(proj(), before.id), c.expected);
        const db::Session after = db::get_session(proj(), before.id);
        if (c.expected) {
            EXPECT_EQ(after.status, *c.expected);
            EXPECT_TRUE(after.ended_at);
        } else {
            // Comparing whole rows shows that a no-op also leaves ended_at and every other field
            // untouched.
            EXPECT_EQ(after, before);
        }
        // Only a row that is not active any more makes room for the next.
        if (after.status == SessionStatus::ACTIVE) ADD_FAILURE() << "still active";
    }
    // QA's end is settled by finish_qa, not here.
    EXPECT_EQ(task_status(checking), TaskStatus::CHECKING);
    // A session id with no row throws ZarvDataError instead of returning nullopt.
    EXPECT_THROW(orch::mark_exited(proj(), 999), db::ZarvDataError);
}

// Test: a worker attempt whose process exits without submitting is ABORTED and its task SUSPENDED.
// The second call returns nullopt because the row is no longer active.
TEST_F(MarkExitedTest, WorkerAttemptThatEndsWithoutSubmittingSuspendsItsTask) {
    const std::int64_t id = add_task();
    const db::Session attempt = summon(id);
    EXPECT_EQ(orch::mark_exited(proj(), attempt.id), SessionStatus::ABORTED);
    EXPECT_EQ(task_status(id), TaskStatus::SUSPENDED);
    EXPECT_EQ(orch::mark_exited(proj(), attempt.id), std::nullopt);

    // A worker row whose task was cancelled meanwhile: the row ends, the
    // task keeps its state.
    const std::int64_t other = add_task("Other");
    const db::Session second = summon(other);
    // The task is cancelled under a still-active attempt. mark_exited must still end the row but
    // must not pull the task back to SUSPENDED.
    raw(proj(), "UPDATE tasks SET status = 'cancelled' WHERE id = " + std::to_string(other));
    EXPECT_EQ(orch::mark_exited(proj(), second.id), SessionStatus::ABORTED);
    EXPECT_EQ(task_status(other), TaskStatus::CANCELLED);
}

TEST_F(MarkExitedTest, SubmissionRacingTheExitEndsClosedNeverAborted) {
    // Each round races a worker's submission against the end of its
    // process; whichever lands first, the pair of states is consistent and a
    // submission that was accepted is never recorded as aborted.
    int submitted = 0;
    for (int round = 0; round < 12; ++round) {
        const std::int64_t id = add_task("Race " + std::to_string(round));
        const db::Session attempt = summon(id);
        const std::string hash = commit_file("work.txt", "work\n", "work", worktree(id));
        // Both threads spin on go until the main thread sets it. This lets the submission and the
        // exit start as close together as the scheduler allows.
        std::atomic<bool> go{false};
        bool accepted = false;
        std::optional<SessionStatus> first;
        // The lambdas write accepted and first by reference. These are read only after both join
        // calls, which order the writes before the reads.
        std::thread submitter([&] {
            while (!go) std::this_thread::yield();
            accepted = db::record_submission(proj(), attempt.id, hash, "did it");
        });
        std::thread ender([&] {
            while (!go) std::this_thread::yield();
            first = orch::mark_exited(proj(), attempt.id);
        });
        go = true;
        submitter.join();
        ender.join();
        // The host reaps the process again later; that pass settles the rest.
        orch::mark_exited(proj(), attempt.id);
        SCOPED_TRACE("round " + std::to_string(round));
        // accepted says which side won. If the submission was taken, the session is CLOSED, the
        // task awaits publication, and even the racing mark_exited reported CLOSED. Otherwise that
        // call aborted the row and suspended the task.
        if (accepted) {
            ++submitted;
            EXPECT_EQ(session_status(attempt.id), SessionStatus::CLOSED);
            EXPECT_EQ(task_status(id), TaskStatus::AWAITING_PUBLICATION);
            EXPECT_EQ(first, SessionStatus::CLOSED);
        } else {
            EXPECT_EQ(session_status(attempt.id), SessionStatus::ABORTED);
            EXPECT_EQ(task_status(id), TaskStatus::SUSPENDED);
            EXPECT_EQ(first, SessionStatus::ABORTED);
        }
    }
    // The count of rounds the submission won goes into the test report only. No round is required
    // to go either way.
    RecordProperty("submitted", submitted);
}

// ---- allowed actions --------------------------------------------------------------------

TEST(ValidActionsTest, ByState) {
    using V = std::vector<std::string>;
    // Only status is set on each task below, so valid_actions is checked on status alone. The
    // vectors compare in order, so the order of actions is part of the contract. DONE and
    // CANCELLED offer no action at all.
    const std::vector<std::pair<TaskStatus, V>> table{
        {TaskStatus::PENDING, {"summon", "cancel", "wait"}},
        {TaskStatus::RUNNING, {"stop", "cancel", "wait"}},
        {TaskStatus::AWAITING_PUBLICATION, {"approve", "reject", "cancel", "wait"}},
        {TaskStatus::CHECKING, {"stop", "cancel", "wait"}},
        {TaskStatus::REJECTED, {"retry", "cancel", "wait"}},
        {TaskStatus::SUSPENDED, {"retry", "cancel", "wait"}},
        {TaskStatus::DONE, {}},
        {TaskStatus::CANCELLED, {}},
    };
    for (const auto& [state, actions] : table) {
        db::Task task;
        task.status = state;
        EXPECT_EQ(orch::valid_actions(task), actions) << db::to_text(state);
    }
}


// ---- status table -----------------------------------------------------------------------

db::Task table_task(std::int64_t id, TaskStatus state, const std::string& name, bool wait = false) {
    // Only id, status, name and the approval flag are set. Every other field keeps its default, so
    // the formatter is tested on these fields alone.
    db::Task task;
    task.id = id;
    task.status = state;
    task.name = name;
    task.wait_for_approval = wait;
    return task;
}

// Builds a session with only its task, attempt number and status set; these are the fields the
// status table prints.
db::Session table_attempt(std::int64_t task, std::int64_t attempt, SessionStatus state) {
    db::Session session;
    session.task_id = task;
    session.attempt = attempt;
    session.status = state;
    return session;
}

// Test: the status column is padded to the longest status, awaiting_publication, which is 20
// characters plus 2 spaces. For example, "pending" gets 15 spaces. The session column is 11 wide
// ("completed" plus 2). The attempt column is "--" for none or "#n"; #100 pushes later columns
// right. TASK-1234 likewise shows that ids and attempts are not realigned. The last line has no
// trailing newline.
TEST(StatusTableTest, Golden) {
    const std::vector<orch::StatusRow> rows{
        {table_task(1, TaskStatus::PENDING, "Plan the thing", true), std::nullopt},
        {table_task(2, TaskStatus::RUNNING, "Build it"), table_attempt(2, 1, SessionStatus::ACTIVE)},
        {table_task(3, TaskStatus::AWAITING_PUBLICATION, "Check it", true),
         table_attempt(3, 2, SessionStatus::COMPLETED)},
        {table_task(4, TaskStatus::DONE, "Ship it", true), table_attempt(4, 100, SessionStatus::CLOSED)},
        {table_task(1234, TaskStatus::CANCELLED, "Drop it"), table_attempt(1234, 3, SessionStatus::ABORTED)},
    };
    EXPECT_EQ(orch::format_status_table(rows),
              "TASK-001  --   pending               -          Plan the thing  [wait for approval]\n"
              "TASK-002  #1   running               active     Build it\n"
              "TASK-003  #2   awaiting_publication  completed  Check it  [wait for approval]\n"
              "TASK-004  #100  done                  closed     Ship it\n"
              "TASK-1234  #3   cancelled             aborted    Drop it");
}

// Test: with only pending and running, the status column shrinks to 7 plus 2. The session column
// stays 11 wide even though no row shows "completed". An empty list gives a fixed prompt instead
// of a table.
TEST(StatusTableTest, WidthFollowsTheLongestStatusAtHand) {
    const std::vector<orch::StatusRow> rows{
        {table_task(1, TaskStatus::PENDING, "a"), std::nullopt},
        {table_task(2, TaskStatus::RUNNING, "b"), table_attempt(2, 1, SessionStatus::ACTIVE)},
    };
    EXPECT_EQ(orch::format_status_table(rows),
              "TASK-001  --   pending  -          a\n"
              "TASK-002  #1   running  active     b");
    EXPECT_EQ(orch::format_status_table({}), "No tasks yet. Ask ZUZ to create one.");
}

class StatusTest : public EndsTest {};

// Test: status is empty before any task exists. Afterwards it lists tasks in creation order with
// their latest attempt. The second task's latest is the retry's session, #2, not the aborted first
// attempt.
TEST_F(StatusTest, ListsEveryTaskWithItsLatestAttempt) {
    EXPECT_TRUE(orch::status(proj()).empty());
    const std::int64_t first = add_task("First");
    const std::int64_t second = add_task("Second");
    const db::Session attempt = summon(second);
    // mark_exited aborts the attempt and suspends the task, which lets retry start from SUSPENDED.
    orch::mark_exited(proj(), attempt.id);
    const db::Session again = retry(second, TaskStatus::SUSPENDED);
    // task_in creates no session, so this DONE task shows "--" and "-". It is listed under its
    // name "card".
    const std::int64_t third = dbflow::task_in(proj(), TaskStatus::DONE);

    const std::vector<orch::StatusRow> rows = orch::status(proj());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].task.id, first);
    EXPECT_FALSE(rows[0].latest);
    EXPECT_EQ(rows[1].task.id, second);
    ASSERT_TRUE(rows[1].latest);
    EXPECT_EQ(rows[1].latest->id, again.id);
    EXPECT_EQ(rows[2].task.id, third);
    EXPECT_EQ(orch::format_status_table(rows),
              "TASK-001  --   pending  -          First\n"
              "TASK-002  #2   running  active     Second\n"
              "TASK-003  --   done     -          card");
}

// Every task's latest attempt comes from one read: each row holds what the
// task's own read gives, finished tasks included; the highest attempt wins,
// not the newest row; QA and task-less rows are no task's attempt.
TEST_F(StatusTest, EachTaskGetsItsOwnLatestAttempt) {
    const std::int64_t done = dbflow::task_in(proj(), TaskStatus::DONE);
    const std::int64_t cancelled = dbflow::task_in(proj(), TaskStatus::CANCELLED);
    const std::int64_t checked = dbflow::task_in(proj(), TaskStatus::AWAITING_PUBLICATION);
    const std::int64_t never = add_task("Never");
    // renumbered is the done task's first attempt. Raising its number to 5, above the attempt
    // created after it, checks that the highest attempt wins over the newest row.
    const db::Session renumbered = dbflow::attempt(proj(), done);
    dbflow::attempt(proj(), cancelled);
    dbflow::attempt(proj(), done);
    raw(proj(), "UPDATE sessions SET attempt = 5 WHERE id = " + std::to_string(renumbered.id));
    // These QA rows and the task-less zuz row below must not count as attempts. The
    // awaiting_publication task therefore ends with no latest at all.
    dbflow::qa_row(proj(), checked);
    dbflow::qa_row(proj(), done);
    db::insert_session(proj(), "zuz");

    const std::vector<orch::StatusRow> rows = orch::status(proj());
    ASSERT_EQ(rows.size(), 4u);
    for (const orch::StatusRow& row : rows) {
        SCOPED_TRACE(row.task.task_id());
        // Each row must match the per-task read exactly, including nullopt where a task has no
        // attempt.
        EXPECT_EQ(row.latest, db::latest_session_for_task(proj(), row.task.id));
    }
    ASSERT_TRUE(rows[0].latest);
    EXPECT_EQ(rows[0].latest->id, renumbered.id);
    EXPECT_TRUE(rows[1].latest);
    EXPECT_EQ(rows[2].task.id, checked);
    EXPECT_FALSE(rows[2].latest);
    EXPECT_EQ(rows[3].task.id, never);
    EXPECT_FALSE(rows[3].latest);
}

}  // namespace
}  // namespace zarv::testing
