// Session rows: the numbering insert, the refusals of insert_session, the
// reads, and the guarded single-row writes.
#include "db/db.hpp"
#include "db/sql.hpp"

#include "support/db_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

namespace db = zarv::db;
namespace fs = std::filesystem;
using db::SessionStatus;

namespace {

// Fixed start stamp that the cases measure durations from. "2026-01-02T03:05:05+00:00" is 60 s
// later and "03:04:35" is 30 s later. The string is 25 characters long, the length the tests
// expect of a generated stamp.
constexpr const char* T0 = "2026-01-02T03:04:05+00:00";

// Each helper wraps insert_session with one argument shape the tests reuse: a worker tied to a
// task, a QA row naming its task, or a task-less row of any role.
class DbSessions : public zarv::testing::dbfix::ProjectDbTest {
protected:
    // The count comes back as text from stored and is dereferenced, so tests compare it with
    // literals such as "0".
    std::string session_count() { return *stored("SELECT count(*) FROM sessions"); }
    // The default agent "w1" matches the agent every test gives insert_task, so the role check
    // passes. The start commit "c0" is passed because a row with a task_id must carry one (see the
    // CHECK message below).
    db::Session worker(std::int64_t task_id, const std::string& agent = "w1") {
        return db::insert_session(proj_, agent, task_id, std::string("c0"));
    }
    // task_id stays empty and the task goes in qa_task, so the row gets no attempt number.
    // Uniqueness for QA rows is per qa_task.
    db::Session qa(std::int64_t task_id) {
        return db::insert_session(proj_, "qa", std::nullopt, std::string("c0"), std::nullopt, std::nullopt,
                                  {.qa_task = task_id});
    }
    // A task-less row with no commit. started_at defaults to T0 so that end stamps in later tests
    // give known durations.
    db::Session at(const std::string& role, const std::string& started_at = T0) {
        return db::insert_session(proj_, role, std::nullopt, std::nullopt, std::nullopt, started_at);
    }
    // Makes every later UPDATE of sessions miss, as when another process
    // moved the row between an operation's read and its write.
    void lose_every_update() { raw("CREATE TRIGGER lose BEFORE UPDATE ON sessions BEGIN SELECT RAISE(IGNORE); END"); }
};

// Worker rows on a task are numbered 1, 2, 3 in order. QA rows and task-less rows take no number
// and do not shift it. Here t1's attempts 1, 2, 3 interleave with t2's 1, 2 and each task still
// counts on its own.
TEST_F(DbSessions, AttemptsCountPerTaskAndIgnoreOtherRows) {
    std::int64_t t1 = db::insert_task(proj_, "one", "w1", "b");
    std::int64_t t2 = db::insert_task(proj_, "two", "w1", "b");
    // Pairs each session with the attempt it must have got, so one loop checks them all.
    std::vector<std::pair<db::Session, std::optional<std::int64_t>>> made;
    made.emplace_back(worker(t1), 1);
    made.emplace_back(qa(t1), std::nullopt);
    made.emplace_back(at("zuz"), std::nullopt);
    made.emplace_back(worker(t2), 1);
    made.emplace_back(worker(t1), 2);
    made.emplace_back(qa(t2), std::nullopt);
    made.emplace_back(worker(t2), 2);
    made.emplace_back(worker(t1), 3);
    // Every fresh row, whatever its kind, starts active with no end stamp, no duration and zero
    // submission failures.
    for (const auto& [s, attempt] : made) {
        SCOPED_TRACE(s.id);
        EXPECT_EQ(s.attempt, attempt);
        EXPECT_EQ(s.status, SessionStatus::ACTIVE);
        EXPECT_EQ(s.ended_at, std::nullopt);
        EXPECT_EQ(s.duration, std::nullopt);
        EXPECT_EQ(s.submission_failures, 0);
    }
    EXPECT_EQ(made[1].first.qa_task, t1);
    EXPECT_EQ(made[1].first.task_id, std::nullopt);
    // A row in another state still counts.
    ASSERT_TRUE(db::set_session_status_if(proj_, made[7].first.id, SessionStatus::ACTIVE, SessionStatus::ABORTED));
    EXPECT_EQ(worker(t1).attempt, 4);
}

// The next attempt is one more than the highest attempt still stored, not one more than the row
// count. Removing attempt 3 of three leaves 2 as the highest, so the next is 3 again. Removing 2
// or 1 leaves 3, so the next is 4.
TEST_F(DbSessions, NumberingFollowsTheHighestStoredAttempt) {
    struct Case {
        std::int64_t removed;
        std::int64_t next;
    };
    // Each case makes a fresh task, so numbering never carries over between cases.
    for (const Case& k : {Case{3, 3}, Case{2, 4}, Case{1, 4}}) {
        SCOPED_TRACE(k.removed);
        std::int64_t t = db::insert_task(proj_, "t", "w1", "b");
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 3; ++i) ids.push_back(worker(t).id);
        // removed is a 1-based attempt number while ids is 0-based, hence the minus one.
        db::delete_session(proj_, ids[static_cast<std::size_t>(k.removed - 1)]);
        EXPECT_EQ(worker(t).attempt, k.next);
    }
}

