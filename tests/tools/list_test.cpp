// The task list: open tasks with their latest attempt, the ten newest
// finished ones, what pending cards wait for, QA's part, the reasons a card
// waits, and the tasks of one plan node or plan.
#include "tools/tools_fixture.hpp"

#include "json_text.hpp"
#include "text.hpp"

namespace zarv::testing {
namespace {

using db::TaskStatus;
using Json = nlohmann::ordered_json;

class ListTest : public ToolsTest {
protected:
    // A task whose card lists `refs`, inserted directly (the plan tree is not
    // looked up by the listing).
    std::int64_t task_with_refs(const std::vector<std::string>& refs) {
        return db::insert_task(proj(), "Planned", "worker", "b", "low", refs);
    }
    // Collects each row's task_id in reply order, so tests can compare order as well as
    // membership.
    std::vector<std::string> ids(const Json& reply) {
        std::vector<std::string> out;
        for (const auto& row : reply["tasks"]) out.push_back(row["task_id"]);
        return out;
    }
};

TEST_F(ListTest, ARowHoldsItsKeysInOrder) {
    const std::int64_t id = add_task("Never started");
    const Json reply = tools::list_tasks(proj());
    // A pending task never started has 0 attempts, a null session status and retry note, and no
    // worktree. json_text::dump shows the ten keys in this fixed order.
    EXPECT_EQ(json_text::dump(reply["tasks"][0]),
              "{\"task_id\": \"TASK-001\", \"name\": \"Never started\", \"status\": \"pending\", \"assigned_agent\": "
              "\"worker\", \"attempts\": 0, \"session_status\": null, \"retry_note\": null, \"worktree\": false, "
              "\"wait_for_approval\": false, \"updated_at\": \"" +
                  db::get_task(proj(), id).updated_at + "\"}");
    // With nothing finished, older_finished is still present with both counts at zero.
    EXPECT_EQ(json_text::dump(reply["older_finished"]), "{\"done\": 0, \"cancelled\": 0}");

    // summon then stop ends attempt one, and begin_attempt starts attempt two from SUSPENDED with
    // feedback. The row reports 2 attempts, the new active session, the feedback as retry_note and
    // a worktree.
    summon(id);
    orchestrator::stop(proj(), id);
    db::begin_attempt(proj(), id, TaskStatus::SUSPENDED, head(), {.feedback = "try again"});
    const Json row = tools::list_tasks(proj())["tasks"][0];
    EXPECT_EQ(row["attempts"], 2);
    EXPECT_EQ(row["session_status"], "active");
    EXPECT_EQ(row["retry_note"], "try again");
    EXPECT_EQ(row["worktree"], true);
}

TEST_F(ListTest, OnlyTheTenNewestFinishedTasksAreListed) {
    const std::int64_t open = add_task("Open");
    std::vector<std::int64_t> finished;
    // insert_task gives ids 2 to 13 here, since the open task took id 1.
    for (int i = 0; i < 12; ++i) finished.push_back(db::insert_task(proj(), "F", "worker", "b"));
    // The two oldest by change time are tasks 3 and 2 (ids differ from the
    // order of change); tasks 12 and 13 share a time, the higher id newer.
    for (std::size_t i = 0; i < finished.size(); ++i) {
        const std::int64_t id = finished[i];
        const std::string status = id == 4 ? "cancelled" : "done";
        // Seconds follow the loop index i, zero-padded below 10. Task 12 (i = 10) gets :10, so
        // setting task 13 to :10 makes a tie that the higher id wins.
        std::string stamp = "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+00:00";
        // Tasks 2 and 3 are moved a year back, so they are the two oldest, with task 3 older
        // still.
        if (id == 2) stamp = "2025-01-01T00:00:01+00:00";
        if (id == 3) stamp = "2025-01-01T00:00:00+00:00";
        if (id == 13) stamp = "2026-01-01T00:00:10+00:00";
        exec_sql("UPDATE tasks SET status = '" + status + "', updated_at = '" + stamp +
                 "' WHERE id = " + std::to_string(id));
    }
    Json reply = tools::list_tasks(proj());
    std::vector<std::string> expected{db::format_task_id(open)};
    // The open task comes first, then the ten newest finished, ids 4 to 13 in ascending order.
    for (int id = 4; id <= 13; ++id) expected.push_back(db::format_task_id(id));
    EXPECT_EQ(ids(reply), expected);
    // Tasks 2 and 3 fall outside the ten and are both counted as done.
    EXPECT_EQ(json_text::dump(reply["older_finished"]), "{\"done\": 2, \"cancelled\": 0}");

    // A cancelled task among the older ones is counted as such.
    exec_sql("UPDATE tasks SET status = 'cancelled' WHERE id = 3");
    reply = tools::list_tasks(proj());
    EXPECT_EQ(json_text::dump(reply["older_finished"]), "{\"done\": 1, \"cancelled\": 1}");
}

TEST_F(ListTest, WhatAPendingCardWaitsFor) {
    const std::int64_t a = add_task("A");
    const std::int64_t b = add_task("B");
    // The card depends on A, on B and on 99, which does not exist.
    const std::int64_t card = db::insert_task(proj(), "C", "worker", "b", "low", std::nullopt,
                                              std::vector<std::int64_t>{a, b, 99});
    db::force_task_status(proj(), a, TaskStatus::DONE);
    summon(b);
    // Rows are in id order here, so card - 1 indexes the card's row.
    Json row = tools::list_tasks(proj())["tasks"][card - 1];
    EXPECT_EQ(json_text::dump(row["depends_on"]), "[\"TASK-001\", \"TASK-002\", \"TASK-099\"]");
    // waits_for lists only unfinished dependencies with their state: done A is omitted, running B
    // shows as running and the missing 99 shows as cancelled.
    EXPECT_EQ(json_text::dump(row["waits_for"]), "[\"TASK-002 (running)\", \"TASK-099 (cancelled)\"]");

    exec_sql("UPDATE tasks SET depends_on = '[1]' WHERE id = " + std::to_string(card));
    row = tools::list_tasks(proj())["tasks"][card - 1];
    // With only the done dependency left, waits_for is present but empty.
    EXPECT_EQ(json_text::dump(row["waits_for"]), "[]");
    db::force_task_status(proj(), card, TaskStatus::RUNNING);
    row = tools::list_tasks(proj())["tasks"][card - 1];
    EXPECT_TRUE(row.contains("depends_on"));
    // Once the card runs, depends_on stays but waits_for is left out.
    EXPECT_FALSE(row.contains("waits_for"));
}

TEST_F(ListTest, QaPartAndTheReasonsACardWaits) {
    const std::int64_t id = add_task();
    submit(summon(id));
    // A QA run cut short without a verdict is no round.
    const orchestrator::SpawnSpec first = orchestrator::prepare_qa(proj(), id);
    // The QA session exits before finish_qa, so it ends without a verdict.
    orchestrator::mark_exited(proj(), first.session_id);
    orchestrator::finish_qa(proj(), first.session_id);
    EXPECT_FALSE(tools::list_tasks(proj())["tasks"][0].contains("qa"));

    const orchestrator::SpawnSpec second = orchestrator::prepare_qa(proj(), id);
    verdict(second, "operator", "Needs a decision.");
    orchestrator::finish_qa(proj(), second.session_id);
    Json row = tools::list_tasks(proj())["tasks"][0];
    EXPECT_EQ(json_text::dump(row["qa"]),
              "{\"verdict\": \"operator\", \"rounds\": 1, \"left_to_operator\": true, \"findings\": \"Needs a decision.\"}");
    EXPECT_FALSE(row.contains("publish_failed"));

    // A stored reason: publish failed while the conflict rounds are not used
    // up, a conflict wait once they are.
    db::set_auto_approve_error(proj(), id, "merge broke");
    row = tools::list_tasks(proj())["tasks"][0];
    EXPECT_EQ(row["publish_failed"], "merge broke");
    EXPECT_FALSE(row.contains("conflict"));
    // After these two conflict-feedback worker sessions, the same stored error is reported under
    // conflict instead of publish_failed.
    exec_sql("UPDATE sessions SET feedback = '" + std::string(db::CONFLICT_HEAD) + ": x' WHERE role = 'worker'");
    exec_sql("INSERT INTO sessions (role, task_id, attempt, status, started_at, start_commit, feedback) VALUES "
             "('worker', 1, 2, 'closed', '2026-01-01T00:00:00+00:00', 'abc', 'Merge conflict with main: y')");
    row = tools::list_tasks(proj())["tasks"][0];
    EXPECT_EQ(row["conflict"], "merge broke");
    EXPECT_FALSE(row.contains("publish_failed"));
    // Keys after the fixed ten come in their order.
    std::vector<std::string> keys;
    for (auto& [key, value] : row.items()) keys.push_back(key);
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 10, keys.end()), (std::vector<std::string>{"conflict", "qa"}));
}

