// Reviews: the waiting row of a request, one per caller, the switch in the
// settings, and the reviewer's report with its row completed.
#include "tools/tools_fixture.hpp"

#include "adapters/agent_assets.hpp"

#include <atomic>

namespace zarv::testing {
namespace {

using db::SessionStatus;

// Tests for request_review and finish_review, which share the session table: a request leaves a
// waiting session row, and the reviewer's report completes that row.
class ReviewsTest : public ToolsTest {
protected:
    // Keeps only the two review roles, in the order active_sessions returns them; the tests index
    // the rows by the order in which the requests were made.
    std::vector<db::Session> reviews() {
        std::vector<db::Session> out;
        for (const db::Session& row : db::active_sessions(proj()))
            if (row.role == "zuz_review" || row.role == "apm_review") out.push_back(row);
        return out;
    }
};

TEST_F(ReviewsTest, ARequestLeavesOneWaitingRowPerCaller) {
    // Surrounding spaces and newlines are trimmed from the subject, as the stored prompt below
    // shows.
    EXPECT_EQ(tools::request_review(proj(), "  the auth change \n", zuz()),
              "Review started; it runs beside you and takes minutes. Then go on.");
    // 8,000 characters is exactly the cap, since 8,001 is refused below; APM's reply also tells it
    // to wait for the user before complete_apm_run.
    EXPECT_EQ(tools::request_review(proj(), std::string(8000, 's'), apm()),
              "Review started; it runs beside you and takes minutes. Then wait for the user's word before "
              "complete_apm_run.");
    const std::vector<db::Session> rows = reviews();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].role, "zuz_review");
    // The waiting row holds the start prompt built from the caller and the trimmed subject, and no
    // cli yet.
    EXPECT_EQ(rows[0].feedback, agent_assets::review_start("zuz", "the auth change"));
    EXPECT_EQ(rows[0].cli, std::nullopt);

    const std::string before = snapshot();
    // Callers other than ZUZ and APM are refused, including APM with a task id and a reviewer; the
    // last case is refused only because ZUZ's row from above is still active.
    const std::vector<std::tuple<std::string, Env, std::string>> cases = {
        {"s", qa(1), "request_review is for ZUZ and APM only."},
        {"s", Env{{"ZARV_ROLE", "apm"}, {"ZARV_TASK_ID", "2"}}, "request_review is for ZUZ and APM only."},
        {"s", Env{{"ZARV_ROLE", "zuz_review"}}, "request_review is for ZUZ and APM only."},
        {" \n", zuz(), "'subject' is empty: name what to review (paths, the commit range), the decisions and what to "
                       "read. No review was started."},
        {std::string(8001, 's'), zuz(), "A subject holds at most 8,000 characters; this one has 8,001. Name the files "
                                        "instead of copying them."},
        {"s", zuz(), "Your review is still running (REVIEW on your card); wait until it ends, then call again."},
    };
    for (const auto& [subject, env, message] : cases)
        expect_tool_error([&, &subject = subject, &env = env] { tools::request_review(proj(), subject, env); }, message);
    EXPECT_EQ(snapshot(), before);

    // Stopping the active row lets the same caller request a review again.
    orchestrator::stop_review(proj(), rows[0].id);
    EXPECT_EQ(tools::request_review(proj(), "next", zuz()),
              "Review started; it runs beside you and takes minutes. Then go on.");
}

// With review switched off even an empty subject gets the "off" reply and nothing is written, so
// the switch is read before the subject is checked.
TEST_F(ReviewsTest, TheSwitchIsReadBeforeTheSubject) {
    write_file(proj() / ".zarv/agents.json", "{\"review\": {\"on\": false}}\n");
    const std::string before = snapshot();
    EXPECT_EQ(tools::request_review(proj(), "", zuz()), "Review is off in SETTINGS; go on without it.");
    EXPECT_EQ(snapshot(), before);
    // A broken entry or file reads as on.
    write_file(proj() / ".zarv/agents.json", "{\"review\": {\"on\": \"no\"}}\n");
    expect_tool_error([&] { tools::request_review(proj(), "", zuz()); },
                      "'subject' is empty: name what to review (paths, the commit range), the decisions and what to "
                      "read. No review was started.");
    // An unparseable settings file also reads as on.
    write_file(proj() / ".zarv/agents.json", "{not json");
    EXPECT_EQ(tools::request_review(proj(), "s", zuz()),
              "Review started; it runs beside you and takes minutes. Then go on.");
}

// Two threads ask at once; exactly one row may be created and the other caller refused, repeated
// over five rounds to try different interleavings.
TEST_F(ReviewsTest, TwoConcurrentRequestsLeaveExactlyOneRow) {
    for (int round = 0; round < 5; ++round) {
        // Atomic counters, since both threads update them.
        std::atomic<int> started{0}, refused{0};
        auto ask = [&] {
            try {
                tools::request_review(proj(), "subject", zuz());
                ++started;
            } catch (const tools::ToolError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Your review is still running (REVIEW on your card); wait until it ends, then call again.");
                ++refused;
            }
        };
        std::thread a(ask), b(ask);
        a.join();
        b.join();
        EXPECT_EQ(started.load(), 1);
        EXPECT_EQ(refused.load(), 1);
        const std::vector<db::Session> rows = reviews();
        ASSERT_EQ(rows.size(), 1u);
        // Stopping the row ends the round so the next one starts with no active review.
        orchestrator::stop_review(proj(), rows[0].id);
    }
}

