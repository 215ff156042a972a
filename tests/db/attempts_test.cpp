// Worker attempts, QA checks, verdicts and submissions: the task row and the
// session row change together or not at all, also when another process
// stops or cancels at the same moment.
#include "db/db.hpp"
#include "support/db_flow.hpp"
#include "text.hpp"
#include "support/db_race.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zarv {
namespace {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;
using namespace testing::dbflow;

// Each test gets a new project made under the isolated root, so task ids, sessions and times never
// carry over from another test.
class DbAttemptsTest : public testing::IsolatedTest {
protected:
    // The base SetUp runs first because it provides root(), which make_project needs.
    void SetUp() override {
        IsolatedTest::SetUp();
        project = make_project(root());
    }
    // Counts rows tied to the task as a worker (task_id) or as QA (qa_task), as the text the query
    // returns: one worker row and one QA row give "2". COUNT always yields a row, so dereferencing
    // is fine.
    std::string sessions_of(std::int64_t task_id) {
        return *raw_value(project, "SELECT COUNT(*) FROM sessions WHERE task_id = " + std::to_string(task_id) +
                                       " OR qa_task = " + std::to_string(task_id));
    }
    fs::path project;
};

// ---- worker attempts ----------------------------------------------------------------------

TEST_F(DbAttemptsTest, AttemptStartsFromTheStatesARetryOrSummonSees) {
    // Each state a retry or summon can find the task in gets its own new task, so rounds do not
    // see each other's sessions.
    for (TaskStatus from : {TaskStatus::PENDING, TaskStatus::REJECTED, TaskStatus::SUSPENDED}) {
        SCOPED_TRACE(std::string(db::to_text(from)));
        std::int64_t id = task_in(project, from, "w7");
        // A stale request and failure reason are set so the checks below can show that starting an
        // attempt clears both.
        set_task(project, id, "request", "try the other file");
        set_task(project, id, "auto_approve_error", "start failed");
        // Attempt numbers follow the highest stored attempt.
        db::Session one = attempt(project, id, "w7");
        // Deleting the first attempt leaves only the second, so the new attempt must be the
        // second's number plus one, not the count of remaining worker rows plus one.
        db::Session two = attempt(project, id, "w7");
        db::delete_session(project, one.id);
        // A QA row on the same task has no attempt number, and the new attempt's number still
        // follows the worker rows.
        qa_row(project, id);

        // The caller passes the state it last saw as `from`; the update only goes ahead while the
        // task is still in that state.
        std::optional<db::Session> s =
            db::begin_attempt(project, id, from, std::string("abc123"),
                              {.feedback = "try the other file", .cli = "claude", .model = "opus",
                               .effort = "high", .conversation = "conv-1"});

        ASSERT_TRUE(s);
        EXPECT_EQ(s->role, "w7");
        EXPECT_EQ(s->task_id, id);
        EXPECT_EQ(s->attempt, *two.attempt + 1);
        EXPECT_EQ(s->status, SessionStatus::ACTIVE);
        EXPECT_EQ(s->start_commit, "abc123");
        EXPECT_EQ(s->feedback, "try the other file");
        EXPECT_EQ(s->cli, "claude");
        EXPECT_EQ(s->model, "opus");
        EXPECT_EQ(s->effort, "high");
        EXPECT_EQ(s->conversation, "conv-1");
        // Worker rows point at the task through task_id only, never through qa_task.
        EXPECT_EQ(s->qa_task, std::nullopt);
        auto row = task_row(project, id);
        EXPECT_EQ(row.at(STATUS), "running");
        // Starting an attempt uses up the operator's request and the old auto-approve error.
        EXPECT_EQ(row.at(REQUEST), std::nullopt);
        EXPECT_EQ(row.at(AUTO_APPROVE_ERROR), std::nullopt);
        // task_in leaves updated_at at OLD_TIME, so a different value shows the move stamped the
        // row.
        EXPECT_NE(row.at(UPDATED_AT), OLD_TIME);
    }
}

// Three ways an attempt can fail to start: the task has left the expected state, the new row fails
// a check and rolls back, or `from` is illegal and the database is never opened.
TEST_F(DbAttemptsTest, AttemptThatCannotStartWritesNothing) {
    // The task was cancelled before the start.
    std::int64_t cancelled = task_in(project, TaskStatus::CANCELLED);
    auto before = task_row(project, cancelled);
    // The task is cancelled but the caller still expects pending, so the guard finds nothing and
    // returns nullopt without writing.
    EXPECT_EQ(db::begin_attempt(project, cancelled, TaskStatus::PENDING, std::string("abc")), std::nullopt);
    EXPECT_EQ(task_row(project, cancelled), before);
    EXPECT_EQ(sessions_of(cancelled), "0");

    // A refused row rolls the task's move back with it.
    std::int64_t rejected = task_in(project, TaskStatus::REJECTED);
    set_task(project, rejected, "request", "the note");
    before = task_row(project, rejected);
    try {
        // A rejected task with no start commit fails a CHECK on the new session row, and the
        // task's move to running in the same transaction is undone with it.
        db::begin_attempt(project, rejected, TaskStatus::REJECTED, std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const db::ZarvDataError& e) {
        EXPECT_TRUE(text::starts_with(e.what(), "Cannot open a worker session: CHECK constraint failed")) << e.what();
    }
    EXPECT_EQ(task_row(project, rejected), before);
    EXPECT_EQ(sessions_of(rejected), "0");

    // A state from which no attempt starts is refused before the database.
    fs::path nowhere = root() / "nowhere";
    // These states cannot lead to running. The path given does not exist, and the check after the
    // loop shows it was never created.
    for (TaskStatus from : {TaskStatus::RUNNING, TaskStatus::AWAITING_PUBLICATION, TaskStatus::DONE}) {
        try {
            db::begin_attempt(nowhere, 1, from, std::string("abc"));
            ADD_FAILURE() << "no error";
        } catch (const db::IllegalTransitionError& e) {
            EXPECT_EQ(e.what(), "Illegal transition: " + std::string(db::to_text(from)) + " -> running");
        }
    }
    EXPECT_FALSE(fs::exists(nowhere));
}

// ---- QA checks -----------------------------------------------------------------------------

TEST_F(DbAttemptsTest, CheckStartsOnlyFromAwaitingAndOnlyOnce) {
    std::int64_t id = task_in(project, TaskStatus::AWAITING_PUBLICATION);
    set_task(project, id, "request", "publish");
    set_task(project, id, "auto_approve_error", "reason");

    // QA starts from the submitted commit ("sub1"), and its session records the agent settings
    // given.
    std::optional<db::Session> qa =
        db::begin_check(project, id, std::string("sub1"), {.cli = "codex", .model = "m", .effort = "low"});
    ASSERT_TRUE(qa);
    EXPECT_EQ(qa->role, "qa");
    // A QA row links to its task through qa_task and has no task_id and no attempt number.
    EXPECT_EQ(qa->qa_task, id);
    EXPECT_EQ(qa->task_id, std::nullopt);
    EXPECT_EQ(qa->attempt, std::nullopt);
    EXPECT_EQ(qa->start_commit, "sub1");
    EXPECT_EQ(qa->feedback, std::nullopt);
    EXPECT_EQ(qa->cli, "codex");
    auto row = task_row(project, id);
    EXPECT_EQ(row.at(STATUS), "checking");
    // Unlike a worker attempt, starting QA keeps the request and the reason.
    EXPECT_EQ(row.at(REQUEST), "publish");
    EXPECT_EQ(row.at(AUTO_APPROVE_ERROR), "reason");
    EXPECT_NE(row.at(UPDATED_AT), OLD_TIME);

    // Not awaiting any more: nothing happens.
    EXPECT_EQ(db::begin_check(project, id, std::string("sub1")), std::nullopt);
    EXPECT_EQ(sessions_of(id), "1");

    // Awaiting again while the first QA still runs: refused, task stays.
    set_task(project, id, "status", "awaiting_publication");
    set_task(project, id, "updated_at", OLD_TIME);
    auto before = task_row(project, id);
    // The new QA row breaks the unique qa_task index, and the whole move rolls back, so the task
    // row matches the snapshot.
    try {
        db::begin_check(project, id, std::string("sub2"));
        ADD_FAILURE() << "no error";
    } catch (const db::ZarvDataError& e) {
        EXPECT_STREQ(e.what(), "Cannot open a qa session: UNIQUE constraint failed: sessions.qa_task");
    }
    EXPECT_EQ(task_row(project, id), before);
    EXPECT_EQ(sessions_of(id), "1");
}

TEST_F(DbAttemptsTest, VerdictCompletesTheActiveQaRowOnce) {
    fs::path nowhere = root() / "nowhere";
    // A verdict is checked before any database work: matching is case-sensitive, so "PASS" and the
    // empty string are refused like "maybe".
    for (const char* verdict : {"PASS", "maybe", ""}) {
        try {
            db::record_verdict(nowhere, 1, verdict, "findings");
            ADD_FAILURE() << "no error";
        } catch (const db::ZarvDataError& e) {
            EXPECT_EQ(e.what(), "Unknown verdict '" + std::string(verdict) + "'; one of pass, fix, recheck, operator.");
        }
    }
    EXPECT_FALSE(fs::exists(nowhere));

    std::int64_t id = task_in(project, TaskStatus::CHECKING);
    // A task with no QA row has nothing for the verdict to finish.
    EXPECT_EQ(db::record_verdict(project, id, "pass", "fine"), std::nullopt);  // no QA yet

    db::Session qa = qa_row(project, id);
    // A fixed start time lets the stored duration be checked against detail::duration.
    set_session(project, qa.id, "started_at", "2000-01-01T00:00:00+00:00");
    auto task_before = task_row(project, id);
    std::optional<db::Session> done = db::record_verdict(project, id, "fix", "tests fail");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, qa.id);
    EXPECT_EQ(done->status, SessionStatus::COMPLETED);
    EXPECT_EQ(done->verdict, "fix");
    EXPECT_EQ(done->notes, "tests fail");
    ASSERT_TRUE(done->ended_at);
    EXPECT_EQ(done->duration, db::detail::duration("2000-01-01T00:00:00+00:00", *done->ended_at));
    // A verdict changes only the QA session; moving the task out of checking is end_check's job.
    EXPECT_EQ(task_row(project, id), task_before);

    // The first verdict finished the only active QA row, so a second verdict returns nullopt and
    // "fix" stays.
    EXPECT_EQ(db::record_verdict(project, id, "pass", "second"), std::nullopt);
    EXPECT_EQ(db::get_session(project, qa.id).verdict, "fix");

    // A QA row stopped before its verdict takes none.
    db::Session stopped = qa_row(project, id);
    // An aborted QA row is no longer active, so a late verdict finds nothing and leaves its
    // verdict empty.
    ASSERT_TRUE(db::set_session_status_if(project, stopped.id, SessionStatus::ACTIVE, SessionStatus::ABORTED));
    EXPECT_EQ(db::record_verdict(project, id, "pass", "late"), std::nullopt);
    EXPECT_EQ(db::get_session(project, stopped.id).verdict, std::nullopt);
}

// end_check sets request and auto_approve_error to exactly the given values, so nullopt clears the
// old ones.
TEST_F(DbAttemptsTest, CheckEndMovesOutOfCheckingWithTheGivenNoteAndReason) {
    struct Case {
        TaskStatus to;
        std::optional<std::string> request;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {TaskStatus::AWAITING_PUBLICATION, std::nullopt, "QA left it to the operator"},
        {TaskStatus::REJECTED, "fix the tests", std::nullopt},
        {TaskStatus::CANCELLED, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(db::to_text(c.to)));
        std::int64_t id = task_in(project, TaskStatus::CHECKING);
        set_task(project, id, "request", "old request");
        set_task(project, id, "auto_approve_error", "old reason");
        ASSERT_TRUE(db::end_check(project, id, c.to, c.request, c.error));
        auto row = task_row(project, id);
        EXPECT_EQ(row.at(STATUS), std::string(db::to_text(c.to)));
        EXPECT_EQ(row.at(REQUEST), c.request);
        EXPECT_EQ(row.at(AUTO_APPROVE_ERROR), c.error);
        EXPECT_NE(row.at(UPDATED_AT), OLD_TIME);
        // The check has ended: a second end finds nothing.
        auto after = task_row(project, id);
        // The task is no longer checking, so the second call returns false and writes nothing.
        EXPECT_FALSE(db::end_check(project, id, c.to, c.request, c.error));
        EXPECT_EQ(task_row(project, id), after);
    }
    // Checking cannot lead straight to done; the error is raised before the missing project folder
    // is opened or created.
    EXPECT_THROW(db::end_check(root() / "nowhere", 1, TaskStatus::DONE, std::nullopt, std::nullopt),
                 db::IllegalTransitionError);
    EXPECT_FALSE(fs::exists(root() / "nowhere"));
}

// ---- submissions ------------------------------------------------------------------------

TEST_F(DbAttemptsTest, SubmissionMovesSessionAndTaskTogether) {
    std::int64_t id = task_in(project, TaskStatus::RUNNING);
    set_task(project, id, "auto_approve_error", "earlier failure");
    db::Session s = attempt(project, id);
    set_session(project, s.id, "started_at", "2000-01-01T00:00:00+00:00");
    // Ended 65 seconds after the start time, 00:00:00 to 00:01:05, which is the duration checked
    // below.
    const std::string ended = "2000-01-01T00:01:05+00:00";

    // Arguments are the session id, commit hash, changes, notes and end time. True means both the
    // session and the task moved.
    ASSERT_TRUE(db::record_submission(project, s.id, "deadbeef", "changed two files", std::string("n"), ended));

    db::Session after = db::get_session(project, s.id);
    EXPECT_EQ(after.status, SessionStatus::COMPLETED);
    EXPECT_EQ(after.submission_hash, "deadbeef");
    EXPECT_EQ(after.changes_applied, "changed two files");
    EXPECT_EQ(after.notes, "n");
    EXPECT_EQ(after.ended_at, ended);
    EXPECT_EQ(after.duration, 65);
    EXPECT_EQ(after.submission_failures, 0);
    auto row = task_row(project, id);
    EXPECT_EQ(row.at(STATUS), "awaiting_publication");
    // The task's updated_at gets the same end time as the session.
    EXPECT_EQ(row.at(UPDATED_AT), ended);
    EXPECT_EQ(row.at(AUTO_APPROVE_ERROR), std::nullopt);
}

// A submission needs an active session whose task is running. If either guard fails, neither row
// changes.
TEST_F(DbAttemptsTest, SubmissionThatMissesEitherGuardLeavesBothRows) {
    struct Case {
        const char* what;
        TaskStatus task_state;
        std::optional<SessionStatus> session_state;  // none: a task-less ZUZ row submits
    };
    const std::vector<Case> cases{
        {"session no longer active", TaskStatus::RUNNING, SessionStatus::CLOSED},
        {"session aborted", TaskStatus::RUNNING, SessionStatus::ABORTED},
        {"task no longer running", TaskStatus::SUSPENDED, SessionStatus::ACTIVE},
        {"task cancelled", TaskStatus::CANCELLED, SessionStatus::ACTIVE},
        {"session without a task", TaskStatus::RUNNING, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Sessions are cleared each round so the session_rows snapshot covers only this round's
        // row.
        raw(project, "DELETE FROM sessions");
        std::int64_t id = task_in(project, c.task_state);
        // With no session state, a "zuz" session with no task is inserted; it is active but has no
        // running task to move.
        db::Session s = c.session_state ? attempt(project, id) : db::insert_session(project, "zuz");
        if (c.session_state && *c.session_state != SessionStatus::ACTIVE)
            set_session(project, s.id, "status", std::string(db::to_text(*c.session_state)));
        auto task_before = task_row(project, id);
        auto sessions_before = session_rows(project);

        EXPECT_FALSE(db::record_submission(project, s.id, "deadbeef", "changes"));

        EXPECT_EQ(task_row(project, id), task_before);
        EXPECT_EQ(session_rows(project), sessions_before);
    }
    try {
        // An unknown session id throws, unlike a guard miss, which returns false.
        db::record_submission(project, 777, "deadbeef", "changes");
        ADD_FAILURE() << "no error";
    } catch (const db::ZarvDataError& e) {
        EXPECT_STREQ(e.what(), "No such session: 777");
    }
}

// ---- real races -------------------------------------------------------------------------

TEST_F(DbAttemptsTest, AttemptRacingACancelHasOneWinner) {
    // Race timing differs from run to run, so eight rounds each give either side a chance to win
    // on its own pending task.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::int64_t id = task_in(project, TaskStatus::PENDING);
        // The results come back in the order the lambdas were given, as the indexing below reads
        // them.
        auto results = testing::race({
            [&] {
                return std::string(db::begin_attempt(project, id, TaskStatus::PENDING, std::string("abc")) ? "started"
                                                                                                           : "lost");
            },
            [&] { return std::string(db::end_task(project, id, TaskStatus::PENDING) ? "cancelled" : "lost"); },
        });
        // If the attempt won, the cancel found no pending task. If the cancel won, not even a
        // partial session row remains.
        if (results[0] == "started") {
            EXPECT_EQ(results[1], "lost");
            EXPECT_EQ(*task_row(project, id).at(STATUS), "running");
            std::vector<db::Session> rows = db::list_sessions_for_task(project, id);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].status, SessionStatus::ACTIVE);
            EXPECT_EQ(rows[0].ended_at, std::nullopt);
        } else {
            EXPECT_EQ(results, (std::vector<std::string>{"lost", "cancelled"}));
            EXPECT_EQ(*task_row(project, id).at(STATUS), "cancelled");
            EXPECT_EQ(sessions_of(id), "0");
        }
    }
}

