// Task rows: insertion with the JSON list columns, conversion, the plain
// reads, the wait map, deletion and the report counter.
#include "db/db.hpp"
#include "db/sql.hpp"
#include "json_text.hpp"

#include "support/db_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace db = zarv::db;
namespace fs = std::filesystem;
using db::TaskStatus;
using zarv::testing::dbfix::Cell;

namespace {

// The fixture comes from ProjectDbTest, which supplies proj_ along with the raw and stored helpers
// used for direct SQL writes and reads.
class DbTasks : public zarv::testing::dbfix::ProjectDbTest {
protected:
    // Inserts with agent w1 and body "body". insert_task always creates a pending task, so any
    // other status is forced afterwards with a raw UPDATE using the stored spelling from to_text.
    std::int64_t task(const std::string& name, TaskStatus status = TaskStatus::PENDING,
                      std::vector<std::int64_t> depends_on = {}) {
        std::int64_t id = db::insert_task(proj_, name, "w1", "body", std::nullopt, std::nullopt, depends_on);
        if (status != TaskStatus::PENDING)
            raw("UPDATE tasks SET status = '" + std::string(db::to_text(status)) + "' WHERE id = " +
                std::to_string(id));
        return id;
    }
    // Reduces a task list to its ids, keeping the list's order, so that order itself can be
    // compared.
    static std::vector<std::int64_t> ids(const std::vector<db::Task>& tasks) {
        std::vector<std::int64_t> out;
        for (const auto& t : tasks) out.push_back(t.id);
        return out;
    }
};

TEST_F(DbTasks, InsertedTaskReadsBackWithItsDefaults) {
    std::int64_t id = db::insert_task(proj_, "Add login", "w2", "The body\nwith lines", std::string("high"),
                                      std::vector<std::string>{"docs/PLANS/a.md"}, std::vector<std::int64_t>{});
    // A fresh database hands out ids starting at 1.
    EXPECT_EQ(id, 1);
    db::Task t = db::get_task(proj_, id);
    EXPECT_EQ(t.id, 1);
    EXPECT_EQ(t.name, "Add login");
    EXPECT_EQ(t.status, TaskStatus::PENDING);
    EXPECT_EQ(t.assigned_agent, "w2");
    EXPECT_EQ(t.body, "The body\nwith lines");
    // Both stamps are written together at insert, so they are equal.
    EXPECT_EQ(t.created_at, t.updated_at);
    // 25 characters is the length of the form YYYY-MM-DDTHH:MM:SS+HH:MM, seconds with a numeric
    // offset.
    EXPECT_EQ(t.created_at.size(), 25u);
    EXPECT_EQ(t.merge_commit_hash, std::nullopt);
    EXPECT_FALSE(t.wait_for_approval);
    EXPECT_EQ(t.auto_approve_error, std::nullopt);
    EXPECT_EQ(t.complexity, "high");
    EXPECT_EQ(t.plan_refs, std::vector<std::string>{"docs/PLANS/a.md"});
    EXPECT_EQ(t.request, std::nullopt);
    EXPECT_TRUE(t.depends_on.empty());
    // With the trailing arguments left out, the next insert takes the next id, 2.
    EXPECT_EQ(db::insert_task(proj_, "second", "w1", "b"), 2);
}

TEST_F(DbTasks, ListColumnsAreStoredByteExact) {
    struct Case {
        std::optional<std::vector<std::string>> plans;
        std::optional<std::vector<std::int64_t>> deps;
        Cell plans_text;
        Cell deps_text;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {std::vector<std::string>{}, std::vector<std::int64_t>{}, std::nullopt, std::nullopt},
        {std::vector<std::string>{"a.md", "b.md"}, std::vector<std::int64_t>{3, 1}, R"(["a.md", "b.md"])",
         "[3, 1]"},
        {std::vector<std::string>{"caf\u00e9", "\U0001F600"}, std::vector<std::int64_t>{1000000000000},
         R"(["caf\u00e9", "\ud83d\ude00"])", "[1000000000000]"},
        {std::vector<std::string>{"q\"uote", "back\\slash", "tab\tnl\n"}, std::nullopt,
         R"(["q\"uote", "back\\slash", "tab\tnl\n"])", std::nullopt},
    };
    for (const auto& k : cases) {
        std::int64_t id = db::insert_task(proj_, "t", "w1", "b", std::nullopt, k.plans, k.deps);
        SCOPED_TRACE(id);
        std::string where = " FROM tasks WHERE id = " + std::to_string(id);
        EXPECT_EQ(stored("SELECT plan_refs" + where), k.plans_text);
        EXPECT_EQ(stored("SELECT depends_on" + where), k.deps_text);
        db::Task t = db::get_task(proj_, id);
        // Reads never return an absent list: NULL becomes an empty vector.
        EXPECT_EQ(t.plan_refs, k.plans.value_or(std::vector<std::string>{}));
        EXPECT_EQ(t.depends_on, k.deps.value_or(std::vector<std::int64_t>{}));
    }
}

