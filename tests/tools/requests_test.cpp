// ZUZ's requests on cards: cancel at once; publish and send-back as a request
// on the row, only for the cards they are meant for.
#include "tools/tools_fixture.hpp"

namespace zarv::testing {
namespace {

using db::TaskStatus;

// Helpers that bring a card into each state that publish_task, send_back_task and cancel_task
// check, so the tests can compare refusals and acceptances state by state.
class RequestsTest : public ToolsTest {
protected:
    // A closed submission that QA left to the user.
    std::int64_t left_by_qa() {
        // Worker submits, QA is prepared, gives the verdict "operator" with a note and is
        // finished; publish_task and send_back_task both accept a card in this state.
        const std::int64_t id = add_task("Left");
        submit(summon(id));
        const orchestrator::SpawnSpec spec = orchestrator::prepare_qa(proj(), id);
        verdict(spec, "operator", "Decide.");
        orchestrator::finish_qa(proj(), spec.session_id);
        return id;
    }
    // A closed submission that QA passed (nothing left to act on).
    std::int64_t passed() {
        // Only summoned and submitted, with no QA step; both request tools refuse it in the
        // refusals test.
        const std::int64_t id = add_task("Passed");
        submit(summon(id));
        return id;
    }
    // A card waiting after its conflict rounds.
    std::int64_t conflict_wait() {
        // Conflict feedback is put on the existing sessions, a second closed worker session with
        // another conflict is inserted, and the auto-approve error is set to "conflicts";
        // send_back_task accepts this card while publish_task refuses it.
        const std::int64_t id = passed();
        exec_sql("UPDATE sessions SET feedback = 'Merge conflict with main: x' WHERE task_id = " + std::to_string(id));
        exec_sql("INSERT INTO sessions (role, task_id, attempt, status, started_at, start_commit, feedback) VALUES "
                 "('worker', " + std::to_string(id) + ", 0, 'closed', '2020-01-01T00:00:00+00:00', 'abc', "
                 "'Merge conflict with main: y')");
        db::set_auto_approve_error(proj(), id, "conflicts");
        return id;
    }
};

// A publish is recorded as a request on the task row while the status stays AWAITING_PUBLICATION;
// nothing is published by the tool itself.
TEST_F(RequestsTest, PublishAndSendBackLeaveOneRequest) {
    const std::int64_t id = left_by_qa();
    EXPECT_EQ(tools::publish_task(proj(), id, zuz()), "TASK-001: the host publishes it within a second; check with list_tasks.");
    EXPECT_EQ(db::get_task(proj(), id).request, "publish");
    EXPECT_EQ(db::get_task(proj(), id).status, TaskStatus::AWAITING_PUBLICATION);
    const std::string before = snapshot();
    // While a request waits, both request tools are refused and the snapshot is unchanged, so at
    // most one request sits on a row.
    expect_tool_error([&] { tools::publish_task(proj(), id, zuz()); },
                      "TASK-001 already has a request waiting, or it changed.");
    expect_tool_error([&] { tools::send_back_task(proj(), id, "again", zuz()); },
                      "TASK-001 already has a request waiting, or it changed.");
    EXPECT_EQ(snapshot(), before);

    // Clearing the request column makes room for the next request.
    exec_sql("UPDATE tasks SET request = NULL");
    // The note is trimmed at both ends but keeps its inner line break: "\n  Fix the\nloop.  \n" is
    // stored as "send_back\n" followed by "Fix the\nloop.".
    EXPECT_EQ(tools::send_back_task(proj(), id, "\n  Fix the\nloop.  \n", zuz()),
              "TASK-001: the host resumes its worker with your note within a second.");
    EXPECT_EQ(db::get_task(proj(), id).request, "send_back\nFix the\nloop.");
}

// All three cards and the two held ones are set up before the snapshot, so only the refusals
// themselves can change it.
TEST_F(RequestsTest, RefusalsInTheirOrderAndNothingWritten) {
    const std::int64_t left = left_by_qa();
    const std::int64_t done = passed();
    const std::int64_t conflict = conflict_wait();
    const std::int64_t held = left_by_qa();
    db::set_wait_for_approval(proj(), held, true);
    const std::int64_t held_not_left = passed();
    db::set_wait_for_approval(proj(), held_not_left, true);
    const std::string before = snapshot();
    // The two state refusals differ only in that send_back_task also accepts a card waiting on a
    // conflict.
    const std::string not_publish = " is not a card QA left to the user, or one whose automatic publish failed; "
                                    "publish_task works only there.";
    const std::string not_send = " is not a card QA left to the user, or one whose automatic publish failed, or one "
                                 "waiting on a conflict; send_back_task works only there.";
    // A ZUZ role with a task id set is refused like any other role; a hold is reported only for a
    // card QA left to the user, while a held card that was merely submitted gets the ordinary
    // state refusal; the empty note and the blank reason are reported for cards that pass the
    // other checks.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { tools::publish_task(proj(), left, worker(left)); }, "publish_task is for the ZUZ session only."},
        {[&] { tools::publish_task(proj(), left, Env{{"ZARV_ROLE", "zuz"}, {"ZARV_TASK_ID", "1"}}); },
         "publish_task is for the ZUZ session only."},
        {[&] { tools::send_back_task(proj(), left, "n", apm()); }, "send_back_task is for the ZUZ session only."},
        {[&] { tools::cancel_task(proj(), left, "r", worker(left)); }, "cancel_task is for the ZUZ session only."},
        {[&] { tools::publish_task(proj(), 77, zuz()); }, "No such task: TASK-077"},
        {[&] { tools::publish_task(proj(), done, zuz()); }, db::format_task_id(done) + not_publish},
        {[&] { tools::publish_task(proj(), conflict, zuz()); }, db::format_task_id(conflict) + not_publish},
        {[&] { tools::send_back_task(proj(), done, " ", zuz()); }, db::format_task_id(done) + not_send},
        {[&] { tools::publish_task(proj(), held, zuz()); },
         db::format_task_id(held) + " is held for the user's review; nothing was done."},
        {[&] { tools::publish_task(proj(), held_not_left, zuz()); }, db::format_task_id(held_not_left) + not_publish},
        {[&] { tools::send_back_task(proj(), left, " \n", zuz()); },
         "'note' must not be empty: tell the worker what to do."},
        {[&] { tools::cancel_task(proj(), left, "  ", zuz()); }, "A reason is required to cancel a task."},
        {[&] { tools::cancel_task(proj(), 77, "r", zuz()); }, "No such task: TASK-077"},
    };
    for (const auto& [call, message] : cases) expect_tool_error(call, message);
    EXPECT_EQ(snapshot(), before);

