// Why a task waits: the precedence of the kinds, with the QA rows and the
// conflict rounds read from a real project database.
#include "host/host.hpp"

#include "host_fixture.hpp"

#include <gtest/gtest.h>

namespace zarv::host {
namespace {

using db::SessionStatus;
using db::TaskStatus;

// Feedback given to each extra worker row that counts as one conflict round.
const std::string CONFLICT_NOTE = "Merge conflict with main: zarv merged main into your branch; run the tests.";

class WaitReasonTest : public testing::HostTest {
protected:
    // What the task's card should say: a stored reason, a request, the hold
    // box, QA rows and conflict rounds.
    struct Setup {
        // The defaults describe an AWAITING_PUBLICATION task with nothing stored. The last case
        // expects this plain setup to give not_auto_approved.
        TaskStatus status = TaskStatus::AWAITING_PUBLICATION;
        std::optional<std::string> reason;
        std::optional<std::string> request;
        bool held = false;
        int conflict_rounds = 0;
        // The latest QA row: absent, or its verdict (none: QA ended without
        // one) and findings; `worker_after_qa` adds a worker attempt after it.
        bool qa = false;
        std::optional<std::string> verdict;
        std::string findings;
        bool worker_after_qa = false;
    };

    // A task row as `setup` describes it, read back from the database.
    db::Task task_as(const Setup& setup) {
        // The first worker row is always made and ended, and each conflict round adds one more
        // ended worker row with CONFLICT_NOTE.
        const std::int64_t id = db::insert_task(repo(), "Task", "worker", "Body");
        end(worker_row(id));
        for (int i = 0; i < setup.conflict_rounds; ++i) end(worker_row(id, CONFLICT_NOTE));
        if (setup.qa) {
            // QA rows are made while the task is in 'checking'. The final status and hold box are
            // written afterwards by direct SQL, whatever the QA outcome.
            exec_sql("UPDATE tasks SET status = 'checking' WHERE id = " + std::to_string(id));
            const db::Session qa = qa_row(id);
            if (setup.verdict) {
                EXPECT_TRUE(db::record_verdict(repo(), id, *setup.verdict, setup.findings).has_value());
            } else {
                // QA with no verdict: its session is only closed.
                end(qa);
            }
            if (setup.worker_after_qa) end(worker_row(id));
        }
        exec_sql("UPDATE tasks SET status = '" + std::string(db::to_text(setup.status)) +
                 "', wait_for_approval = " + (setup.held ? "1" : "0") + " WHERE id = " + std::to_string(id));
        db::Task task = db::get_task(repo(), id);
        task.auto_approve_error = setup.reason;  // the record is what the caller passes
        // Like the reason, the request is set only on the returned record and never on the row.
        task.request = setup.request;
        return task;
    }

    void end(const db::Session& row) {
        // Closes the row only if it is still ACTIVE.
        db::set_session_status_if(repo(), row.id, SessionStatus::ACTIVE, SessionStatus::CLOSED);
    }

};

TEST_F(WaitReasonTest, KindsInOrderOfPrecedence) {
    struct Case {
        std::string name;
        Setup setup;
        std::optional<WaitReason> expected;
    };
    // Starts from a default Setup and applies one change, so each case lists only what differs.
    auto with = [](auto change) {
        Setup setup;
        change(setup);
        return setup;
    };
    // For REJECTED, a stored reason beats the request, which beats nothing. For
    // AWAITING_PUBLICATION, the order is: QA left it, then held, then two conflict rounds, then a
    // stored reason, then not_auto_approved.
    const std::vector<Case> cases = {
        {"rejected: a stored reason beats the request",
         with([](Setup& s) {
             s.status = TaskStatus::REJECTED;
             s.reason = "could not start";
             s.request = "note";
         }),
         WaitReason{"send_back_failed", "could not start"}},
        {"rejected with a request", with([](Setup& s) {
             s.status = TaskStatus::REJECTED;
             s.request = "note";
         }),
         WaitReason{"resuming", std::nullopt}},
        {"rejected with neither", with([](Setup& s) { s.status = TaskStatus::REJECTED; }), std::nullopt},
        {"QA left it to the operator: beats the hold box", with([](Setup& s) {
             s.qa = true;
             // An "operator" verdict makes QA's findings the reason, ahead of both the hold box
             // and the stored reason.
             s.verdict = "operator";
             s.findings = "Needs a decision";
             s.held = true;
             s.reason = "stored";
         }),
         WaitReason{"qa_needs_you", "Needs a decision"}},
        {"QA ended without a verdict", with([](Setup& s) { s.qa = true; }),
         WaitReason{"qa_needs_you", "QA did not finish."}},
        {"QA's verdict came with empty findings", with([](Setup& s) {
             s.qa = true;
             // A verdict with empty findings is reported the same way as QA with no verdict.
             s.verdict = "fix";
         }),
         WaitReason{"qa_needs_you", "QA did not finish."}},
        {"QA passed: not left", with([](Setup& s) {
             s.qa = true;
             s.verdict = "pass";
             s.findings = "fine";
         }),
         WaitReason{"not_auto_approved", std::nullopt}},
        {"a worker attempt after QA: not left", with([](Setup& s) {
             s.qa = true;
             s.verdict = "operator";
             s.findings = "old";
             // A worker attempt after QA's row means the old QA result no longer leaves the card
             // to the operator.
             s.worker_after_qa = true;
         }),
         WaitReason{"not_auto_approved", std::nullopt}},
        {"held beats a conflict wait", with([](Setup& s) {
             s.held = true;
             s.conflict_rounds = 2;
             s.reason = "conflicts";
         }),
         WaitReason{"held", std::nullopt}},
        {"conflict rounds used up", with([](Setup& s) {
             s.conflict_rounds = 2;
             s.reason = "conflicts again";
         }),
         WaitReason{"conflict", "conflicts again"}},
        {"one conflict round is a failed approve", with([](Setup& s) {
             // One conflict round is not enough for a conflict wait; the stored reason reads as a
             // failed approve.
             s.conflict_rounds = 1;
             s.reason = "conflicts";
         }),
         WaitReason{"auto_approve_failed", "conflicts"}},
        {"an empty stored reason still counts", with([](Setup& s) { s.reason = ""; }),
         WaitReason{"auto_approve_failed", ""}},
        {"nothing wrong, nobody holds it", Setup{}, WaitReason{"not_auto_approved", std::nullopt}},
    };
    // One manager answers for every case; each case gets its own new task row.
    SessionManager manager(repo());
    for (const Case& c : cases) {
        const db::Task task = task_as(c.setup);
        EXPECT_EQ(manager.wait_reason(task), c.expected) << c.name;
    }
}

TEST_F(WaitReasonTest, NoAnswerOutsideTheTwoWaitingStates) {
    SessionManager manager(repo());
    for (TaskStatus status : db::ALL_TASK_STATUSES) {
        if (status == TaskStatus::REJECTED || status == TaskStatus::AWAITING_PUBLICATION) continue;
        db::Task task;
        // Every other field is set, so the status alone has to produce the empty answer.
        task.id = 4242;  // no such row: nothing may be read for it
        task.status = status;
        task.auto_approve_error = "stored";
        task.request = "note";
        task.wait_for_approval = true;
        EXPECT_EQ(manager.wait_reason(task), std::nullopt) << db::to_text(status);
    }
}

}  // namespace
}  // namespace zarv::host