TEST_F(DbTasks, StoredListTextsAreDecodedOrFailTheRead) {
    std::int64_t id = task("t");
    // An empty string in plan_refs reads as an empty list, the same as NULL.
    raw("UPDATE tasks SET plan_refs = '', depends_on = '[]' WHERE id = 1");
    db::Task t = db::get_task(proj_, id);
    EXPECT_TRUE(t.plan_refs.empty());
    EXPECT_TRUE(t.depends_on.empty());

    // Text that is not JSON is not repaired: every read that meets the row
    // fails (with the JSON reader's error), and no partial list is returned.
    task("fine");
    raw("UPDATE tasks SET plan_refs = 'not json' WHERE id = 1");
    EXPECT_THROW(db::get_task(proj_, 1), zarv::json_text::ReadError);
    EXPECT_THROW(db::list_tasks(proj_), zarv::json_text::ReadError);
    EXPECT_THROW(db::list_open_tasks(proj_), zarv::json_text::ReadError);
    // A read by id that never touches the broken row still succeeds.
    EXPECT_EQ(db::get_task(proj_, 2).name, "fine");

    // With plan_refs cleared, the unknown status is the only fault left. Converting the status
    // text raises invalid_argument on every read that decodes the row.
    raw("UPDATE tasks SET plan_refs = NULL, status = 'bogus' WHERE id = 1");
    EXPECT_THROW(db::get_task(proj_, 1), std::invalid_argument);
    EXPECT_THROW(db::list_tasks(proj_), std::invalid_argument);
    // A read whose query leaves the broken row out is not affected.
    EXPECT_EQ(ids(db::find_tasks_by_status(proj_, TaskStatus::PENDING)), std::vector<std::int64_t>{2});
}

TEST_F(DbTasks, ListTextsInAnyJsonSpellingReadAlike) {
    // Rows written by hand or by another version need not use the one form
    // insert_task writes; they must read exactly as the JSON says.
    struct Case {
        const char* plans;
        const char* deps;
        std::vector<std::string> want_plans;
        std::vector<std::int64_t> want_deps;
    };
    const Case cases[] = {
        {R"(["a.md","b.md"])", "[1,2]", {"a.md", "b.md"}, {1, 2}},
        {R"([ "a, b" , "c" ])", "[ -3 ]", {"a, b", "c"}, {-3}},
        {R"(["x\/y", "é"])", "[9223372036854775807]", {"x/y", "é"}, {INT64_MAX}},
        {R"(["", " "])", "[0, 0]", {"", " "}, {0, 0}},
    };
    for (const auto& k : cases) {
        std::int64_t id = task("t");
        SCOPED_TRACE(k.plans);
        raw("UPDATE tasks SET plan_refs = '" + std::string(k.plans) + "', depends_on = '" + k.deps +
            "' WHERE id = " + std::to_string(id));
        db::Task t = db::get_task(proj_, id);
        EXPECT_EQ(t.plan_refs, k.want_plans);
        EXPECT_EQ(t.depends_on, k.want_deps);
    }
    // Leading zeros, trailing commas and missing commas are all invalid JSON, so the JSON reader's
    // error comes through unchanged.
    for (const char* bad : {"[01]", "[1, ]", "[1 2]"}) {
        std::int64_t id = task("t");
        SCOPED_TRACE(bad);
        raw("UPDATE tasks SET depends_on = '" + std::string(bad) + "' WHERE id = " + std::to_string(id));
        EXPECT_THROW(db::get_task(proj_, id), zarv::json_text::ReadError);
    }
}

