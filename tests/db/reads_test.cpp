// Reads over many tasks: the snapshot's latest attempts and QA rows of open
// tasks, the finished list paged by (updated_at, id), and its summary mark.
#include "db/db.hpp"
#include "db/sql.hpp"
#include "support/db_flow.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

namespace zarv {
namespace {

namespace fs = std::filesystem;
using db::CompletedQuery;
using db::TaskStatus;
using namespace testing::dbflow;

// Fixed stamps one second apart; in this format their text order matches their time order.
const std::string T1 = "2026-01-02T03:04:05+00:00";
const std::string T2 = "2026-01-02T03:04:06+00:00";
const std::string T3 = "2026-01-02T03:04:07+00:00";

class DbReadsTest : public testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        project = make_project(root());
    }
    // Creates a task and overwrites its updated_at, so the paging order is set by the test, not
    // the clock.
    std::int64_t finished(TaskStatus status, const std::string& updated_at) {
        std::int64_t id = task_in(project, status);
        set_task(project, id, "updated_at", updated_at);
        return id;
    }
    fs::path project;
};

// The ids of a page, in page order.
std::vector<std::int64_t> ids(const std::vector<db::CompletedRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

// completed_tasks takes either a limit from 1 to 2000 with an optional "before" key, or "since"
// alone. Any other mix raises std::invalid_argument before the database is opened, so the missing
// folder never raises a data error.
TEST_F(DbReadsTest, CompletedListRefusesArgumentsOutsideItsTwoModes) {
    fs::path nowhere = root() / "nowhere";
    const std::string LIMIT = "'limit' must be 1..2000";
    const std::string SINCE = "'since' takes no 'before' or 'limit'";
    struct Case {
        const char* what;
        CompletedQuery query;
        std::string message;
    };
    // With since set, the since message wins even when the limit is also out of range.
    const std::vector<Case> cases{
        {"nothing", {}, LIMIT},
        {"before alone", {.before = db::CompletedKey{T1, 1}}, LIMIT},
        {"limit 0", {.limit = 0}, LIMIT},
        {"limit -1", {.limit = -1}, LIMIT},
        {"limit 2001", {.limit = 2001}, LIMIT},
        {"since and limit", {.since = T1, .limit = 5}, SINCE},
        {"since and before", {.before = db::CompletedKey{T1, 1}, .since = T1}, SINCE},
        {"since and limit 0", {.since = T1, .limit = 0}, SINCE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            db::completed_tasks(nowhere, c.query);
            ADD_FAILURE() << "no error";
        } catch (const db::ZarvDataError&) {
            ADD_FAILURE() << "a data error instead of an argument error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    EXPECT_FALSE(fs::exists(nowhere));
    // Both ends of the limit range are accepted.
    EXPECT_NO_THROW(db::completed_tasks(project, {.limit = 1}));
    EXPECT_NO_THROW(db::completed_tasks(project, {.limit = 2000}));
}

TEST_F(DbReadsTest, CompletedListPagesByTimeThenId) {
    // A (t1, 1), C (t2, 2), B (t2, 3); open tasks never show.
    std::int64_t a = finished(TaskStatus::DONE, T1);
    std::int64_t c = finished(TaskStatus::CANCELLED, T2);
    std::int64_t b = finished(TaskStatus::DONE, T2);
    finished(TaskStatus::AWAITING_PUBLICATION, T1);
    finished(TaskStatus::RUNNING, T3);
    // The three finished tasks got ids 1, 2 and 3, so the cases can use literal ids in their keys.
    ASSERT_EQ((std::vector<std::int64_t>{a, c, b}), (std::vector<std::int64_t>{1, 2, 3}));

    struct Case {
        const char* what;
        CompletedQuery query;
        std::vector<std::int64_t> page;
        bool older;
    };
    // Rows sort by (updated_at, id). A page holds the newest rows under the limit, shown oldest
    // first, and "older" says whether finished rows older than the page remain. "before" keeps
    // only keys strictly below it: (T2, 3) keeps a and c. "since" keeps stamps at or after it: T2
    // keeps c and b, with a left older.
    const std::vector<Case> cases{
        {"newest two", {.limit = 2}, {c, b}, true},
        {"all of them", {.limit = 10}, {a, c, b}, false},
        {"newest one", {.limit = 1}, {b}, true},
        {"before the newest two", {.before = db::CompletedKey{T2, 2}, .limit = 2}, {a}, false},
        {"before the same second, higher id", {.before = db::CompletedKey{T2, 3}, .limit = 5}, {a, c}, false},
        {"before the oldest: empty page", {.before = db::CompletedKey{T1, 1}, .limit = 5}, {}, false},
        {"since t2", {.since = T2}, {c, b}, true},
        {"since t1", {.since = T1}, {a, c, b}, false},
        {"since later than all: empty page, older exist", {.since = T3}, {}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto [page, older] = db::completed_tasks(project, k.query);
        EXPECT_EQ(ids(page), k.page);
        EXPECT_EQ(older, k.older);
    }

    auto [page, older] = db::completed_tasks(project, {.limit = 2});
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0], (db::CompletedRow{c, "card", "cancelled", T2, std::nullopt, std::nullopt}));
    EXPECT_EQ(page[1].status, "done");
    // task_id formats the id: 3 becomes TASK-003.
    EXPECT_EQ(page[1].task_id(), "TASK-003");
}

// With no finished task, every mode gives an empty page and no older rows, even a "before" key
// past all tasks.
TEST_F(DbReadsTest, CompletedListOnAProjectWithoutFinishedTasks) {
    finished(TaskStatus::PENDING, T1);
    for (const CompletedQuery& q : {CompletedQuery{.limit = 10}, CompletedQuery{.since = T1},
                                    CompletedQuery{.before = db::CompletedKey{T3, 9}, .limit = 3}}) {
        auto [page, older] = db::completed_tasks(project, q);
        EXPECT_TRUE(page.empty());
        EXPECT_FALSE(older);
    }
}

// The model shown is the latest attempt's, even when that attempt has none. unset's earlier
// model-a is not used, and a task never attempted has no model. The status is written straight
// into the row after the sessions exist, and with equal stamps the ids set the page order.
TEST_F(DbReadsTest, CompletedRowShowsTheModelOfTheLatestAttempt) {
    std::int64_t never = task_in(project, TaskStatus::PENDING);
    std::int64_t twice = task_in(project, TaskStatus::RUNNING);
    std::int64_t unset = task_in(project, TaskStatus::RUNNING);
    db::SessionOptions first;
    first.model = "model-a";
    db::SessionOptions second;
    second.model = "model-b";
    db::insert_session(project, "w1", twice, std::string("c"), std::nullopt, std::nullopt, first);
    db::insert_session(project, "w1", twice, std::string("c"), std::nullopt, std::nullopt, second);
    db::insert_session(project, "w1", unset, std::string("c"), std::nullopt, std::nullopt, first);
    db::insert_session(project, "w1", unset, std::string("c"));
    for (std::int64_t id : {never, twice, unset}) {
        set_task(project, id, "status", "cancelled");
        set_task(project, id, "complexity", "high");
    }

    auto [page, older] = db::completed_tasks(project, {.limit = 10});
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].model, std::nullopt);
    EXPECT_EQ(page[1].model, "model-b");
    EXPECT_EQ(page[2].model, std::nullopt);
    EXPECT_EQ(page[1].complexity, "high");
    EXPECT_FALSE(older);
}

