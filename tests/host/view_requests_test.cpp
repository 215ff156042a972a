// ZUZ's requests, the worker's resume and the review launcher, through the
// tick.
#include "host/view_fixture.hpp"

#include "adapters/agent_assets.hpp"
#include "host/zuz_notices.hpp"

#include <gtest/gtest.h>

namespace zarv::testing {
namespace {

using Lines = std::vector<std::string>;

// Fixture for the request tests, with two extra helpers: one switches every fake spawn to fail,
// and one writes a request column directly.
class RequestTest : public HostViewTest {
protected:
    // Takes the FakeSpawns mutex before changing fail_all, so the flag changes under the same lock
    // as the rest of the shared fake spawn state.
    void fail_spawns(bool on) {
        std::lock_guard<std::mutex> guard(FakeSpawns::get().mutex);
        FakeSpawns::get().fail_all = on;
    }
    // A request written straight into the row, whatever the task's state.
    void raw_request(std::int64_t id, const std::string& text) {
        // The text goes into the SQL string literal as it is, so callers pass text with no single
        // quote.
        exec_sql("UPDATE tasks SET request = '" + text + "' WHERE id = " + std::to_string(id));
    }
};

// Two cards in AWAITING_PUBLICATION with requests the tick must refuse: one that QA left but that
// is now held, and one that QA never left. Each refusal gives one line, in the order the cards
// were made. The request is cleared and the status stays the same.
TEST_F(RequestTest, HeldOrNotLeftCardsAreNotActedOn) {
    // Box ticked, though QA left it.
    const std::int64_t held = submitted("held");
    left_by_qa(held);
    request(held, "publish\nship it");  // left before the box is ticked
    // The hold is set after the request is stored, so the tick itself has to check the hold box
    // rather than rely on the state when the request was written.
    db::set_wait_for_approval(repo(), held, true);
    // Not left: the host was just not running when it closed.
    const std::int64_t plain = submitted("plain");
    request(plain, "send_back\nredo");
    // The refusal line follows the action on the request's first line: "publish" gives "not
    // published" and "send_back" gives "not sent back".
    EXPECT_EQ(tick(), (Lines{db::format_task_id(held) + ": not published \u2014 held for your review",
                             db::format_task_id(plain) + ": not sent back \u2014 held for your review"}));
    for (std::int64_t id : {held, plain}) {
        EXPECT_EQ(task(id).request, std::nullopt);
        EXPECT_EQ(task(id).status, db::TaskStatus::AWAITING_PUBLICATION);
    }
    // Both requests were cleared by the first tick, so a second tick has nothing to report.
    EXPECT_EQ(tick(), Lines{});
}

// A request's first line names the action and the rest is the note. Publishing a card that QA left
// should mark it DONE, store the merge commit and keep the approval result on the manager.
TEST_F(RequestTest, PublishALeftCard) {
    const std::int64_t id = submitted("publish me");
    left_by_qa(id);
    request(id, "publish\nlooks fine");
    const Lines lines = tick();
    ASSERT_EQ(lines.size(), 1u);
    const db::Task after = task(id);
    EXPECT_EQ(after.status, db::TaskStatus::DONE);
    ASSERT_TRUE(after.merge_commit_hash.has_value());
    // The line shows only the first 8 characters of the stored hash, taken with substr(0, 8).
    EXPECT_EQ(lines[0], db::format_task_id(id) + ": published (merge " + after.merge_commit_hash->substr(0, 8) + ")");
    const std::optional<orchestrator::ApproveResult> kept = manager->last_approval(id);
    ASSERT_TRUE(kept.has_value());
    // The approval the manager kept must be the same merge the task row records.
    EXPECT_EQ(kept->merge_commit, *after.merge_commit_hash);
}

TEST_F(RequestTest, AFailedPublishKeepsItsReason) {
    const std::int64_t id = submitted("broken");
    left_by_qa(id);
    // The branch is gone: git refuses the merge.
    const fs::path worktree = repo() / ".zarv" / "worktrees" / db::format_task_id(id);
    // The worktree is removed first, because git will not delete a branch that is still checked
    // out in a worktree.
    git("worktree remove --force " + shq(worktree.string()));
    git("branch -D worker/" + db::format_task_id(id));
    request(id, "publish\nship");
    const Lines lines = tick();
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = db::format_task_id(id) + ": not published \u2014 ";
    // rfind(head, 0) == 0 checks that the line starts with head; whatever follows is git's reason
    // for refusing.
    ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    const db::Task after = task(id);
    EXPECT_EQ(after.request, std::nullopt);
    EXPECT_EQ(after.status, db::TaskStatus::AWAITING_PUBLICATION);
    // The reason shown in the line must match the stored auto_approve_error exactly. This stored
    // error is what makes later ticks skip the card.
    EXPECT_EQ(after.auto_approve_error, lines[0].substr(head.size()));
    // The card now shows why it waits, and later ticks leave it alone.
    EXPECT_EQ(tick(), Lines{});
}

// Cap of 1, with busy forced to RUNNING, so no place is free when the send-back arrives.
TEST_F(RequestTest, SendBackResumesTheWorkerWhenAPlaceIsFree) {
    set_cap(1);
    const std::int64_t id = submitted("send back");
    left_by_qa(id);
    const std::int64_t blank = submitted("blank note");
    left_by_qa(blank);
    // A send-back whose note is only blanks is dropped: its request is cleared and the card stays
    // where it was.
    request(blank, "send_back\n  \n");
    const std::int64_t busy = add_task("busy");
    db::force_task_status(repo(), busy, db::TaskStatus::RUNNING);
    // The blanks around this note are trimmed: "  please fix the tests  " is stored as "please fix
    // the tests". The kept request is what the resume later hands to the worker.
    request(id, "send_back\n  please fix the tests  ");

    // No place: the card is sent back with the note and waits; the blank
    // note is only cleared.
    EXPECT_EQ(tick(), Lines{});
    EXPECT_EQ(task(blank).request, std::nullopt);
    EXPECT_EQ(task(blank).status, db::TaskStatus::AWAITING_PUBLICATION);
    db::Task waiting = task(id);
    EXPECT_EQ(waiting.status, db::TaskStatus::REJECTED);
    EXPECT_EQ(waiting.request, "please fix the tests");
    // A REJECTED card that still holds its request and has no stored error reports "resuming" with
    // no reason.
    EXPECT_EQ(manager->wait_reason(waiting), (host::WaitReason{"resuming", std::nullopt}));
    EXPECT_EQ(tick(), Lines{});

    // A place frees: the worker resumes with the note.
    db::force_task_status(repo(), busy, db::TaskStatus::CANCELLED);
    EXPECT_EQ(tick(), Lines{db::format_task_id(id) + ": sent back to its worker"});
    const db::Task resumed = task(id);
    EXPECT_EQ(resumed.status, db::TaskStatus::RUNNING);
    EXPECT_EQ(resumed.request, std::nullopt);
    // The resume is a new session on the same task, so its attempt number goes from 1 to 2.
    EXPECT_EQ(db::latest_session_for_task(repo(), id)->attempt, 2);
}

// When the resume cannot spawn, the send-back stays in place. The card stays REJECTED and keeps
// its note, and the spawn error is stored as its wait reason.
TEST_F(RequestTest, AFailedResumeKeepsTheSendBack) {
    const std::int64_t id = submitted("resume fails");
    left_by_qa(id);
    request(id, "send_back\nfix it");
    fail_spawns(true);
    const Lines lines = tick();
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = db::format_task_id(id) + ": sent back, but could not start \u2014 ";
    ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    const db::Task after = task(id);
    EXPECT_EQ(after.status, db::TaskStatus::REJECTED);
    EXPECT_EQ(after.request, "fix it");
    EXPECT_EQ(after.auto_approve_error, lines[0].substr(head.size()));
    // A stored error on a REJECTED card outranks its request, so the kind becomes send_back_failed
    // instead of resuming.
    EXPECT_EQ(manager->wait_reason(after)->kind, "send_back_failed");
    // Later ticks leave it for the operator's retry.
    fail_spawns(false);
    // Spawns work again, yet the tick does not retry, because the stored error keeps the card
    // waiting.
    EXPECT_EQ(tick(), Lines{});
    EXPECT_EQ(task(id).status, db::TaskStatus::REJECTED);
}

// Two worker sessions whose feedback starts with CONFLICT_HEAD, plus a stored error, put the card
// in a conflict wait. A send-back from that state must first merge main into the worktree and then
// resume the worker with the conflict note.
TEST_F(RequestTest, ConflictSendBackMergesMainFirst) {
    const std::int64_t id = submitted("conflicted");
    // Two conflict send-backs already: the card waits after them.
    for (int i = 0; i < 2; ++i) {
        db::insert_session(repo(), "worker", id, std::string(40, 'a'),
                           std::string(db::CONFLICT_HEAD) + " (round " + std::to_string(i) + ")");
    }
    db::set_auto_approve_error(repo(), id, "conflict in shared.txt Sent back twice; waiting for you or ZUZ.");
    // Checks the setup really produces a conflict wait before acting on it; otherwise the rest of
    // the test would be exercising a different path.
    ASSERT_TRUE(db::conflict_waits(repo(), task(id)));
    commit_file("elsewhere.txt", "main moved on\n", "main moves");
    request(id, "send_back\nsolve it");

    EXPECT_EQ(tick(), Lines{db::format_task_id(id) + ": sent back to its worker"});
    const fs::path worktree = repo() / ".zarv" / "worktrees" / db::format_task_id(id);
    // elsewhere.txt exists only on main, so finding it in the worktree shows main was merged in
    // before the worker resumed.
    EXPECT_TRUE(fs::exists(worktree / "elsewhere.txt"));  // main merged in
    const std::optional<db::Session> attempt = db::latest_session_for_task(repo(), id);
    ASSERT_TRUE(attempt.has_value());
    // The new attempt's feedback is the conflict note followed by a blank line and ZUZ's note.
    const std::string note = agent_assets::conflict_note({}) + "\n\nZUZ's note: solve it";
    ASSERT_TRUE(attempt->feedback.has_value());
    EXPECT_NE(attempt->feedback->find(note), std::string::npos) << *attempt->feedback;
}

// Requests on PENDING or RUNNING tasks are not acted on. They are cleared without a line.
TEST_F(RequestTest, RequestsOnOtherStatesAreCleared) {
    const std::int64_t pending = add_task("pending");
    const std::int64_t running = add_task("running");
    db::force_task_status(repo(), running, db::TaskStatus::RUNNING);
    for (std::int64_t id : {pending, running}) {
        raw_request(id, "publish\nx");
    }
    EXPECT_EQ(tick(), Lines{});
    for (std::int64_t id : {pending, running}) EXPECT_EQ(task(id).request, std::nullopt);
}

TEST_F(RequestTest, ReviewsStartOrSayWhyNot) {
    // ZUZ runs (with no turn ended yet), so its queue is kept.
    manager->launch(spec_for(zuz_row(), {"zuz"}));
    const db::Session zuz = db::insert_review(repo(), "zuz_review", "review the code");
    const db::Session apm = db::insert_review(repo(), "apm_review", "review the plan");
    // Both review rows start in one tick, in the order they were inserted, each with its own line.
    EXPECT_EQ(tick(), (Lines{"Review for ZUZ started", "Review for APM started"}));
    const std::vector<std::int64_t> made = spawned();
    // Skips the first spawn, which is ZUZ's own launch from the top of the test; the rest must be
    // the two review sessions in order.
    EXPECT_EQ(std::vector<std::int64_t>(made.begin() + 1, made.end()), (std::vector<std::int64_t>{zuz.id, apm.id}));
    EXPECT_EQ(tick(), Lines{});  // running now: not started twice

    // No usable program: the row goes, the caller is told why.
    db::set_session_status_if(repo(), zuz.id, db::SessionStatus::ACTIVE, db::SessionStatus::ABORTED);
    const db::Session refused = db::insert_review(repo(), "zuz_review", "again");
    // With no usable CLI the launch fails. The review row is deleted, the reason is stored for the
    // caller, and ZUZ is queued a not_started notice.
    usable_list.clear();
    const Lines lines = tick();
    ASSERT_FALSE(lines.empty());
    const std::string reason = "The review cannot start: No agent CLI is connected \u2014 open SETTINGS \u203a CONNECTIONS.";
    EXPECT_EQ(lines.back(), "Review for ZUZ failed to start \u2014 " + reason);
    EXPECT_EQ(manager->review_unavailable.at("zuz"), reason);
    EXPECT_EQ(manager->zuz_items, Lines{zuz_notices::not_started(reason)});
    // get_session throwing ZarvDataError shows the refused row is gone.
    EXPECT_THROW(db::get_session(repo(), refused.id), db::ZarvDataError);

    // The next review of that caller that starts clears the reason.
    usable_list = {claude.get()};
    db::insert_review(repo(), "zuz_review", "third");
    const Lines started = tick();
    EXPECT_EQ(started.back(), "Review for ZUZ started");
    // at() still finds the "zuz" key; a successful start resets its value to nullopt rather than
    // removing it.
    EXPECT_EQ(manager->review_unavailable.at("zuz"), std::nullopt);
}

}  // namespace
}  // namespace zarv::testing