TEST_F(DbTasks, ListTextsOfTheWrongShapeAreADataError) {
    // JSON that is no list of the column's kind fails every read that meets
    // the row with the database's own error, one sentence naming the task
    // and the column; the other rows still read.
    struct Case {
        const char* column;
        const char* text;
        const char* kind;
    };
    const Case cases[] = {
        {"plan_refs", R"({"a": 1})", "texts"},     {"plan_refs", R"("a.md")", "texts"},
        {"plan_refs", "3", "texts"},               {"plan_refs", "[1, 2]", "texts"},
        {"plan_refs", R"(["a", null])", "texts"},  {"plan_refs", R"([["a"]])", "texts"},
        {"depends_on", R"({"1": 2})", "task numbers"}, {"depends_on", "null", "task numbers"},
        {"depends_on", "[1.5]", "task numbers"},       {"depends_on", R"(["1"])", "task numbers"},
        {"depends_on", "[true]", "task numbers"},      {"depends_on", "[18446744073709551615]", "task numbers"},
    };
    // This is task 1, checked after each broken row to show the other rows still read.
    task("fine");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " = " + c.text);
        const std::int64_t id = task("broken");
        raw(std::string("UPDATE tasks SET ") + c.column + " = '" + c.text + "' WHERE id = " + std::to_string(id));
        // The message is built with format_task_id, so its zero padding follows the same rule the
        // code uses.
        const std::string message =
            db::format_task_id(id) + "'s " + c.column + " in the database is not a list of " + c.kind + ".";
        try {
            db::get_task(proj_, id);
            // Reached only if get_task returned without throwing the data error.
            ADD_FAILURE() << "read";
        } catch (const db::ZarvDataError& e) {
            EXPECT_EQ(e.what(), message);
        }
        EXPECT_THROW(db::list_tasks(proj_), db::ZarvDataError);
        EXPECT_EQ(db::get_task(proj_, 1).name, "fine");
        // The broken row is removed, so each case's list_tasks meets only that case's row.
        raw("DELETE FROM tasks WHERE id = " + std::to_string(id));
    }
}