// A ref matches when it equals the query or begins with the query and a slash. alpha-2 matches
// alpha-2 and alpha-2/login-form but not alpha-20, and any one of a task's refs is enough.
TEST_F(ListTest, PlanReferencesMatchWholePartsHighestIdFirst) {
    const std::int64_t node = task_with_refs({"alpha-2"});
    const std::int64_t plan = task_with_refs({"alpha-2/login-form"});
    task_with_refs({"alpha-20"});
    task_with_refs({"alpha-20/login-form"});
    const std::int64_t other_plan = task_with_refs({"beta", "alpha-2/other"});
    db::force_task_status(proj(), plan, TaskStatus::DONE);

    // The query is trimmed, and a done task still matches. Rows come highest id first, and the
    // reply has no older_finished and, with under 100 rows, no more key.
    Json reply = tools::list_tasks(proj(), "  alpha-2 ");
    EXPECT_EQ(ids(reply), (std::vector<std::string>{db::format_task_id(other_plan), db::format_task_id(plan),
                                                    db::format_task_id(node)}));
    EXPECT_FALSE(reply.contains("older_finished"));
    EXPECT_FALSE(reply.contains("more"));
    // Each row of a plan reply ends with plan_refs, holding all of the task's refs in card order.
    EXPECT_EQ(json_text::dump(reply["tasks"][0]["plan_refs"]), "[\"beta\", \"alpha-2/other\"]");
    std::string last_key;
    for (auto& [key, value] : reply["tasks"][1].items()) last_key = key;
    EXPECT_EQ(last_key, "plan_refs");

    // A node/plan query matches only that plan, and matching is case-sensitive.
    EXPECT_EQ(ids(tools::list_tasks(proj(), "alpha-2/login-form")), (std::vector<std::string>{db::format_task_id(plan)}));
    EXPECT_EQ(ids(tools::list_tasks(proj(), "Alpha-2")), std::vector<std::string>{});
    EXPECT_EQ(ids(tools::list_tasks(proj(), "gamma")), std::vector<std::string>{});

    // Empty, blank, three-part and trailing-slash queries are refused, and the message quotes the
    // trimmed query.
    for (const std::string& bad : {std::string(""), std::string("   "), std::string("a/b/c"), std::string("a/")}) {
        const std::string trimmed = text::strip(bad);
        expect_tool_error([&] { tools::list_tasks(proj(), bad); },
                          "'" + trimmed + "' is not a plan reference: use <node> or <node>/<plan>, e.g. v1-2/login-form.");
    }
}

TEST_F(ListTest, APlanReplyHoldsAtMostAHundredRows) {
    // 150 tasks share the ref. The reply holds the 100 highest ids, 150 down to 51, and more
    // counts the 50 left out.
    for (int i = 0; i < 150; ++i) task_with_refs({"big"});
    Json reply = tools::list_tasks(proj(), "big");
    ASSERT_EQ(reply["tasks"].size(), 100u);
    EXPECT_EQ(reply["tasks"][0]["task_id"], "TASK-150");
    EXPECT_EQ(reply["tasks"][99]["task_id"], "TASK-051");
    EXPECT_EQ(reply["more"], 50);
    // With ids 1 to 50 deleted exactly 100 rows remain, so more is absent: it appears only when
    // rows were cut.
    exec_sql("DELETE FROM tasks WHERE id <= 50");
    reply = tools::list_tasks(proj(), "big");
    EXPECT_EQ(reply["tasks"].size(), 100u);
    EXPECT_FALSE(reply.contains("more"));
}

}  // namespace
}  // namespace zarv::testing