// The mark holds the number of finished tasks and the newest stamp among them; open tasks never
// count.
TEST_F(DbReadsTest, CompletedMarkChangesWithEveryFinish) {
    EXPECT_EQ(db::completed_mark(project), (db::CompletedMark{0, std::nullopt, 0}));
    finished(TaskStatus::AWAITING_PUBLICATION, T3);
    EXPECT_EQ(db::completed_mark(project), (db::CompletedMark{0, std::nullopt, 0}));

    finished(TaskStatus::CANCELLED, T1);
    EXPECT_EQ(db::completed_mark(project), (db::CompletedMark{1, T1, 0}));

    std::int64_t done = finished(TaskStatus::DONE, T2);
    EXPECT_EQ(db::completed_mark(project), (db::CompletedMark{2, T2, 0}));

    // Setting a merge commit on a finished task changes the third field, so a publication changes
    // the mark even with no new finish.
    set_task(project, done, "merge_commit_hash", "m1");
    EXPECT_EQ(db::completed_mark(project), (db::CompletedMark{2, T2, 1}));
}

// Only open tasks are covered; done and cancelled are left out. Only QA rows and attempts count,
// so the session with no task appears in neither map.
TEST_F(DbReadsTest, SnapshotReadsCoverOpenTasksOnly) {
    std::int64_t never = task_in(project, TaskStatus::PENDING);
    std::int64_t twice = task_in(project, TaskStatus::AWAITING_PUBLICATION);
    std::int64_t done = task_in(project, TaskStatus::DONE);
    std::int64_t cancelled = task_in(project, TaskStatus::CANCELLED);
    std::int64_t checked = task_in(project, TaskStatus::CHECKING);

    attempt(project, twice);
    db::Session second = attempt(project, twice);
    db::Session qa_twice_1 = qa_row(project, twice);
    // The first QA row is aborted to show that aborted rows are still listed.
    db::set_session_status_if(project, qa_twice_1.id, db::SessionStatus::ACTIVE, db::SessionStatus::ABORTED);
    attempt(project, done);
    qa_row(project, done);
    attempt(project, cancelled);
    db::Session qa_checked = qa_row(project, checked);
    db::Session qa_twice_2 = qa_row(project, twice);
    db::insert_session(project, "zuz");

    auto latest = db::latest_sessions_of_open_tasks(project);
    // Only "twice" has an attempt among the open tasks: "never" has none, and "checked" has only a
    // QA row.
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_FALSE(latest.count(never));
    EXPECT_EQ(latest.at(twice), db::get_session(project, second.id));
    // Attempts are numbered from 1, so the second attempt is 2.
    EXPECT_EQ(latest.at(twice).attempt, 2);

    auto qa = db::qa_rows_of_open_tasks(project);
    ASSERT_EQ(qa.size(), 2u);
    // A task's QA rows come in creation order, aborted or not, and match what qa_rows returns for
    // that one task.
    ASSERT_EQ(qa.at(twice).size(), 2u);
    EXPECT_EQ(qa.at(twice)[0], db::get_session(project, qa_twice_1.id));
    EXPECT_EQ(qa.at(twice)[1], db::get_session(project, qa_twice_2.id));
    ASSERT_EQ(qa.at(checked).size(), 1u);
    EXPECT_EQ(qa.at(checked)[0].id, qa_checked.id);
    EXPECT_EQ(qa.at(twice), db::qa_rows(project, twice));
}

}  // namespace
}  // namespace zarv
