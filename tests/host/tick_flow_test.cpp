// What the tick does with a closed submission and a QA end: QA when it is
// due, automatic approval onto main, the hold box, the conflict send-backs
// and the wait after them, and hand-offs that survive a pass that ended
// early.
#include "host/host.hpp"

#include "tick_fixture.hpp"

#include <gtest/gtest.h>

namespace zarv::host {
namespace {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;
using testing::Access;
using testing::wait_until;

class TickFlowTest : public testing::TickTest {
protected:
    // A worker whose agent exits at once, its submission recorded first.
    std::int64_t submitted(std::int64_t task, const std::string& file = "work.txt",
                           const std::string& content = "work\n") {
        const orchestrator::SpawnSpec spec = orchestrator::prepare_worker(repo(), task);
        submit(task, file, content);
        const std::int64_t sid = manager_->launch(with_fake(spec, {fake("pty_agent"), "exit", "0"}));
        EXPECT_TRUE(wait_until([&] { return !manager_->pty(sid)->is_alive(); }));
        return sid;
    }
};

TEST_F(TickFlowTest, NotDueGoesStraightToMainAndIsRemembered) {
    SessionManager& manager = host();
    const std::int64_t task = add_task();
    submitted(task);
    const std::vector<std::string> lines = tick_until("approved automatically");
    ASSERT_EQ(lines.size(), 2u) << joined(lines);
    EXPECT_EQ(lines[0], "TASK-001 #1: process ended (closed)");
    const db::Task done = task_row(task);
    EXPECT_EQ(done.status, TaskStatus::DONE);
    ASSERT_TRUE(manager.last_approval(task).has_value());
    const std::string merge = manager.last_approval(task)->merge_commit;
    EXPECT_EQ(merge, head());
    EXPECT_EQ(lines[1], "TASK-001: approved automatically (merge " + merge.substr(0, 8) + ")");
    EXPECT_EQ(done.auto_approve_error, std::nullopt);
}

TEST_F(TickFlowTest, AHeldTaskWaitsAndAnEarlierReasonIsCleared) {
    SessionManager& manager = host();
    const std::int64_t task = add_task();
    submitted(task);
    manager.set_wait_for_approval(task, true);
    db::set_auto_approve_error(repo(), task, std::string("an old failure"));
    const std::vector<std::string> lines = tick_until("TASK-001: ");
    EXPECT_EQ(lines.back(), "TASK-001: waiting for your approval");
    const db::Task held = task_row(task);
    EXPECT_EQ(held.status, TaskStatus::AWAITING_PUBLICATION);
    EXPECT_EQ(held.auto_approve_error, std::nullopt);
    EXPECT_EQ(manager.last_approval(task), std::nullopt);
    EXPECT_EQ(manager.wait_reason(held), (WaitReason{"held", std::nullopt}));
}

TEST_F(TickFlowTest, QaDueStartsQaAndAPassGoesOnToMain) {
    qa_threshold("medium");
    SessionManager& manager = host();
    const std::int64_t task = add_task();
    submitted(task);
    const std::vector<std::string> lines = tick_until("TASK-001: ");
    EXPECT_EQ(lines.back(), "TASK-001: QA is checking");
    EXPECT_EQ(task_row(task).status, TaskStatus::CHECKING);
    const std::optional<std::int64_t> qa = manager.last_session("qa:" + std::to_string(task));
    ASSERT_TRUE(qa.has_value());
    ASSERT_NE(manager.pty(*qa), nullptr);

    // QA gives its verdict; the tick closes it, settles its end and
    // publishes.
    ASSERT_TRUE(db::record_verdict(repo(), task, "pass", "looks right"));
    const std::vector<std::string> after = tick_until("approved automatically");
    EXPECT_TRUE(has(after, "QA: closing (completed)")) << joined(after);
    EXPECT_TRUE(has(after, "QA: process ended (closed)")) << joined(after);
    EXPECT_TRUE(has(after, "TASK-001: QA: pass")) << joined(after);
    EXPECT_EQ(task_row(task).status, TaskStatus::DONE);
}

TEST_F(TickFlowTest, AQaThatCannotStartLeavesTheCardWaitingWithItsReason) {
    qa_threshold("medium");
    SessionManager& manager = host();
    claude->extra_env["PATH"] = (root() / "nothing-here").string();  // "claude" cannot be found
    const std::int64_t task = add_task();
    submitted(task);
    const std::vector<std::string> lines = tick_until("TASK-001: ");
    const std::string& line = lines.back();
    EXPECT_EQ(line.rfind("TASK-001: QA did not start \u2014 Could not start the agent: ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 9), "; waiting");
    const db::Task waiting = task_row(task);
    EXPECT_EQ(waiting.status, TaskStatus::AWAITING_PUBLICATION);
    ASSERT_TRUE(waiting.auto_approve_error.has_value());
    EXPECT_EQ(line, "TASK-001: QA did not start \u2014 " + *waiting.auto_approve_error + "; waiting");
    EXPECT_TRUE(manager.live_sessions().empty());
}

TEST_F(TickFlowTest, AConflictIsSentBackTwiceAndThenWaits) {
    commit_file("shared.txt", "base\n", "shared");
    SessionManager& manager = host();
    const std::int64_t task = add_task();
    const orchestrator::SpawnSpec spec = orchestrator::prepare_worker(repo(), task);

    for (int round = 1; round <= 3; ++round) {
        // Main moves on under the worker, which changes the same line.
        commit_file("shared.txt", "main " + std::to_string(round) + "\n", "main moves");
        submit(task, "shared.txt", "worker " + std::to_string(round) + "\n");
        // The first attempt's agent ends at once; the resumed ones are the
        // stand-in program, silent until the tick closes them.
        if (round == 1) manager.launch(with_fake(spec, {fake("pty_agent"), "exit", "0"}));
        if (round < 3) {
            const std::vector<std::string> lines = tick_until("TASK-001: sent back to its worker");
            EXPECT_TRUE(has(lines, "TASK-001: conflicts with main in shared.txt \u2014 sent back to its worker"))
                << "round " << round << "\n" << joined(lines);
            const db::Task back = task_row(task);
            EXPECT_EQ(back.status, TaskStatus::RUNNING) << "round " << round;
            const std::optional<db::Session> attempt = db::latest_session_for_task(repo(), task);
            ASSERT_TRUE(attempt && attempt->feedback);
            EXPECT_EQ(attempt->attempt, round + 1);
            EXPECT_EQ(attempt->feedback->rfind(std::string(db::CONFLICT_HEAD), 0), 0u);
            // main was merged into the worktree with git's markers.
            EXPECT_NE(testing::read_file(worktree(task) / "shared.txt").find("<<<<<<< "), std::string::npos);
            // The worker resolves the merge; its agent ends.
            testing::write_file(worktree(task) / "shared.txt", "resolved\n");
            testing::sh("git add -A && git commit -q --no-edit", worktree(task));
        } else {
            const std::vector<std::string> lines = tick_until("TASK-001: conflicts with main");
            EXPECT_EQ(lines.back(), "TASK-001: conflicts with main again \u2014 waiting") << joined(lines);
        }
    }
    const db::Task waiting = task_row(task);
    EXPECT_EQ(waiting.status, TaskStatus::AWAITING_PUBLICATION);
    ASSERT_TRUE(waiting.auto_approve_error.has_value());
    const std::string suffix = " Sent back twice; waiting for you or ZUZ.";
    ASSERT_GT(waiting.auto_approve_error->size(), suffix.size());
    EXPECT_EQ(waiting.auto_approve_error->substr(waiting.auto_approve_error->size() - suffix.size()), suffix);
    EXPECT_EQ(waiting.auto_approve_error->rfind("TASK-001 conflicts with main in: shared.txt.", 0), 0u)
        << *waiting.auto_approve_error;
    EXPECT_EQ(manager.wait_reason(waiting)->kind, "conflict");
    // main was not merged a third time: no markers, the worker's last word.
    EXPECT_EQ(testing::read_file(worktree(task) / "shared.txt"), "worker 3\n");
}

TEST_F(TickFlowTest, ASubmissionIsHandedOnAfterAPassThatEndedEarly) {
    SessionManager& manager = host();
    const std::int64_t task = add_task();
    const std::int64_t worker = submitted(task);
    // A second terminal whose row disappears: the terminal pass fails on it
    // after the worker's end was recorded.
    const db::Session row = zuz_row();
    const std::int64_t zuz = manager.launch(spec_for(row, {fake("host_agent"), "silent"}));
    ASSERT_TRUE(wait_until([&] { return !manager.pty(worker)->is_alive(); }));
    exec_sql("DELETE FROM sessions WHERE id = " + std::to_string(zuz));

    EXPECT_THROW(manager.tick(), db::ZarvDataError);
    EXPECT_EQ(db::get_session(repo(), worker).status, SessionStatus::CLOSED);
    EXPECT_EQ(task_row(task).status, TaskStatus::AWAITING_PUBLICATION);
    // The vanished session's terminal goes (its end cannot be recorded).
    EXPECT_THROW(Access::finish(manager, zuz), db::ZarvDataError);

    const std::vector<std::string> lines = manager.tick();
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    EXPECT_EQ(lines[0].rfind("TASK-001: approved automatically (merge ", 0), 0u) << lines[0];
    EXPECT_EQ(task_row(task).status, TaskStatus::DONE);
    // Handed on once only.
    EXPECT_TRUE(manager.tick().empty());
}

TEST_F(TickFlowTest, ApproveClosesFinishedTerminalsAndNeverAnActiveOne) {
    SessionManager& manager = host();
    const std::int64_t task = add_task();
    const std::int64_t sid = summon_fake(task, {fake("host_agent"), "silent"});
    ASSERT_TRUE(output_shows(manager, sid, "ready"));
    try {
        manager.approve(task);
        FAIL() << "a running task was approved";
    } catch (const HostError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "TASK-001 is 'running'; only 'awaiting_publication' tasks can be approved.");
    }
    EXPECT_NE(manager.pty(sid), nullptr);
    EXPECT_TRUE(manager.pty(sid)->is_alive());

    submit(task);  // its terminal is now in its close delay
    const orchestrator::ApproveResult result = manager.approve(task);
    EXPECT_EQ(manager.pty(sid), nullptr);
    EXPECT_EQ(db::get_session(repo(), sid).status, SessionStatus::CLOSED);
    EXPECT_EQ(task_row(task).status, TaskStatus::DONE);
    EXPECT_EQ(result.merge_commit, head());
    // Closed by the approve, not by the tick: nothing is handed on.
    EXPECT_TRUE(manager.tick().empty());
}

}  // namespace
}  // namespace zarv::host
