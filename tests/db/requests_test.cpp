// ZUZ's requests on a waiting card and the send-backs the host makes of
// them: each write lands only while its guard still holds.
#include "db/db.hpp"
#include "support/db_flow.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zarv {
namespace {

namespace fs = std::filesystem;
using db::TaskStatus;
using testing::dbfix::Cell;
using namespace testing::dbflow;

// Each test runs inside the IsolatedTest root, and SetUp builds a fresh project there with
// make_project before the body runs, so no row or file carries over from one test to the next.
class DbRequestsTest : public testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        project = make_project(root());
    }
    // Root folder of the project that every db call in these tests is given.
    fs::path project;
};

// A request whose first line is send_back and whose remaining text is the note. After a successful
// send_back, the request column holds only that note, "please add the missing test", so this full
// text no longer matches the stored request.
const std::string SEND_BACK = "send_back\nplease add the missing test";

TEST_F(DbRequestsTest, EachWriteLandsOnlyWhileItsGuardHolds) {
    using P = const fs::path&;
    // One row of the table below. The first five fields set up the card and the call. The last
    // five describe the expected outcome and are checked only when changed is true; when it is
    // false, the whole row must stay untouched.
    struct Case {
        const char* what;
        TaskStatus state;
        // Value written to wait_for_approval: true stores "1", false stores "0".
        bool held;
        Cell request_before;
        std::function<bool(P, std::int64_t)> call;
        // The expected return value of call, and also whether the row may differ at all
        // afterwards.
        bool changed;
        std::string status_after;
        Cell request_after;
        Cell reason_after;
        // Whether updated_at must move away from OLD_TIME. Only the writes that turn the card to
        // rejected set it in this table; leave, clear and keep keep the old stamp.
        bool stamped;
    };
    // Each maker captures the text by value and returns a call with the shared (path, id)
    // signature, so one Case type can hold every kind of write.
    auto leave = [](std::string r) { return [r](P p, std::int64_t id) { return db::leave_request(p, id, r); }; };
    auto clear = [](std::string r) { return [r](P p, std::int64_t id) { return db::clear_request(p, id, r); }; };
    // The text passed to send_back is the request the host read, used as the guard. The note is
    // what gets stored if the guard still holds.
    auto send = [](std::string r) {
        return [r](P p, std::int64_t id) { return db::send_back(p, id, r, "please add the missing test"); };
    };
    auto conflict = [](P p, std::int64_t id) { return db::conflict_back(p, id, "Merge conflict with main: a.txt"); };
    auto keep = [](P p, std::int64_t id) { return db::keep_send_back(p, id, "the note", "start failed"); };
    // Read across the rows: leave needs a free card awaiting publication with no request. Clear
    // needs the exact stored text, in any state. Send_back needs a card awaiting publication whose
    // request equals the text read, whether held or not. Conflict_back needs a card awaiting
    // publication with no request. Keep needs a rejected card. Turning a card rejected clears the
    // reason "why"; keep replaces it.
    const std::vector<Case> cases{
        {"leave on a free waiting card", TaskStatus::AWAITING_PUBLICATION, false, {}, leave("publish"), true,
         "awaiting_publication", "publish", "why", false},
        {"leave on a held card", TaskStatus::AWAITING_PUBLICATION, true, {}, leave("publish"), false,
         "awaiting_publication", {}, "why", false},
        {"leave while a request waits", TaskStatus::AWAITING_PUBLICATION, false, "publish", leave(SEND_BACK), false,
         "awaiting_publication", "publish", "why", false},
        {"leave on a checking card", TaskStatus::CHECKING, false, {}, leave("publish"), false, "checking", {}, "why",
         false},
        {"leave on a rejected card", TaskStatus::REJECTED, false, {}, leave("publish"), false, "rejected", {}, "why",
         false},
        {"clear the same text", TaskStatus::AWAITING_PUBLICATION, true, "publish", clear("publish"), true,
         "awaiting_publication", {}, "why", false},
        {"clear in any state", TaskStatus::CANCELLED, false, "publish", clear("publish"), true, "cancelled", {}, "why",
         false},
        {"clear a text one character off", TaskStatus::AWAITING_PUBLICATION, false, "publish", clear("publish "),
         false, "awaiting_publication", "publish", "why", false},
        {"clear after a send-back wrote its note", TaskStatus::REJECTED, false, "please add the missing test",
         clear(SEND_BACK), false, "rejected", "please add the missing test", "why", false},
        {"send back the request read", TaskStatus::AWAITING_PUBLICATION, false, SEND_BACK, send(SEND_BACK), true,
         "rejected", "please add the missing test", {}, true},
        {"send back a held card", TaskStatus::AWAITING_PUBLICATION, true, SEND_BACK, send(SEND_BACK), true,
         "rejected", "please add the missing test", {}, true},
        {"send back after the request was cleared", TaskStatus::AWAITING_PUBLICATION, false, {}, send(SEND_BACK),
         false, "awaiting_publication", {}, "why", false},
        {"send back after the request was replaced", TaskStatus::AWAITING_PUBLICATION, false, "publish",
         send(SEND_BACK), false, "awaiting_publication", "publish", "why", false},
        {"send back after the operator rejected", TaskStatus::REJECTED, false, SEND_BACK, send(SEND_BACK), false,
         "rejected", SEND_BACK, "why", false},
        {"conflict back without a request", TaskStatus::AWAITING_PUBLICATION, true, {}, conflict, true, "rejected",
         "Merge conflict with main: a.txt", {}, true},
        {"conflict back leaves a waiting request alone", TaskStatus::AWAITING_PUBLICATION, false, "publish", conflict,
         false, "awaiting_publication", "publish", "why", false},
        {"conflict back of a checking card", TaskStatus::CHECKING, false, {}, conflict, false, "checking", {}, "why",
         false},
        {"keep a send-back on a rejected card", TaskStatus::REJECTED, false, "older note", keep, true, "rejected",
         "the note", "start failed", false},
        {"keep on a card already running again", TaskStatus::RUNNING, false, {}, keep, false, "running", {}, "why",
         false},
    };
    // SCOPED_TRACE tags any failure with the case name, since all cases share one test body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::int64_t id = task_in(project, c.state);
        // Every field is set explicitly, including a cleared request, so each case starts from the
        // same known row whatever task_in leaves behind.
        set_task(project, id, "wait_for_approval", c.held ? "1" : "0");
        set_task(project, id, "request", c.request_before);
        // Seeding the reason with "why" lets each case show whether its write cleared the reason,
        // replaced it or left it alone.
        set_task(project, id, "auto_approve_error", "why");
        // The snapshot of the full row taken before the call. A refused write is compared against
        // it column by column, updated_at included.
        auto before = task_row(project, id);

        EXPECT_EQ(c.call(project, id), c.changed);

        auto after = task_row(project, id);
        if (!c.changed) {
            EXPECT_EQ(after, before);
            continue;
        }
        // Only the columns a write may touch are checked here; the status text is the stored
        // spelling, for example "rejected".
        EXPECT_EQ(after.at(STATUS), c.status_after);
        EXPECT_EQ(after.at(REQUEST), c.request_after);
        EXPECT_EQ(after.at(AUTO_APPROVE_ERROR), c.reason_after);
        if (c.stamped) {
            EXPECT_NE(after.at(UPDATED_AT), OLD_TIME);
        } else {
            EXPECT_EQ(after.at(UPDATED_AT), OLD_TIME);
        }
    }
}

