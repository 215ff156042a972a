// A submission that a killed host never closed: the next host's start
// closes it and its first tick hands the task on as a close by the host
// itself would (QA when due, else publication or the wait for the
// operator), while older attempts and tasks that moved meanwhile are only
// closed.
#include "host/host.hpp"

#include "tick_fixture.hpp"

#include <gtest/gtest.h>

namespace zarv::host {
namespace {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;

class StartCloseTest : public testing::TickTest {
protected:
    // What a killed host leaves: a summoned task whose worker committed and
    // submitted its work (complete_task), the attempt `completed`, the task
    // awaiting publication, and no host.
    std::int64_t left_submitted(const std::string& name) {
        const std::int64_t id = add_task(name);
        orchestrator::prepare_worker(repo(), id);
        submit(id, name + ".txt", name + "\n");
        return id;
    }

    // A host started on the project; the start's lines.  Its clock is the
    // test's, as in host().
    std::vector<std::string> start_host() {
        manager_ = std::make_unique<SessionManager>(repo(), nullptr, 24, 80, 0.5);
        std::vector<std::string> lines = manager_->start(false);
        now = pty_session::monotonic();
        manager_->clock = [this] { return now; };
        return lines;
    }

    SessionStatus latest_status(std::int64_t task) {
        return db::latest_session_for_task(repo(), task).value().status;
    }

    // The file as main holds it.
    std::string file_at_main(const std::string& path) { return git("show " + testing::shq("main:" + path)); }

    static std::string closed_line(const std::string& label) {
        return label + ": submission left unclosed by the last host; closed";
    }
};

TEST_F(StartCloseTest, ALeftSubmissionIsClosedAtStartAndHandedOnAtTheFirstTick) {
    struct Case {
        const char* what;
        bool qa_due;
        bool hold;
        const char* line;  // the first tick's line (its start)
        TaskStatus status;
    };
    const Case cases[] = {
        {"no QA due: published", false, false, "TASK-001: approved automatically (merge ", TaskStatus::DONE},
        {"QA due: QA starts", true, false, "TASK-001: QA is checking", TaskStatus::CHECKING},
        {"held: waits for the operator", false, true, "TASK-001: waiting for your approval",
         TaskStatus::AWAITING_PUBLICATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.qa_due) qa_threshold("medium");
        const std::int64_t task = left_submitted("work");
        if (c.hold) db::set_wait_for_approval(repo(), task, true);
        ASSERT_EQ(latest_status(task), SessionStatus::COMPLETED);

        // The start closes the attempt; `zarv approve` no longer finds a
        // completed latest attempt while a host holds the lock.
        EXPECT_EQ(start_host(), std::vector<std::string>{closed_line("TASK-001 #1")});
        EXPECT_EQ(latest_status(task), SessionStatus::CLOSED);
        EXPECT_TRUE(host_lock_held(repo()));
        // Handing on is the tick's step, not the start's.
        EXPECT_EQ(task_row(task).status, TaskStatus::AWAITING_PUBLICATION);

        const std::vector<std::string> lines = manager_->tick();
        ASSERT_EQ(lines.size(), 1u) << joined(lines);
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        EXPECT_EQ(task_row(task).status, c.status);
        EXPECT_EQ(task_row(task).auto_approve_error, std::nullopt);
        if (c.status == TaskStatus::DONE) {
            ASSERT_TRUE(manager_->last_approval(task).has_value());
            EXPECT_EQ(manager_->last_approval(task)->merge_commit, head());
            EXPECT_EQ(file_at_main("work.txt"), "work\n");
        }
        if (c.qa_due) {
            const std::optional<std::int64_t> qa = manager_->last_session("qa:" + std::to_string(task));
            ASSERT_TRUE(qa.has_value());
            EXPECT_NE(manager_->pty(*qa), nullptr);
        }
        // Handed on exactly once.
        EXPECT_EQ(manager_->tick(), std::vector<std::string>{});
    }
}

TEST_F(StartCloseTest, OlderAttemptsAndTasksThatMovedAreOnlyClosed) {
    // TASK-001: attempt #1 submitted, rejected, and attempt #2 submitted:
    // both completed, the task awaiting publication with #2.
    const std::int64_t again = left_submitted("first");
    ASSERT_TRUE(db::reject_task(repo(), again));
    ASSERT_TRUE(db::begin_attempt(repo(), again, TaskStatus::REJECTED, head(worktree(again))).has_value());
    submit(again, "second-try.txt", "again\n");
    // TASK-002: submitted, then cancelled without a host.
    const std::int64_t cancelled = left_submitted("cancelled");
    orchestrator::cancel(repo(), cancelled, "not needed", false);
    // TASK-003: submitted, then rejected.
    const std::int64_t rejected = left_submitted("rejected");
    ASSERT_TRUE(db::reject_task(repo(), rejected));
    // A task-less row is no submission.
    const db::Session zuz = zuz_row();
    ASSERT_TRUE(db::set_session_status_if(repo(), zuz.id, SessionStatus::ACTIVE, SessionStatus::COMPLETED));

    EXPECT_EQ(start_host(), (std::vector<std::string>{closed_line("TASK-001 #1"), closed_line("TASK-001 #2"),
                                                      closed_line("TASK-002 #1"), closed_line("TASK-003 #1")}));
    for (std::int64_t task : {again, cancelled, rejected}) {
        for (const db::Session& row : db::list_sessions_for_task(repo(), task)) {
            EXPECT_EQ(row.status, SessionStatus::CLOSED) << row.label();
        }
    }
    EXPECT_EQ(db::get_session(repo(), zuz.id).status, SessionStatus::COMPLETED);

    // Only the waiting task is handed on, once.
    const std::vector<std::string> lines = manager_->tick();
    ASSERT_TRUE(manager_->last_approval(again).has_value());
    const std::string merge = manager_->last_approval(again)->merge_commit;
    EXPECT_EQ(lines, std::vector<std::string>{"TASK-001: approved automatically (merge " + merge.substr(0, 8) + ")"});
    EXPECT_EQ(file_at_main("second-try.txt"), "again\n");
    EXPECT_EQ(task_row(cancelled).status, TaskStatus::CANCELLED);
    EXPECT_EQ(task_row(rejected).status, TaskStatus::REJECTED);
    for (std::int64_t task : {cancelled, rejected}) EXPECT_EQ(task_row(task).auto_approve_error, std::nullopt);

    // Nothing is left for the next host.
    manager_->quit();
    EXPECT_EQ(start_host(), std::vector<std::string>{});
    EXPECT_EQ(manager_->tick(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zarv::host
