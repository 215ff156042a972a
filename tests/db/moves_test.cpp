// Task status moves: guarded moves, the wait-for-approval box, publication,
// reject and cancel, and what happens when another process moves the task
// at the same time.
#include "db/db.hpp"
#include "db/sql.hpp"
#include "support/db_flow.hpp"
#include "support/db_race.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace zarv {
namespace {

namespace fs = std::filesystem;
using db::TaskStatus;
using testing::Forked;
using namespace testing::dbflow;

// Each test gets an isolated root with a fresh project database.
class DbMovesTest : public testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        project = make_project(root());
    }
    fs::path project;
};

// Returns the stored status text. It dereferences the column, so the task must exist and have a
// status.
std::string status_of(const fs::path& project, std::int64_t id) { return *task_row(project, id).at(STATUS); }

// ---- one-statement guarded moves ------------------------------------------------------

struct GuardedCase {
    // One case: the starting status, a merge commit and request stored beforehand, the call under
    // test, whether it should report a change, and the status text expected afterwards.
    const char* what;
    TaskStatus from;
    std::optional<std::string> merge_commit;
    std::optional<std::string> request;
    std::function<bool(const fs::path&, std::int64_t)> move;
    bool moved;
    const char* after;
};

// Each call is one conditional write. It returns true only when the row changed, and a false
// leaves the whole row as it was. The cases show the guards. A status move only applies from its
// named from-state. record_publication moves an awaiting task to done, or writes onto a done task
// only while no merge commit is stored. reject_task only applies to an awaiting task. A missing id
// just returns false.
TEST_F(DbMovesTest, GuardedMovesChangeTheRowOnlyFromTheirState) {
    using P = const fs::path&;
    const std::vector<GuardedCase> cases{
        {"if: running to suspended", TaskStatus::RUNNING, {}, {},
         [](P p, auto id) { return db::update_task_status_if(p, id, TaskStatus::RUNNING, TaskStatus::SUSPENDED); },
         true, "suspended"},
        {"if: task no longer running", TaskStatus::AWAITING_PUBLICATION, {}, {},
         [](P p, auto id) { return db::update_task_status_if(p, id, TaskStatus::RUNNING, TaskStatus::SUSPENDED); },
         false, "awaiting_publication"},
        {"revert: running back to pending", TaskStatus::RUNNING, {}, {},
         [](P p, auto id) { return db::revert_status(p, id, TaskStatus::RUNNING, TaskStatus::PENDING); }, true,
         "pending"},
        {"revert: running back to rejected", TaskStatus::RUNNING, {}, {},
         [](P p, auto id) { return db::revert_status(p, id, TaskStatus::RUNNING, TaskStatus::REJECTED); }, true,
         "rejected"},
        {"revert: cancelled meanwhile", TaskStatus::CANCELLED, {}, {},
         [](P p, auto id) { return db::revert_status(p, id, TaskStatus::RUNNING, TaskStatus::PENDING); }, false,
         "cancelled"},
        {"publication of an awaiting task", TaskStatus::AWAITING_PUBLICATION, {}, {},
         [](P p, auto id) { return db::record_publication(p, id, "m1"); }, true, "done"},
        {"publication onto a done task without merge commit", TaskStatus::DONE, {}, {},
         [](P p, auto id) { return db::record_publication(p, id, "m1"); }, true, "done"},
        {"publication when a merge commit is stored", TaskStatus::DONE, "m0", {},
         [](P p, auto id) { return db::record_publication(p, id, "m1"); }, false, "done"},
        {"publication of a rejected task", TaskStatus::REJECTED, {}, {},
         [](P p, auto id) { return db::record_publication(p, id, "m1"); }, false, "rejected"},
        {"publication of a checking task", TaskStatus::CHECKING, {}, {},
         [](P p, auto id) { return db::record_publication(p, id, "m1"); }, false, "checking"},
        {"publication of a cancelled task", TaskStatus::CANCELLED, {}, {},
         [](P p, auto id) { return db::record_publication(p, id, "m1"); }, false, "cancelled"},
        {"reject an awaiting task with a request", TaskStatus::AWAITING_PUBLICATION, {}, "publish",
         [](P p, auto id) { return db::reject_task(p, id); }, true, "rejected"},
        {"reject a checking task", TaskStatus::CHECKING, {}, "publish",
         [](P p, auto id) { return db::reject_task(p, id); }, false, "checking"},
        {"move of a missing task", TaskStatus::RUNNING, {}, {},
         [](P p, auto) { return db::update_task_status_if(p, 999, TaskStatus::RUNNING, TaskStatus::SUSPENDED); },
         false, "running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::int64_t id = task_in(project, c.from);
        set_task(project, id, "merge_commit_hash", c.merge_commit);
        set_task(project, id, "request", c.request);
        // A marker reason, so the check below can see that no move touches auto_approve_error.
        set_task(project, id, "auto_approve_error", "kept");
        // The full row before the call, so a refused move can be shown to change no column at all,
        // stamp included.
        auto before = task_row(project, id);

        EXPECT_EQ(c.move(project, id), c.moved);

        auto after = task_row(project, id);
        EXPECT_EQ(after.at(STATUS), c.after);
        if (!c.moved) {
            EXPECT_EQ(after, before);
            continue;
        }
        // A successful move writes a fresh updated_at, not the time the task was seeded with.
        EXPECT_NE(after.at(UPDATED_AT), OLD_TIME);
        EXPECT_EQ(after.at(AUTO_APPROVE_ERROR), "kept");
        if (std::string(c.after) == "done") {
            // Publication stores the given commit on the task.
            EXPECT_EQ(after.at(MERGE_COMMIT), "m1");
        }
        if (std::string(c.after) == "rejected") {
            // Rejecting clears the pending request.
            EXPECT_EQ(after.at(REQUEST), std::nullopt);
        }
    }
}

TEST_F(DbMovesTest, IllegalPairsAreRefusedBeforeTheDatabaseIsOpened) {
    // No project folder at all: the refusal must come before any connection.
    fs::path nowhere = root() / "nowhere";
    // Each case pairs a call with the exact message of its IllegalTransitionError. The end_task
    // messages name cancelled as the target, so ending a done or an already cancelled task is
    // refused just as pending to done and a move to the same state are.
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    const std::vector<Case> cases{
        {[&] { db::update_task_status_if(nowhere, 1, TaskStatus::PENDING, TaskStatus::DONE); },
         "Illegal transition: pending -> done"},
        {[&] { db::update_task_status_if(nowhere, 1, TaskStatus::RUNNING, TaskStatus::RUNNING); },
         "Illegal transition: running -> running"},
        {[&] { db::end_task(nowhere, 1, TaskStatus::DONE); }, "Illegal transition: done -> cancelled"},
        {[&] { db::end_task(nowhere, 1, TaskStatus::CANCELLED); }, "Illegal transition: cancelled -> cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.call();
            // A call that returns is a failure; another exception type would escape the loop and
            // fail the test too.
            ADD_FAILURE() << "no error";
        } catch (const db::IllegalTransitionError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Proof that no call created the folder or a database file while refusing.
    EXPECT_FALSE(fs::exists(nowhere));
}

// update_task_status reads the stored status, checks that pair, writes, and returns the task as
// now stored; the comparison with get_task shows nothing differs from a fresh read.
TEST_F(DbMovesTest, UpdateTaskStatusValidatesAgainstTheStoredState) {
    std::int64_t id = task_in(project, TaskStatus::RUNNING);
    db::Task moved = db::update_task_status(project, id, TaskStatus::SUSPENDED);
    EXPECT_EQ(moved.status, TaskStatus::SUSPENDED);
    EXPECT_NE(moved.updated_at, OLD_TIME);
    EXPECT_EQ(moved, db::get_task(project, id));

    std::int64_t done = task_in(project, TaskStatus::DONE);
    auto before = task_row(project, done);
    try {
        db::update_task_status(project, done, TaskStatus::RUNNING);
        ADD_FAILURE() << "no error";
    } catch (const db::IllegalTransitionError& e) {
        EXPECT_STREQ(e.what(), "Illegal transition: done -> running");
    }
    // The refused move leaves the row as it was, stamp included.
    EXPECT_EQ(task_row(project, done), before);

    try {
        db::update_task_status(project, 9, TaskStatus::RUNNING);
        ADD_FAILURE() << "no error";
    } catch (const db::TaskNotFoundError& e) {
        // A missing id raises TaskNotFoundError. The id shows zero-padded, so 9 becomes TASK-009.
        EXPECT_STREQ(e.what(), "No such task: TASK-009");
    }
}

// force_task_status skips the transition rules, here taking a done task back to pending. Both
// force_task_status and set_merge_commit stamp updated_at and raise for a missing id.
TEST_F(DbMovesTest, ForceAndMergeCommitWriteWhateverTheState) {
    std::int64_t id = task_in(project, TaskStatus::DONE);
    db::Task forced = db::force_task_status(project, id, TaskStatus::PENDING);
    EXPECT_EQ(forced.status, TaskStatus::PENDING);
    EXPECT_NE(forced.updated_at, OLD_TIME);

    // The stamp is reset so the next check proves set_merge_commit stamps on its own, leaving the
    // status alone.
    set_task(project, id, "updated_at", OLD_TIME);
    db::Task merged = db::set_merge_commit(project, id, "abc123");
    EXPECT_EQ(merged.merge_commit_hash, "abc123");
    EXPECT_EQ(merged.status, TaskStatus::PENDING);
    EXPECT_NE(merged.updated_at, OLD_TIME);

    EXPECT_THROW(db::force_task_status(project, 77, TaskStatus::RUNNING), db::TaskNotFoundError);
    EXPECT_THROW(db::set_merge_commit(project, 77, "x"), db::TaskNotFoundError);
    // The failed calls on id 77 inserted nothing: only the one task exists.
    EXPECT_EQ(raw_value(project, "SELECT COUNT(*) FROM tasks"), "1");
}

TEST_F(DbMovesTest, WaitForApprovalBoxChangesOnlyOnOpenTasks) {
    // Every status is tried with both box values. The box is first set to the opposite value, so a
    // write is visible. Done and cancelled tasks refuse with the message below and keep the row
    // unchanged; every other status takes the value, keeps its status and gets a new stamp.
    for (TaskStatus status : db::ALL_TASK_STATUSES) {
        for (bool on : {true, false}) {
            SCOPED_TRACE(std::string(db::to_text(status)) + (on ? " on" : " off"));
            std::int64_t id = task_in(project, status);
            set_task(project, id, "wait_for_approval", on ? "0" : "1");
            auto before = task_row(project, id);
            if (status == TaskStatus::DONE || status == TaskStatus::CANCELLED) {
                try {
                    db::set_wait_for_approval(project, id, on);
                    ADD_FAILURE() << "no error";
                } catch (const db::IllegalTransitionError& e) {
                    EXPECT_EQ(e.what(), db::format_task_id(id) + " is '" + std::string(db::to_text(status)) +
                                            "'; its wait-for-approval box cannot change.");
                }
                EXPECT_EQ(task_row(project, id), before);
                continue;
            }
            db::Task t = db::set_wait_for_approval(project, id, on);
            EXPECT_EQ(t.wait_for_approval, on);
            EXPECT_EQ(t.status, status);
            EXPECT_NE(t.updated_at, OLD_TIME);
        }
    }
    // The value the box already holds is written and stamped all the same.
    std::int64_t id = task_in(project, TaskStatus::PENDING);
    EXPECT_NE(db::set_wait_for_approval(project, id, false).updated_at, OLD_TIME);
    // A missing id raises TaskNotFoundError rather than returning a task.
    EXPECT_THROW(db::set_wait_for_approval(project, 555, true), db::TaskNotFoundError);
}

// set_auto_approve_error writes only on an awaiting task and never stamps updated_at; nullopt
// clears the reason. On a running task or a missing id it writes nothing and raises nothing.
TEST_F(DbMovesTest, AutoApproveErrorIsKeptOnlyWhileAwaitingAndNeverStamps) {
    std::int64_t waiting = task_in(project, TaskStatus::AWAITING_PUBLICATION);
    db::set_auto_approve_error(project, waiting, std::string("merge failed"));
    EXPECT_EQ(task_row(project, waiting).at(AUTO_APPROVE_ERROR), "merge failed");
    EXPECT_EQ(task_row(project, waiting).at(UPDATED_AT), OLD_TIME);
    db::set_auto_approve_error(project, waiting, std::nullopt);
    EXPECT_EQ(task_row(project, waiting).at(AUTO_APPROVE_ERROR), std::nullopt);

    std::int64_t running = task_in(project, TaskStatus::RUNNING);
    auto before = task_row(project, running);
    db::set_auto_approve_error(project, running, std::string("merge failed"));
    db::set_auto_approve_error(project, 4242, std::string("merge failed"));
    EXPECT_EQ(task_row(project, running), before);
}

// ---- cancel ------------------------------------------------------------------------------

TEST_F(DbMovesTest, EndTaskAbortsLiveWorkerAndQaRowsWithOneStamp) {
    // Two running tasks, so the check at the end can show that ending one leaves the other, its
    // worker, and a session without a task untouched.
    std::int64_t id = task_in(project, TaskStatus::RUNNING);
    std::int64_t other = task_in(project, TaskStatus::RUNNING);
    set_task(project, id, "request", "note for the worker");
    set_task(project, id, "auto_approve_error", "why");
    set_task(project, id, "wait_for_approval", "1");
    set_task(project, id, "merge_commit_hash", "m0");

    db::Session earlier = attempt(project, id);
    // The first attempt is completed before the cancel, to show end_task leaves finished sessions
    // alone.
    ASSERT_TRUE(db::set_session_status_if(project, earlier.id, db::SessionStatus::ACTIVE,
                                          db::SessionStatus::COMPLETED, std::string("2000-01-01T00:10:00+00:00")));
    db::Session worker = attempt(project, id);
    db::Session qa = qa_row(project, id);
    db::Session other_worker = attempt(project, other);
    db::Session zuz = db::insert_session(project, std::string(db::ZUZ_ROLE));
    // Start times 30 seconds apart: both sessions end at the same stamp, so their durations must
    // differ by exactly 30.
    set_session(project, worker.id, "started_at", "2000-01-01T00:00:00+00:00");
    set_session(project, qa.id, "started_at", "2000-01-01T00:00:30+00:00");
    auto earlier_before = db::get_session(project, earlier.id);

    // end_task from running cancels the task and aborts its active sessions; request, reason, box
    // and merge commit stay as they were.
    ASSERT_TRUE(db::end_task(project, id, TaskStatus::RUNNING));

    db::Task task = db::get_task(project, id);
    EXPECT_EQ(task.status, TaskStatus::CANCELLED);
    EXPECT_EQ(task.request, "note for the worker");
    EXPECT_EQ(task.auto_approve_error, "why");
    EXPECT_TRUE(task.wait_for_approval);
    EXPECT_EQ(task.merge_commit_hash, "m0");
    const std::string stamp = task.updated_at;
    ASSERT_NE(stamp, OLD_TIME);

    db::Session w = db::get_session(project, worker.id);
    db::Session q = db::get_session(project, qa.id);
    EXPECT_EQ(w.status, db::SessionStatus::ABORTED);
    EXPECT_EQ(q.status, db::SessionStatus::ABORTED);
    // Every aborted session takes the task's new updated_at as its end, so one timestamp covers
    // the whole cancel.
    EXPECT_EQ(w.ended_at, stamp);
    EXPECT_EQ(q.ended_at, stamp);
    EXPECT_EQ(w.duration, db::detail::duration("2000-01-01T00:00:00+00:00", stamp));
    EXPECT_EQ(q.duration, db::detail::duration("2000-01-01T00:00:30+00:00", stamp));
    // For example, a stamp one minute after the worker started gives 60 and 30, a difference of
    // 30.
    EXPECT_EQ(*w.duration - *q.duration, 30);

    EXPECT_EQ(db::get_session(project, earlier.id), earlier_before);
    EXPECT_EQ(db::get_session(project, other_worker.id).status, db::SessionStatus::ACTIVE);
    EXPECT_EQ(db::get_session(project, zuz.id).status, db::SessionStatus::ACTIVE);
    EXPECT_EQ(status_of(project, other), "running");
}

// The stored status is awaiting, not the running that end_task expects, so nothing is cancelled. A
// missing id likewise returns false, and neither the task nor any session row changes.
TEST_F(DbMovesTest, EndTaskOfATaskThatMovedWritesNothing) {
    std::int64_t id = task_in(project, TaskStatus::AWAITING_PUBLICATION);
    attempt(project, id);
    qa_row(project, id);
    auto task_before = task_row(project, id);
    auto sessions_before = session_rows(project);

    EXPECT_FALSE(db::end_task(project, id, TaskStatus::RUNNING));
    EXPECT_FALSE(db::end_task(project, 404, TaskStatus::RUNNING));

    EXPECT_EQ(task_row(project, id), task_before);
    EXPECT_EQ(session_rows(project), sessions_before);
}

// ---- a move that lands between a read and its write -------------------------------------

// Runs `actor` in a child process while another child holds the write lock:
// the actor reads the task and queues for the lock; the holder then makes
// `move` on the task and commits, so that move lands between the actor's
// read and its write.  Returns the actor's result.
std::string across_a_move(const fs::path& project, const std::string& move, const std::function<std::string()>& actor) {
    // BEGIN IMMEDIATE takes the write lock at once rather than at the first write, so the actor
    // below finds the lock already taken when it tries to write.
    Forked holder([&](Forked& self) {
        db::Connection conn = db::connect(project);
        conn.execute("BEGIN IMMEDIATE");
        self.tell('l');
        self.hear();
        conn.execute(move);
        conn.commit();
        return std::string("ok");
    });
    // The actor's process is forked only after this, so it starts while the lock is held.
    holder.listen();
    Forked mover([&](Forked& self) {
        self.tell('s');
        return actor();
    });
    mover.listen();
    // Time for the actor's read; should the read come later, it sees the
    // move and the outcome is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Releases the holder to apply the move and commit; the actor's queued write then runs against
    // the moved row.
    holder.say('g');
    EXPECT_EQ(holder.result(), "ok");
    return mover.result();
}

// Each actor reads a running task, then the concurrent move commits, and the actor's write must be
// judged against the newer state, not the one it read. A cancel stays. A move the newer state
// allows, awaiting to cancelled, goes on. A move it forbids is refused, and the box follows the
// same rule.
TEST_F(DbMovesTest, ReadThenWriteMovesAreJudgedAgainstAConcurrentMove) {
    const std::string LATER = "2001-01-01T00:00:00+00:00";
    struct Case {
        const char* what;
        std::string concurrent_state;
        std::function<std::string(const fs::path&, std::int64_t)> actor;
        std::string result;
        std::string final_state;
        std::string final_box;
    };
    // Wraps update_task_status so the actor returns the new status text. As the expected strings
    // show, a thrown error reaches the result as "error: " and its message.
    auto to_state = [](TaskStatus s) {
        return [s](const fs::path& p, std::int64_t id) {
            return std::string(db::to_text(db::update_task_status(p, id, s).status));
        };
    };
    // Reports the status and whether the box ended up on, as "held" or "free".
    auto box_on = [](const fs::path& p, std::int64_t id) {
        db::Task t = db::set_wait_for_approval(p, id, true);
        return std::string(db::to_text(t.status)) + (t.wait_for_approval ? " held" : " free");
    };
    const std::vector<Case> cases{
        {"a cancel is not overwritten", "cancelled", to_state(TaskStatus::SUSPENDED),
         "error: Illegal transition: cancelled -> suspended", "cancelled", "0"},
        {"a move the newer state allows goes on", "awaiting_publication", to_state(TaskStatus::CANCELLED),
         "cancelled", "cancelled", "0"},
        {"a move the newer state forbids is refused", "suspended", to_state(TaskStatus::AWAITING_PUBLICATION),
         "error: Illegal transition: suspended -> awaiting_publication", "suspended", "0"},
        {"the box of a task cancelled meanwhile stays", "cancelled", box_on,
         "error: TASK-{id} is 'cancelled'; its wait-for-approval box cannot change.", "cancelled", "0"},
        {"the box of a task that moved on is set", "awaiting_publication", box_on, "awaiting_publication held",
         "awaiting_publication", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh running task for each case, so a cancel in one case cannot affect the next.
        std::int64_t id = task_in(project, TaskStatus::RUNNING);
        std::string result = across_a_move(
            project,
            "UPDATE tasks SET status = '" + c.concurrent_state + "', updated_at = '" + LATER +
                "' WHERE id = " + std::to_string(id),
            [&] { return c.actor(project, id); });
        std::string expected = c.result;
        if (auto at = expected.find("{id}"); at != std::string::npos)
            expected.replace(at, 4, db::format_task_id(id).substr(5));
        EXPECT_EQ(result, expected);
        auto row = task_row(project, id);
        EXPECT_EQ(row.at(STATUS), c.final_state);
        EXPECT_EQ(row.at(WAIT_FOR_APPROVAL), c.final_box);
        // A refused call leaves the concurrent move's row exactly as it was.
        if (result.rfind("error: ", 0) == 0) {
            // The refused call wrote nothing, so the concurrent move's stamp is still there.
            EXPECT_EQ(row.at(UPDATED_AT), LATER);
        }
    }
}

// ---- real races ------------------------------------------------------------------------

TEST_F(DbMovesTest, TwoGuardedMovesOfOneTaskHaveOneWinner) {
    // Eight rounds, each on a fresh task, so a lucky ordering is less likely to hide a double
    // winner.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::int64_t id = task_in(project, TaskStatus::RUNNING);
        auto suspend = [&] {
            return std::string(db::update_task_status_if(project, id, TaskStatus::RUNNING, TaskStatus::SUSPENDED)
                                   ? "won"
                                   : "lost");
        };
        auto results = testing::race({suspend, suspend});
        // Which racer wins varies, so the results are sorted before the check: exactly one "won"
        // and one "lost".
        std::sort(results.begin(), results.end());
        EXPECT_EQ(results, (std::vector<std::string>{"lost", "won"}));
        EXPECT_EQ(status_of(project, id), "suspended");
    }
}

// A suspend races a cancel of a running task. Either the cancel wins, and the suspend then finds
// the task cancelled and fails while the worker is aborted. Or the suspend wins, and the cancel
// finds the task no longer running and writes nothing, leaving the worker active with no end time.
// No round may end suspended after a cancel.
TEST_F(DbMovesTest, AMoveRacingACancelNeverRevivesTheTask) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::int64_t id = task_in(project, TaskStatus::RUNNING);
        db::Session worker = attempt(project, id);
        auto results = testing::race({
            [&] { return std::string(db::to_text(db::update_task_status(project, id, TaskStatus::SUSPENDED).status)); },
            [&] { return std::string(db::end_task(project, id, TaskStatus::RUNNING) ? "cancelled" : "lost"); },
        });
        db::Session w = db::get_session(project, worker.id);
        // The results follow the order the racers were given, so index 1 is the cancel.
        if (results[1] == "cancelled") {
            EXPECT_EQ(results[0], "error: Illegal transition: cancelled -> suspended");
            EXPECT_EQ(status_of(project, id), "cancelled");
            EXPECT_EQ(w.status, db::SessionStatus::ABORTED);
        } else {
            EXPECT_EQ(results, (std::vector<std::string>{"suspended", "lost"}));
            EXPECT_EQ(status_of(project, id), "suspended");
            EXPECT_EQ(w.status, db::SessionStatus::ACTIVE);
            EXPECT_EQ(w.ended_at, std::nullopt);
        }
    }
}

}  // namespace
}  // namespace zarv