TEST_F(DbTasks, MissingTaskIsNamedByItsDisplayId) {
    // Display ids are padded to three digits, and longer numbers are written in full: 12 becomes
    // TASK-012 and 1234 becomes TASK-1234.
    for (auto [id, message] : {std::pair<std::int64_t, const char*>{12, "No such task: TASK-012"},
                               {1234, "No such task: TASK-1234"}}) {
        try {
            db::get_task(proj_, id);
            ADD_FAILURE();
        } catch (const db::TaskNotFoundError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST_F(DbTasks, ListReadsFilterAndOrderById) {
    std::vector<std::pair<TaskStatus, std::int64_t>> made;
    // One task per status, in the order of ALL_TASK_STATUSES, so the ids run from 1 to 8 and line
    // up with that order.
    for (TaskStatus s : db::ALL_TASK_STATUSES) made.emplace_back(s, task(std::string(db::to_text(s)), s));
    // tasks_with_request must test for NULL rather than for non-empty text, so this empty request
    // is still listed below.
    raw("UPDATE tasks SET request = '' WHERE id = 3");           // an empty request still counts
    raw("UPDATE tasks SET request = 'publish' WHERE id = 6");

    EXPECT_EQ(ids(db::list_tasks(proj_)), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    std::vector<std::int64_t> open;
    for (auto [s, id] : made)
        if (s != TaskStatus::DONE && s != TaskStatus::CANCELLED) open.push_back(id);
    EXPECT_EQ(ids(db::list_open_tasks(proj_)), open);
    for (auto [s, id] : made) EXPECT_EQ(ids(db::find_tasks_by_status(proj_, s)), std::vector<std::int64_t>{id});
    task("another running", TaskStatus::RUNNING);
    // A second task with the same status is listed after the first, ordered by id.
    EXPECT_EQ(ids(db::find_tasks_by_status(proj_, TaskStatus::RUNNING)), (std::vector<std::int64_t>{2, 9}));
    EXPECT_EQ(ids(db::tasks_with_request(proj_)), (std::vector<std::int64_t>{3, 6}));
}

TEST_F(DbTasks, WaitMapNamesWhatEachTaskStillWaitsFor) {
    std::int64_t done = task("done", TaskStatus::DONE);          // 1
    std::int64_t pending = task("pending");                      // 2
    std::int64_t running = task("running", TaskStatus::RUNNING); // 3
    std::int64_t cancelled = task("cancelled", TaskStatus::CANCELLED);  // 4
    // The dependency list mixes pending, done, a missing id 99, running and a repeated pending, to
    // show each rule of the wait map at once.
    std::int64_t a = task("a", TaskStatus::PENDING, {pending, done, 99, running, pending});
    std::int64_t b = task("b", TaskStatus::PENDING, {done});
    std::int64_t c = task("c", TaskStatus::PENDING, {cancelled});
    std::int64_t d = task("d");
    // Given in an order other than id order: the map keeps the given order.
    std::vector<db::Task> given{db::get_task(proj_, d), db::get_task(proj_, a), db::get_task(proj_, b),
                                db::get_task(proj_, c)};
    db::WaitMap map = db::waits_for(proj_, given);
    std::vector<std::int64_t> keys;
    for (const auto& [id, waits] : map) keys.push_back(id);
    EXPECT_EQ(keys, (std::vector<std::int64_t>{d, a, b, c}));
    // The done dependency drops out. The missing id 99 shows as CANCELLED. The duplicate pending
    // stays, and the list keeps its given order.
    EXPECT_EQ(map.at(a), (db::Waits{{pending, TaskStatus::PENDING},
                                    {99, TaskStatus::CANCELLED},
                                    {running, TaskStatus::RUNNING},
                                    {pending, TaskStatus::PENDING}}));
    EXPECT_TRUE(map.at(b).empty());
    // A cancelled dependency is still waited for, so it stays in the list.
    EXPECT_EQ(map.at(c), (db::Waits{{cancelled, TaskStatus::CANCELLED}}));
    EXPECT_TRUE(map.at(d).empty());
    // Only given tasks are keys; a task that appears only as a dependency is not one.
    EXPECT_THROW(map.at(done), std::out_of_range);
}

TEST_F(DbTasks, WaitMapOpensNoConnectionWhenNothingIsNamed) {
    // A folder that is not a project: any connection would be refused.
    fs::path nowhere = root() / "not-a-project";
    // No tasks and no dependencies mean nothing to look up, so no connection is attempted.
    EXPECT_TRUE(db::waits_for(nowhere, {}).empty());
    db::Task t1, t2;
    t1.id = 5;
    t2.id = 3;
    db::WaitMap map = db::waits_for(nowhere, {t1, t2});
    ASSERT_EQ(map.size(), 2u);
    EXPECT_TRUE(map.at(5).empty());
    EXPECT_TRUE(map.at(3).empty());
    t1.depends_on = {1};
    // Once a dependency is named, waits_for must connect, and the folder check fails with a
    // ZarvDataError.
    EXPECT_THROW(db::waits_for(nowhere, {t1}), db::ZarvDataError);
}

// Only the free pending task is ready at first. Waiting on a running, cancelled or missing card
// blocks a task, and a rejected task is not ready even with no dependencies.
TEST_F(DbTasks, ReadyTasksArePendingAndWaitForNothing) {
    std::int64_t running = task("running", TaskStatus::RUNNING);
    std::int64_t cancelled = task("cancelled", TaskStatus::CANCELLED);
    std::int64_t waits_running = task("waits for running", TaskStatus::PENDING, {running});
    std::int64_t free = task("free");
    task("waits for cancelled", TaskStatus::PENDING, {cancelled});
    task("waits for a missing card", TaskStatus::PENDING, {404});
    task("rejected, free", TaskStatus::REJECTED);
    EXPECT_EQ(ids(db::ready_tasks(proj_)), (std::vector<std::int64_t>{free}));
    raw("UPDATE tasks SET status = 'done' WHERE id = " + std::to_string(running));
    // With its dependency done, the waiting task becomes ready, and the list stays in id order.
    EXPECT_EQ(ids(db::ready_tasks(proj_)), (std::vector<std::int64_t>{waits_running, free}));
}

TEST_F(DbTasks, DeletingATaskTakesItsWorkerAndQaRowsWithIt) {
    std::int64_t keep = task("keep");
    std::int64_t gone = task("gone");
    db::insert_session(proj_, "w1", gone, std::string("c1"));
    db::insert_session(proj_, "w1", gone, std::string("c2"));
    // A QA session has no task_id and points at the task through qa_task; it must be deleted too.
    db::insert_session(proj_, "qa", std::nullopt, std::string("c2"), std::nullopt, std::nullopt, {.qa_task = gone});
    db::insert_session(proj_, "w1", keep, std::string("c3"));
    db::insert_session(proj_, "zuz");
    db::delete_task(proj_, gone);
    EXPECT_THROW(db::get_task(proj_, gone), db::TaskNotFoundError);
    EXPECT_EQ(stored("SELECT count(*) FROM sessions WHERE task_id = " + std::to_string(gone) +
                     " OR qa_task = " + std::to_string(gone)),
              Cell("0"));
    // The surviving rows are keep's worker session and the zuz session with no task.
    EXPECT_EQ(stored("SELECT count(*) FROM sessions"), Cell("2"));

    try {
        db::delete_task(proj_, 77);
        ADD_FAILURE();
    } catch (const db::TaskNotFoundError& e) {
        EXPECT_STREQ(e.what(), "No such task: TASK-077");
    }
    EXPECT_EQ(ids(db::list_tasks(proj_)), std::vector<std::int64_t>{keep});
    // A number is never given twice, also after a delete.
    EXPECT_EQ(task("next"), gone + 1);
}

TEST_F(DbTasks, ReportNumbersGrowAndAreStampedWhenDrawn) {
    std::int64_t first = db::next_report_number(proj_);
    std::int64_t second = db::next_report_number(proj_);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    // Emptying the table does not reset the counter, so the next number is 3, not 1.
    raw("DELETE FROM report_numbers");
    EXPECT_EQ(db::next_report_number(proj_), 3);
    // Each drawn number gets a stamp of the same 25-character form as task times.
    EXPECT_EQ(stored("SELECT length(created_at) FROM report_numbers"), Cell("25"));
}

}  // namespace
