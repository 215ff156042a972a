// Why a card waits: QA rounds, conflict rounds, a conflict wait against a
// failed publication, and a card that QA left to the operator.
#include "db/db.hpp"
#include "support/db_flow.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

namespace zarv {
namespace {

namespace fs = std::filesystem;
using db::TaskStatus;
using namespace testing::dbflow;

// Builds a QA session row with the given id and optional verdict and feedback. The cases list rows
// in ascending id order, and is_left compares these ids with the attempt's id, so an id here also
// stands for how recent the row is.
db::Session row(std::int64_t id, std::optional<std::string> verdict = std::nullopt,
                std::optional<std::string> feedback = std::nullopt) {
    db::Session s;
    s.id = id;
    s.role = "qa";
    s.verdict = std::move(verdict);
    s.feedback = std::move(feedback);
    return s;
}

// Builds a task with id 1, the given status and an optional auto-approve reason; the cases here
// set no other field.
db::Task task(TaskStatus status, std::optional<std::string> reason = std::nullopt) {
    db::Task t;
    t.id = 1;
    t.status = status;
    t.auto_approve_error = std::move(reason);
    return t;
}

// A row counts as a QA round whenever its verdict is set, whatever the text; rows without a
// verdict are skipped.
TEST(DbDerived, QaRoundsCountOnlyRowsWithAVerdict) {
    EXPECT_EQ(db::qa_rounds({}), 0);
    EXPECT_EQ(db::qa_rounds({row(1, "pass"), row(2), row(3, "fix")}), 2);
    // An empty verdict is still a verdict. The presence of a value decides, not its content, so
    // these two rows give 2.
    EXPECT_EQ(db::qa_rounds({row(1, ""), row(2, "operator")}), 2);
}

// Feedback counts as a conflict round only when it starts with the exact, case-sensitive text
// "Merge conflict with main". It is a prefix test, so "mainline" and a trailing file list still
// count, while a leading space, other casing or text before the head do not.
TEST(DbDerived, ConflictRoundsCountFeedbackThatBeginsWithTheHead) {
    struct Case {
        std::optional<std::string> feedback;
        std::int64_t counted;
    };
    const std::vector<Case> cases{
        {"Merge conflict with main", 1},
        {"Merge conflict with main: src/a.cpp, src/b.cpp", 1},
        {"Merge conflict with mainline", 1},
        {std::nullopt, 0},
        {"", 0},
        {"merge conflict with main", 0},
        {"MERGE CONFLICT WITH MAIN", 0},
        {"Retry. Merge conflict with main", 0},
        {" Merge conflict with main", 0},
    };
    // Each case runs as a one-row list, so the count is 0 or 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feedback.value_or("<none>"));
        EXPECT_EQ(db::conflict_rounds({row(1, std::nullopt, c.feedback)}), c.counted);
    }
    const std::string head = "Merge conflict with main";
    // A row without feedback between two matching rows adds nothing: three rows give 2.
    EXPECT_EQ(db::conflict_rounds({row(1, {}, head), row(2), row(3, {}, head)}), 2);
}

// Only an awaiting-publication task can be left; checking and rejected give false even with an
// open QA row. Of the QA rows, the last (here also the highest id) decides. It counts only if it
// is newer than the latest attempt, or there is no attempt. It leaves the card when its verdict is
// anything but exactly "pass", including none, "operator" and "Pass".
TEST(DbDerived, IsLeftWhenTheNewestQaRowAfterTheLatestAttemptDidNotPass) {
    struct Case {
        const char* what;
        TaskStatus status;
        std::vector<db::Session> qa;
        std::optional<std::int64_t> worker_id;
        bool left;
    };
    const std::vector<Case> cases{
        {"no QA, no attempt", TaskStatus::AWAITING_PUBLICATION, {}, std::nullopt, false},
        {"no QA", TaskStatus::AWAITING_PUBLICATION, {}, 5, false},
        {"QA cut short, no attempt", TaskStatus::AWAITING_PUBLICATION, {row(3)}, std::nullopt, true},
        {"QA cut short after the attempt", TaskStatus::AWAITING_PUBLICATION, {row(3)}, 2, true},
        {"attempt opened after QA", TaskStatus::AWAITING_PUBLICATION, {row(3)}, 4, false},
        {"last verdict fix", TaskStatus::AWAITING_PUBLICATION, {row(1, "pass"), row(3, "fix")}, 2, true},
        {"last verdict pass", TaskStatus::AWAITING_PUBLICATION, {row(1, "fix"), row(3, "pass")}, 2, false},
        {"verdict operator", TaskStatus::AWAITING_PUBLICATION, {row(3, "operator")}, 2, true},
        {"verdict operator before the attempt", TaskStatus::AWAITING_PUBLICATION, {row(3, "operator")}, 4, false},
        {"verdict Pass is not pass", TaskStatus::AWAITING_PUBLICATION, {row(3, "Pass")}, 2, true},
        {"checking", TaskStatus::CHECKING, {row(3)}, std::nullopt, false},
        {"rejected", TaskStatus::REJECTED, {row(3, "fix")}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty optional stands for a task with no attempt yet.
        std::optional<db::Session> worker;
        if (c.worker_id) worker = row(*c.worker_id);
        EXPECT_EQ(db::is_left(task(c.status), c.qa, worker), c.left);
    }
}

// Each test gets its own isolated root with a fresh project, so task ids start over and no rows
// leak between tests.
class DbDerivedTest : public testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        project = make_project(root());
    }
    fs::path project;
};