// An empty started_at string counts as not given, and the row gets a generated 25-character stamp,
// the same shape as T0. Any non-empty text, even one that is no time at all, is stored verbatim.
TEST_F(DbSessions, StartTimeIsNowUnlessGiven) {
    db::Session empty = db::insert_session(proj_, "zuz", std::nullopt, std::nullopt, std::nullopt, std::string());
    EXPECT_EQ(empty.started_at.size(), 25u);
    EXPECT_NE(empty.started_at, "");
    db::Session given = at("apm", "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(given.started_at, "2020-01-01T00:00:00+00:00");
    db::Session odd = at("zuz_review", "not a time");  // stored unchanged; nothing is validated here
    EXPECT_EQ(odd.started_at, "not a time");
}

// The returned Session and a fresh read must both equal a row built field by field. This shows
// insert_session returns exactly what it stored.
TEST_F(DbSessions, InsertStoresEveryGivenValue) {
    std::int64_t t = db::insert_task(proj_, "t", "w1", "b");
    db::Session s = db::insert_session(proj_, "w1", t, std::string("abc123"), std::string("retry note"), T0,
                                       {.cli = "claude", .model = "m", .effort = "high", .conversation = "conv"});
    // Fields not set here, such as ended_at, duration, notes and qa_task, must equal db::Session's
    // defaults for the comparison to pass.
    db::Session expected;
    expected.id = s.id;
    expected.role = "w1";
    expected.task_id = t;
    expected.attempt = 1;
    expected.status = SessionStatus::ACTIVE;
    expected.started_at = T0;
    expected.start_commit = "abc123";
    expected.feedback = "retry note";
    expected.cli = "claude";
    expected.model = "m";
    expected.effort = "high";
    expected.conversation = "conv";
    EXPECT_EQ(s, expected);
    EXPECT_EQ(db::get_session(proj_, s.id), expected);
}

// A worker role must equal the task's agent exactly. "W1" differs only in case and is still
// refused, and "qa" with a task_id is refused too. A role containing an apostrophe is quoted with
// double quotes in the message. Tasks are named TASK- plus a three-digit id.
TEST_F(DbSessions, WorkerRoleMustBeTheTasksAgent) {
    std::int64_t t = db::insert_task(proj_, "t", "w1", "b");
    struct Case {
        std::string role;
        std::string message;
    };
    const Case cases[] = {
        {"w2", "Role 'w2' does not match TASK-001's agent 'w1'"},
        {"W1", "Role 'W1' does not match TASK-001's agent 'w1'"},
        {"o'neil", "Role \"o'neil\" does not match TASK-001's agent 'w1'"},
        {"qa", "Role 'qa' does not match TASK-001's agent 'w1'"},
    };
    for (const auto& k : cases) {
        try {
            db::insert_session(proj_, k.role, t, std::string("c"));
            ADD_FAILURE() << k.role;
        } catch (const db::ZarvDataError& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
    // None of the refused inserts left a row behind.
    EXPECT_EQ(session_count(), "0");
    try {
        // No task with id 9 exists, so insert_session throws TaskNotFoundError, naming the task in
        // the same padded form.
        db::insert_session(proj_, "w1", 9, std::string("c"));
        ADD_FAILURE();
    } catch (const db::TaskNotFoundError& e) {
        EXPECT_STREQ(e.what(), "No such task: TASK-009");
    }
    // With the task's agent it opens the next attempt.
    EXPECT_EQ(db::insert_session(proj_, "w1", t, std::string("c")).attempt, 1);
}

// Each constraint failure surfaces as ZarvDataError with the text "Cannot open a <role> session: "
// plus SQLite's message, and the SqliteError nested inside it.
TEST_F(DbSessions, RefusedRowsNameTheRoleAndSqlitesMessage) {
    std::int64_t t = db::insert_task(proj_, "t", "w1", "b");
    // One live row per uniquely keyed role, plus one QA row for t, is opened first so that each
    // case's second insert collides.
    db::Session first_qa = qa(t);
    db::Session first_zuz = at("zuz");
    at("apm");
    at("zuz_review");
    struct Case {
        std::function<void()> insert;
        std::string message;
    };
    // The first case gives a task but no start commit and trips the CHECK. qa(999) names a task
    // that does not exist and trips the foreign key. The rest collide on the live-row indexes.
    const Case cases[] = {
        {[&] { db::insert_session(proj_, "w1", t); },
         "Cannot open a w1 session: CHECK constraint failed: task_id IS NULL OR start_commit IS NOT NULL"},
        {[&] { qa(t); }, "Cannot open a qa session: UNIQUE constraint failed: sessions.qa_task"},
        {[&] { at("zuz"); }, "Cannot open a zuz session: UNIQUE constraint failed: sessions.role"},
        {[&] { at("apm"); }, "Cannot open a apm session: UNIQUE constraint failed: sessions.role"},
        {[&] { at("zuz_review"); }, "Cannot open a zuz_review session: UNIQUE constraint failed: sessions.role"},
        {[&] { qa(999); }, "Cannot open a qa session: FOREIGN KEY constraint failed"},
    };
    // Taken once, so every refusal must leave the count where it started.
    std::string before = session_count();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        try {
            k.insert();
            ADD_FAILURE() << "opened";
        } catch (const db::ZarvDataError& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
            // SQLite's own error travels along as the cause.
            bool cause = false;
            // rethrow_if_nested rethrows only when e carries a nested exception. With none, cause
            // stays false and the check fails.
            try {
                std::rethrow_if_nested(e);
            } catch (const db::SqliteError& inner) {
                cause = inner.is_constraint();
            }
            EXPECT_TRUE(cause);
        }
        EXPECT_EQ(session_count(), before);
    }
    // The rows that the refused inserts collided with are left unchanged.
    EXPECT_EQ(db::get_session(proj_, first_qa.id), first_qa);
    EXPECT_EQ(db::get_session(proj_, first_zuz.id), first_zuz);

    // The indexes hold only live rows, one per role and one QA per task.
    EXPECT_NO_THROW(at("apm_review"));
    // No apm_review row exists yet, and QA uniqueness is per task, so a QA row on a new task opens
    // beside first_qa.
    EXPECT_NO_THROW(qa(db::insert_task(proj_, "u", "w1", "b")));
    // Once first_qa is closed, a second QA row on t is accepted.
    ASSERT_TRUE(db::set_session_status_if(proj_, first_qa.id, SessionStatus::ACTIVE, SessionStatus::CLOSED));
    EXPECT_NO_THROW(qa(t));
}

// Asking for a missing session id throws. Task reads for a task with no sessions, or for no task
// at all, return empty results instead.
TEST_F(DbSessions, ReadsByIdTaskQaTaskAndState) {
    try {
        db::get_session(proj_, 42);
        ADD_FAILURE();
    } catch (const db::ZarvDataError& e) {
        EXPECT_STREQ(e.what(), "No such session: 42");
    }
    std::int64_t t = db::insert_task(proj_, "t", "w1", "b");
    std::int64_t never = db::insert_task(proj_, "never started", "w1", "b");
    // No task has id 404, and its reads behave the same as those of the task that never started.
    for (std::int64_t id : {never, std::int64_t{404}}) {
        EXPECT_TRUE(db::list_sessions_for_task(proj_, id).empty());
        EXPECT_EQ(db::latest_session_for_task(proj_, id), std::nullopt);
        EXPECT_TRUE(db::qa_rows(proj_, id).empty());
    }
    // Creation order is a1, q1, z, a2, q2. a1 is aborted and q1 closed, and both are read again so
    // the expectations carry their new states and stamps.
    db::Session a1 = worker(t);
    db::Session q1 = qa(t);
    db::Session z = at("zuz");
    db::Session a2 = worker(t);
    ASSERT_TRUE(db::set_session_status_if(proj_, q1.id, SessionStatus::ACTIVE, SessionStatus::CLOSED));
    q1 = db::get_session(proj_, q1.id);
    db::Session q2 = qa(t);
    ASSERT_TRUE(db::set_session_status_if(proj_, a1.id, SessionStatus::ACTIVE, SessionStatus::ABORTED));
    a1 = db::get_session(proj_, a1.id);

    // Worker rows of t come back in creation order, whatever their state. latest_session_for_task
    // gives the newest attempt, a2. qa_rows keeps closed and live QA rows. active_sessions spans
    // task-less, worker and QA rows but skips a1 and q1.
    EXPECT_EQ(db::list_sessions_for_task(proj_, t), (std::vector<db::Session>{a1, a2}));
    EXPECT_EQ(db::latest_session_for_task(proj_, t), a2);
    EXPECT_EQ(db::qa_rows(proj_, t), (std::vector<db::Session>{q1, q2}));
    EXPECT_EQ(db::active_sessions(proj_), (std::vector<db::Session>{z, a2, q2}));
}

// ---- writes ---------------------------------------------------------------------------

TEST_F(DbSessions, GuardedMoveStampsOnlyTheFirstEndOfASession) {
    // from and stamp seed the row. expected, target and ended_at are the call's arguments. moved,
    // ended_after and duration_after are the outcome.
    struct Case {
        const char* name;
        SessionStatus from;              // the row's state before the call
        std::optional<std::string> stamp;  // an end stamp already stored
        SessionStatus expected;
        SessionStatus target;
        std::optional<std::string> ended_at;  // the argument
        bool moved;
        std::optional<std::string> ended_after;
        std::optional<std::int64_t> duration_after;
    };
    // Because each row starts at T0, any stamp written from this value gives duration 60.
    const std::string later = "2026-01-02T03:05:05+00:00";  // T0 + 60 s
    // Rule under test: an end stamp and duration are written only when the row moves to a
    // non-active state and holds no stamp yet. A stored stamp survives later moves, and a
    // mismatched expected state writes nothing and returns false.
    const Case cases[] = {
        {"first end with a given time", SessionStatus::ACTIVE, std::nullopt, SessionStatus::ACTIVE,
         SessionStatus::ABORTED, later, true, later, 60},
        {"an empty time means now", SessionStatus::ACTIVE, std::nullopt, SessionStatus::ACTIVE,
         SessionStatus::CLOSED, std::string(), true, std::nullopt, std::nullopt},
        {"a later move keeps the stamp", SessionStatus::COMPLETED, later, SessionStatus::COMPLETED,
         SessionStatus::CLOSED, std::string("2030-01-01T00:00:00+00:00"), true, later, 60},
        {"a move to active stamps nothing", SessionStatus::ACTIVE, std::nullopt, SessionStatus::ACTIVE,
         SessionStatus::ACTIVE, later, true, std::nullopt, std::nullopt},
        {"a stampless row leaving another state is stamped", SessionStatus::CLOSED, std::nullopt,
         SessionStatus::CLOSED, SessionStatus::ABORTED, later, true, later, 60},
        {"the wrong expected state writes nothing", SessionStatus::ACTIVE, std::nullopt, SessionStatus::COMPLETED,
         SessionStatus::CLOSED, later, false, std::nullopt, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        db::Session s = at("zuz");
        std::string id = std::to_string(s.id);
        // The row is rewritten by raw SQL, not set_session_status_if, so that setup itself stamps
        // nothing. When a stamp is seeded, duration is seeded as 60 to match it.
        if (k.from != SessionStatus::ACTIVE || k.stamp) {
            raw("UPDATE sessions SET status = '" + std::string(db::to_text(k.from)) + "', ended_at = " +
                (k.stamp ? "'" + *k.stamp + "', duration = 60" : std::string("NULL")) + " WHERE id = " + id);
        }
        EXPECT_EQ(db::set_session_status_if(proj_, s.id, k.expected, k.target, k.ended_at), k.moved);
        db::Session after = db::get_session(proj_, s.id);
        EXPECT_EQ(after.status, k.moved ? k.target : k.from);
        // The "now" case has no fixed stamp to expect. It checks the stamp's length and that
        // duration equals detail::duration from T0 to the stored stamp.
        if (std::string(k.name) == "an empty time means now") {
            ASSERT_TRUE(after.ended_at);
            EXPECT_EQ(after.ended_at->size(), 25u);
            EXPECT_EQ(after.duration, db::detail::duration(T0, *after.ended_at));
        } else {
            EXPECT_EQ(after.ended_at, k.ended_after);
            EXPECT_EQ(after.duration, k.duration_after);
        }
        // A row still active would block the next at("zuz") on the one-live-row-per-role index.
        if (after.status == SessionStatus::ACTIVE) raw("UPDATE sessions SET status = 'closed' WHERE id = " + id);
    }
    try {
        // An unknown id throws, unlike a state mismatch, which only returns false.
        db::set_session_status_if(proj_, 999, SessionStatus::ACTIVE, SessionStatus::CLOSED);
        ADD_FAILURE();
    } catch (const db::ZarvDataError& e) {
        EXPECT_STREQ(e.what(), "No such session: 999");
    }
}

// end_attempt aborts the session and moves a running task to SUSPENDED. A task already CANCELLED
// keeps its state. A session no longer active makes it return false and leaves both rows as they
// were.
TEST_F(DbSessions, EndingAnAttemptMovesTheSessionAndTheTaskTogether) {
    const std::string later = "2026-01-02T03:05:05+00:00";  // T0 + 60 s
    struct Case {
        const char* name;
        db::TaskStatus task_before;
        SessionStatus session_before;
        bool ended;
        db::TaskStatus task_after;
        SessionStatus session_after;
    };
    const Case cases[] = {
        {"a running attempt", db::TaskStatus::RUNNING, SessionStatus::ACTIVE, true, db::TaskStatus::SUSPENDED,
         SessionStatus::ABORTED},
        {"a task cancelled meanwhile keeps its state", db::TaskStatus::CANCELLED, SessionStatus::ACTIVE, true,
         db::TaskStatus::CANCELLED, SessionStatus::ABORTED},
        {"an attempt already ended writes nothing", db::TaskStatus::RUNNING, SessionStatus::COMPLETED, false,
         db::TaskStatus::RUNNING, SessionStatus::COMPLETED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t task = db::insert_task(proj_, "t", "w1", "b");
        // Started at T0 so that ending at later gives duration 60.
        db::Session s = db::insert_session(proj_, "w1", task, std::string("c0"), std::nullopt, T0);
        // Sets the task's state directly, so each case begins from the state it names.
        db::force_task_status(proj_, task, c.task_before);
        if (c.session_before != SessionStatus::ACTIVE)
            raw("UPDATE sessions SET status = '" + std::string(db::to_text(c.session_before)) + "' WHERE id = " +
                std::to_string(s.id));
        EXPECT_EQ(db::end_attempt(proj_, s.id, task, later), c.ended);
        db::Session after = db::get_session(proj_, s.id);
        EXPECT_EQ(after.status, c.session_after);
        EXPECT_EQ(db::get_task(proj_, task).status, c.task_after);
        if (c.ended) {
            EXPECT_EQ(after.ended_at, later);
            EXPECT_EQ(after.duration, 60);
        }
    }

    // One transaction: when the task's move fails, the session stays active.
    std::int64_t task = db::insert_task(proj_, "t", "w1", "b");
    db::Session s = worker(task);
    db::force_task_status(proj_, task, db::TaskStatus::RUNNING);
    // Every UPDATE of tasks now aborts with an error. end_attempt lets it out as SqliteError, and
    // the session's own change is rolled back with it.
    raw("CREATE TRIGGER fail_task BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
    EXPECT_THROW(db::end_attempt(proj_, s.id, task), db::SqliteError);
    EXPECT_EQ(db::get_session(proj_, s.id).status, SessionStatus::ACTIVE);
}

// The row is active when read, but the trigger makes the UPDATE touch nothing.
// set_session_status_if reports that as false, and the row still equals its inserted form.
TEST_F(DbSessions, GuardedMoveThatMissesAtTheWriteReturnsFalse) {
    db::Session s = at("zuz");
    lose_every_update();
    EXPECT_FALSE(db::set_session_status_if(proj_, s.id, SessionStatus::ACTIVE, SessionStatus::ABORTED));
    EXPECT_EQ(db::get_session(proj_, s.id), s);
}

// complete_session marks the row completed, stores the report and notes and stamps the end.
// 03:04:35 is 30 s after T0, so duration is 30. Fields it does not take, such as submission_hash
// and verdict, stay empty.
TEST_F(DbSessions, CompletingRecordsTheReportOnce) {
    std::int64_t t = db::insert_task(proj_, "t", "w1", "b");
    db::Session apm = at("apm");
    db::Session done = db::complete_session(proj_, apm.id, "wrote the plan", std::string("notes"),
                                            std::string("2026-01-02T03:04:35+00:00"));
    EXPECT_EQ(done.status, SessionStatus::COMPLETED);
    EXPECT_EQ(done.changes_applied, "wrote the plan");
    EXPECT_EQ(done.notes, "notes");
    EXPECT_EQ(done.ended_at, "2026-01-02T03:04:35+00:00");
    EXPECT_EQ(done.duration, 30);
    EXPECT_EQ(done.submission_hash, std::nullopt);
    EXPECT_EQ(done.verdict, std::nullopt);
    EXPECT_EQ(db::get_session(proj_, apm.id), done);

    db::Session review = at("zuz_review");
    // With no notes and no end time given, notes stay empty and an end stamp is still written.
    db::Session no_notes = db::complete_session(proj_, review.id, "ok");
    EXPECT_EQ(no_notes.notes, std::nullopt);
    ASSERT_TRUE(no_notes.ended_at);

    // Completing a row that is not active throws a message naming the session and its state, and
    // leaves the row untouched. The name is the upper-cased role, or the task and attempt for a
    // worker.
    struct Case {
        db::Session session;
        SessionStatus state;
        std::string message;
    };
    db::Session w = worker(t);
    db::Session q = qa(t);
    // q is aborted by raw SQL so that its state differs from apm's completed.
    raw("UPDATE sessions SET status = 'aborted' WHERE id = " + std::to_string(q.id));
    const Case cases[] = {
        {apm, SessionStatus::COMPLETED, "Session APM is 'completed', not 'active'"},
        {q, SessionStatus::ABORTED, "Session QA is 'aborted', not 'active'"},
    };
    // w reaches completed through the guarded move, so its refusal shows the worker form "TASK-001
    // #1".
    ASSERT_TRUE(db::set_session_status_if(proj_, w.id, SessionStatus::ACTIVE, SessionStatus::COMPLETED));
    for (const auto& k : cases) {
        db::Session before = db::get_session(proj_, k.session.id);
        try {
            db::complete_session(proj_, k.session.id, "again");
            ADD_FAILURE();
        } catch (const db::ZarvDataError& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
        EXPECT_EQ(db::get_session(proj_, k.session.id), before);
    }
    try {
        db::complete_session(proj_, w.id, "again");
        ADD_FAILURE();
    } catch (const db::ZarvDataError& e) {
        EXPECT_STREQ(e.what(), "Session TASK-001 #1 is 'completed', not 'active'");
    }
}

// Unlike the state check at the read, a miss at the write gets its own message, "no longer
// 'active'", and the row keeps its inserted form.
TEST_F(DbSessions, CompletingARowThatLeftActiveAfterTheReadFails) {
    db::Session z = at("zuz");
    lose_every_update();
    try {
        db::complete_session(proj_, z.id, "report");
        ADD_FAILURE();
    } catch (const db::ZarvDataError& e) {
        EXPECT_STREQ(e.what(), "Session ZUZ is no longer 'active'");
    }
    EXPECT_EQ(db::get_session(proj_, z.id), z);
}

// set_conversation writes only when no conversation is stored yet. It returns false for a repeat,
// even of the same text, and for an unknown id, instead of throwing.
TEST_F(DbSessions, ConversationIsRecordedOnce) {
    db::Session z = at("zuz");
    EXPECT_TRUE(db::set_conversation(proj_, z.id, "first"));
    EXPECT_FALSE(db::set_conversation(proj_, z.id, "first"));
    EXPECT_FALSE(db::set_conversation(proj_, z.id, "second"));
    EXPECT_EQ(db::get_session(proj_, z.id).conversation, "first");
    EXPECT_FALSE(db::set_conversation(proj_, 999, "x"));
    // The row's state does not matter.
    db::Session a = at("apm");
    ASSERT_TRUE(db::set_session_status_if(proj_, a.id, SessionStatus::ACTIVE, SessionStatus::CLOSED));
    EXPECT_TRUE(db::set_conversation(proj_, a.id, "late"));
}

// set_session_choice replaces all three fields together, so std::nullopt clears model. It only
// writes while the row is active. Otherwise, or for an unknown id, it returns false and keeps the
// stored values.
TEST_F(DbSessions, ChoiceChangesOnlyWhileActive) {
    db::Session r = db::insert_session(proj_, "apm_review", std::nullopt, std::nullopt, std::nullopt, T0,
                                       {.cli = "codex", .model = "m1", .effort = "low"});
    EXPECT_TRUE(db::set_session_choice(proj_, r.id, std::string("claude"), std::nullopt, std::string("high")));
    db::Session now = db::get_session(proj_, r.id);
    EXPECT_EQ(now.cli, "claude");
    EXPECT_EQ(now.model, std::nullopt);
    EXPECT_EQ(now.effort, "high");
    ASSERT_TRUE(db::set_session_status_if(proj_, r.id, SessionStatus::ACTIVE, SessionStatus::ABORTED));
    EXPECT_FALSE(db::set_session_choice(proj_, r.id, std::string("agy"), std::string("m2"), std::nullopt));
    db::Session after = db::get_session(proj_, r.id);
    EXPECT_EQ(after.cli, "claude");
    EXPECT_EQ(after.effort, "high");
    EXPECT_FALSE(db::set_session_choice(proj_, 999, std::nullopt, std::nullopt, std::nullopt));
}

// Each call while the row is active adds one and returns the new total. On an inactive or missing
// row it returns std::nullopt and the stored count stays at 2.
TEST_F(DbSessions, SubmissionFailuresCountWhileActive) {
    std::int64_t t = db::insert_task(proj_, "t", "w1", "b");
    db::Session w = worker(t);
    EXPECT_EQ(db::count_submission_failure(proj_, w.id), 1);
    EXPECT_EQ(db::count_submission_failure(proj_, w.id), 2);
    ASSERT_TRUE(db::set_session_status_if(proj_, w.id, SessionStatus::ACTIVE, SessionStatus::ABORTED));
    EXPECT_EQ(db::count_submission_failure(proj_, w.id), std::nullopt);
    EXPECT_EQ(db::get_session(proj_, w.id).submission_failures, 2);
    EXPECT_EQ(db::count_submission_failure(proj_, 999), std::nullopt);
}

// Deleting an unknown id does not throw. After a real delete, reading the row throws
// ZarvDataError.
TEST_F(DbSessions, DeletingARowNeedsNoRow) {
    db::Session z = at("zuz");
    EXPECT_NO_THROW(db::delete_session(proj_, 999));
    db::delete_session(proj_, z.id);
    EXPECT_THROW(db::get_session(proj_, z.id), db::ZarvDataError);
    // The index no longer holds it: a new ZUZ session opens.
    EXPECT_NO_THROW(at("zuz"));
}

}  // namespace