TEST_F(ReviewsTest, TheReviewersReportCompletesItsRow) {
    tools::request_review(proj(), "the plan", apm());
    tools::request_review(proj(), "the change", zuz());
    // APM asked first, so its row comes first in reviews().
    const std::int64_t apm_review = reviews()[0].id;
    const std::int64_t zuz_review = reviews()[1].id;

    const std::string before = snapshot();
    // No session id and a non-numeric one like "12a" get the same refusal; a real session of
    // another review is refused by id.
    const std::vector<std::tuple<std::string, std::string, Env, std::string>> cases = {
        {"t", "f", apm(), "finish_review is for the reviewer only."},
        {"t", "f", Env{{"ZARV_ROLE", "zuz_review"}}, "ZARV_SESSION_ID is not set: this session was not launched by the zarv host."},
        {"t", "f", Env{{"ZARV_ROLE", "zuz_review"}, {"ZARV_SESSION_ID", "12a"}},
         "ZARV_SESSION_ID is not set: this session was not launched by the zarv host."},
        {"t", "f", reviewer("zuz_review", 999), "No such session: 999"},
        {"t", "f", reviewer("zuz_review", apm_review),
         "Session " + std::to_string(apm_review) + " is not this review; nothing written."},
        {" \n\t", "f", reviewer("zuz_review", zuz_review), "A review needs a title and findings; nothing was written."},
        {"t", "\n \n", reviewer("zuz_review", zuz_review), "A review needs a title and findings; nothing was written."},
    };
    for (const auto& [title, findings, env, message] : cases)
        expect_tool_error([&, &title = title, &findings = findings, &env = env] {
            tools::finish_review(proj(), title, findings, env);
        }, message);
    EXPECT_EQ(snapshot(), before);

    Env padded = reviewer("zuz_review", zuz_review);
    // Spaces around the session id are accepted.
    padded["ZARV_SESSION_ID"] = " " + padded["ZARV_SESSION_ID"] + " ";
    // A newline in the title becomes a space in the heading and a dash in the slug, which gets a
    // "review-" prefix; leading blank lines and trailing whitespace of the findings are dropped,
    // indentation kept.
    EXPECT_EQ(tools::finish_review(proj(), "auth\nplan", "\n  - one finding\n\n", padded),
              "Report docs/REPORTS/REPORT-001-review-auth-plan.md written. Stop here \u2014 take no further action.");
    const std::string content = read_file(proj() / "docs/REPORTS/REPORT-001-review-auth-plan.md");
    EXPECT_TRUE(content.starts_with("# Review: auth plan\nauthor: Reviewer for ZUZ \u00B7 date: ")) << content;
    EXPECT_TRUE(content.ends_with("\n\n  - one finding\n")) << content;
    // The row is completed with a fixed changes_applied text and the report's path as its notes.
    const db::Session row = db::get_session(proj(), zuz_review);
    EXPECT_EQ(row.status, SessionStatus::COMPLETED);
    EXPECT_EQ(row.changes_applied, "Review written.");
    EXPECT_EQ(row.notes, "docs/REPORTS/REPORT-001-review-auth-plan.md");
    // A second finish on a completed row is a plain reply, not a tool error.
    EXPECT_EQ(tools::finish_review(proj(), "t", "f", reviewer("zuz_review", zuz_review)),
              "This review was stopped or already finished; nothing written. Stop here.");

    // A title with "review" in any case keeps its words; a stopped review
    // writes nothing.
    EXPECT_EQ(tools::finish_review(proj(), "A plan PreView", "ok", reviewer("apm_review", apm_review)),
              "Report docs/REPORTS/REPORT-002-a-plan-preview.md written. Stop here \u2014 take no further action.");
    tools::request_review(proj(), "again", apm());
    const std::int64_t stopped = reviews()[0].id;
    orchestrator::stop_review(proj(), stopped);
    const std::string after = snapshot();
    // A stopped review's finish writes no report and leaves the snapshot unchanged.
    EXPECT_EQ(tools::finish_review(proj(), "t", "f", reviewer("apm_review", stopped)),
              "This review was stopped or already finished; nothing written. Stop here.");
    EXPECT_EQ(snapshot(), after);
}

TEST_F(ReviewsTest, AReviewReportGoesToTheRootEvenWhenTheWorkIsInAWorktree) {
    const std::int64_t id = add_task();
    summon(id);
    tools::request_review(proj(), "the change in " + worktree(id).string(), zuz());
    const std::int64_t review = reviews()[0].id;
    Env env = reviewer("zuz_review", review);
    // An empty task id is not taken as a worker, so the report goes into the project root rather
    // than the task's worktree.
    env["ZARV_TASK_ID"] = "";  // set but empty: not a worker
    const std::string reply = tools::finish_review(proj(), "Change", "Fine.", env);
    EXPECT_TRUE(fs::exists(proj() / "docs/REPORTS/REPORT-001-review-change.md")) << reply;
    EXPECT_FALSE(fs::exists(worktree(id) / "docs/REPORTS"));
}

}  // namespace
}  // namespace zarv::testing