    // A conflict wait is sent back, not published.
    EXPECT_EQ(tools::send_back_task(proj(), conflict, "merge it", zuz()),
              db::format_task_id(conflict) + ": the host resumes its worker with your note within a second.");
}

// The Windows caps are put in force through an override object that lasts to the end of the test,
// so the rule is checked on any platform.
TEST_F(RequestsTest, TheWindowsNoteCap) {
    const std::int64_t id = left_by_qa();
    tools::detail::Limits windows;
    windows.note_chars = system::windows_limits::NOTE_CHARS;
    windows.command_chars = system::windows_limits::command_chars;
    tools::detail::LimitsOverride in_force(windows);
    const std::string before = snapshot();
    // 7,999 letters and one quote make 8,000 characters, but the quote counts as two, giving
    // 8,001, one over the cap.
    expect_tool_error([&] { tools::send_back_task(proj(), id, std::string(7999, 'x') + "\"", zuz()); },
                      "On Windows a note holds at most 8,000 characters, since the text goes into the command that "
                      "starts an agent and Windows limits that command to 32,767; this one has 8,001 (a \" counts as "
                      "two). Shorten the note; nothing was sent.");
    EXPECT_EQ(snapshot(), before);
    // Exactly 8,000 plain characters are accepted: the cap is inclusive.
    tools::send_back_task(proj(), id, std::string(8000, 'x'), zuz());
}

TEST_F(RequestsTest, CancelEndsTheTaskAndLeavesTheWorktreeToTheHost) {
    const std::int64_t id = add_task();
    summon(id);
    // Cancelling a running card reports its previous status and that cleanup is deferred; the
    // worktree is still on disk afterwards.
    const orchestrator::CancelResult result = tools::cancel_task(proj(), id, "not needed", zuz());
    EXPECT_EQ(result.task_id, "TASK-001");
    EXPECT_EQ(result.previous_status, "running");
    EXPECT_TRUE(result.cleanup_deferred);
    EXPECT_EQ(task_status(id), TaskStatus::CANCELLED);
    EXPECT_TRUE(fs::is_directory(worktree(id)));
    db::force_task_status(proj(), id, TaskStatus::DONE);
    // With an empty environment the answer is the status refusal, not a role refusal; a 'done'
    // task cannot be cancelled.
    expect_tool_error([&] { tools::cancel_task(proj(), id, "again", Env{}); },
                      "TASK-001 is 'done'; only unpublished tasks can be cancelled.");
}

}  // namespace
}  // namespace zarv::testing