TEST_F(DbDerivedTest, AReasonIsEitherAConflictWaitOrAFailedPublication) {
    struct Case {
        const char* what;
        TaskStatus status;
        std::optional<std::string> reason;
        std::vector<std::optional<std::string>> attempts;  // each attempt's feedback
        bool conflict;
        bool publish;
    };
    const std::string HEAD = "Merge conflict with main: a.txt";
    const std::vector<Case> cases{
        {"no reason", TaskStatus::AWAITING_PUBLICATION, std::nullopt, {HEAD, HEAD}, false, false},
        {"not awaiting", TaskStatus::RUNNING, "merge failed", {HEAD, HEAD}, false, false},
        {"never started", TaskStatus::AWAITING_PUBLICATION, "merge failed", {}, false, true},
        {"one conflict round", TaskStatus::AWAITING_PUBLICATION, "conflicts", {std::nullopt, HEAD}, false, true},
        {"two conflict rounds", TaskStatus::AWAITING_PUBLICATION, "conflicts", {std::nullopt, HEAD, HEAD}, true, false},
        {"empty reason counts", TaskStatus::AWAITING_PUBLICATION, "", {HEAD, HEAD, HEAD}, true, false},
        {"heads elsewhere do not count", TaskStatus::AWAITING_PUBLICATION, "merge failed",
         {"merge conflict with main", "Again. " + HEAD, ""}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own task, created running so attempts can be opened on it. Status and
        // reason are then changed only on the local copy. The stored row still says running, which
        // shows the two checks judge the passed task's fields and read only the attempts from the
        // database.
        std::int64_t id = task_in(project, TaskStatus::RUNNING);
        for (const auto& feedback : c.attempts) attempt(project, id, "w1", feedback);
        db::Task t = db::get_task(project, id);
        t.status = c.status;
        t.auto_approve_error = c.reason;
        // Both checks need an awaiting task with a reason set, where an empty reason counts. Two
        // or more conflict rounds among the attempts make a conflict wait, and anything fewer
        // makes a failed publication. For example, {none, HEAD} is one round, so the failure shows
        // as publication; {none, HEAD, HEAD} is two, so it shows as a conflict wait.
        EXPECT_EQ(db::conflict_waits(project, t), c.conflict);
        EXPECT_EQ(db::publish_failed(project, t), c.publish);
    }
}

TEST_F(DbDerivedTest, RecordsThatAnswerAloneReadNothing) {
    // A root without a database: any read would raise.
    fs::path nowhere = root() / "nowhere";
    EXPECT_FALSE(db::conflict_waits(nowhere, task(TaskStatus::RUNNING, "reason")));
    EXPECT_FALSE(db::publish_failed(nowhere, task(TaskStatus::AWAITING_PUBLICATION)));
    EXPECT_FALSE(db::left_to_operator(nowhere, task(TaskStatus::CHECKING)));
    // Only an awaiting task makes left_to_operator read its session rows, and with no database
    // there that read raises ZarvDataError.
    EXPECT_THROW(db::left_to_operator(nowhere, task(TaskStatus::AWAITING_PUBLICATION)), db::ZarvDataError);
}

TEST_F(DbDerivedTest, LeftToOperatorReadsTheTasksRows) {
    std::int64_t id = task_in(project, TaskStatus::AWAITING_PUBLICATION);
    // The task is read once and reused: left_to_operator takes its answers from the stored session
    // rows on each call, not from this copy.
    db::Task t = db::get_task(project, id);
    // With no QA row at all, nothing has been checked, so nothing is left.
    EXPECT_FALSE(db::left_to_operator(project, t));  // never checked

    attempt(project, id);
    db::Session qa = qa_row(project, id);
    EXPECT_TRUE(db::left_to_operator(project, t));  // QA ended without verdict
    // A pass verdict on the open QA row clears the left state.
    ASSERT_TRUE(db::record_verdict(project, id, "pass", "ok"));
    EXPECT_FALSE(db::left_to_operator(project, t));

    db::Session second = qa_row(project, id);
    // A second QA round that ends in "operator" leaves the card again, and the id check below
    // confirms this row is the newer one.
    ASSERT_TRUE(db::record_verdict(project, id, "operator", "needs a person"));
    EXPECT_TRUE(db::left_to_operator(project, t));
    EXPECT_GT(second.id, qa.id);

    attempt(project, id);  // a newer attempt supersedes the verdict
    EXPECT_FALSE(db::left_to_operator(project, t));
}

}  // namespace
}  // namespace zarv