// Submission and stop both require the session to be active, so only one of them can take it.
TEST_F(DbAttemptsTest, SubmissionRacingAStopHasOneWinner) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::int64_t id = task_in(project, TaskStatus::RUNNING);
        db::Session s = attempt(project, id);
        auto results = testing::race({
            [&] {
                return std::string(db::record_submission(project, s.id, "deadbeef", "done") ? "submitted" : "lost");
            },
            [&] {
                return std::string(
                    db::set_session_status_if(project, s.id, SessionStatus::ACTIVE, SessionStatus::ABORTED) ? "stopped"
                                                                                                            : "lost");
            },
        });
        db::Session after = db::get_session(project, s.id);
        if (results[0] == "submitted") {
            EXPECT_EQ(results[1], "lost");
            EXPECT_EQ(after.status, SessionStatus::COMPLETED);
            EXPECT_EQ(after.submission_hash, "deadbeef");
            EXPECT_EQ(*task_row(project, id).at(STATUS), "awaiting_publication");
        } else {
            EXPECT_EQ(results, (std::vector<std::string>{"lost", "stopped"}));
            EXPECT_EQ(after.status, SessionStatus::ABORTED);
            EXPECT_EQ(after.submission_hash, std::nullopt);
            EXPECT_EQ(after.changes_applied, std::nullopt);
            EXPECT_EQ(*task_row(project, id).at(STATUS), "running");
            EXPECT_EQ(task_row(project, id).at(UPDATED_AT), OLD_TIME);
        }
    }
}

}  // namespace
}  // namespace zarv