// This follows one request through its whole life. It is left once, taken by the host once, kept
// when the next start fails, and finally consumed when the next attempt begins.
TEST_F(DbRequestsTest, ARequestIsTakenOnceAndItsNoteReachesTheNextAttempt) {
    std::int64_t id = task_in(project, TaskStatus::AWAITING_PUBLICATION);
    ASSERT_TRUE(db::leave_request(project, id, SEND_BACK));
    // The second leave is refused because a request already waits on the card.
    EXPECT_FALSE(db::leave_request(project, id, "publish"));

    std::vector<db::Task> waiting = db::tasks_with_request(project);
    ASSERT_EQ(waiting.size(), 1u);
    // The host reads the request here and uses the same text below as the guard for send_back.
    ASSERT_EQ(waiting[0].request, SEND_BACK);
    ASSERT_TRUE(db::send_back(project, id, *waiting[0].request, "please add the missing test"));
    // Repeating the same send_back fails: the card is now rejected and its request holds the note,
    // so neither part of the guard still holds.
    EXPECT_FALSE(db::send_back(project, id, *waiting[0].request, "please add the missing test"));

    // The start of the next attempt fails: the note is put back with why.
    ASSERT_TRUE(db::keep_send_back(project, id, "please add the missing test", "agent did not start"));
    db::Task rejected = db::get_task(project, id);
    EXPECT_EQ(rejected.request, "please add the missing test");
    EXPECT_EQ(rejected.auto_approve_error, "agent did not start");

    // The next attempt starts with the note and clears both.
    std::optional<db::Session> s = db::begin_attempt(project, id, TaskStatus::REJECTED, std::string("abc"),
                                                     {.feedback = rejected.request});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->feedback, "please add the missing test");
    db::Task running = db::get_task(project, id);
    EXPECT_EQ(running.request, std::nullopt);
    EXPECT_EQ(running.auto_approve_error, std::nullopt);
    // Once the card is running again, keep_send_back is refused, matching the "already running
    // again" row in the table above.
    EXPECT_FALSE(db::keep_send_back(project, id, "please add the missing test", "late"));
}

}  // namespace
}  // namespace zarv
