// ZUZ's notices: the silence rule, waits told once per kind, publications
// batched, APM's and the reviews' ends, and the line's text rules.
#include "host/zuz_notices.hpp"

#include "host/host.hpp"

#include "support/db_fixtures.hpp"

#include <gtest/gtest.h>

namespace zarv::zuz_notices {
namespace {

using Items = std::vector<std::string>;
using Opt = std::optional<std::string>;
using Id = std::optional<std::int64_t>;

// ---- the line's text rules ---------------------------------------------------------------

TEST(NoticeText, PlainFoldsStripsAndCuts) {
    // Runs of blanks, tabs, newlines and U+2028 fold to one space, and trailing dots and blanks
    // are stripped. Up to 200 code points are kept; longer text is cut to 200 and "…" is added.
    // For example, a200 + "." loses its dot first and then fits without a cut.
    const std::string a200(200, 'a');
    const struct {
        Opt in;
        std::string out;
    } cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"  \t\n ", ""},
        {"one\n  two\tthree\u2028four", "one two three four"},
        {"failed. . .  ", "failed"},
        {"ends with dots...", "ends with dots"},
        {"v1.2 failed", "v1.2 failed"},
        {a200, a200},
        {a200 + ".", a200},
        // 250 characters: the first 200, the blank at the cut dropped, "…".
        {std::string(199, 'b') + " " + std::string(50, 'c'), std::string(199, 'b') + "\u2026"},
        {std::string(201, 'd'), std::string(200, 'd') + "\u2026"},
        // Counted in code points, not bytes.
        {[] {
             std::string s;
             for (int i = 0; i < 210; ++i) s += "\u00e9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\u00e9";
             return s + "\u2026";
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("<none>"));
        EXPECT_EQ(plain(c.in), c.out);
    }
}

TEST(NoticeText, LineAndNotStarted) {
    // Items are joined with "; " after "zarv: ", and the line ends with "." and a carriage return.
    EXPECT_EQ(line({"TASK-001 waits \u2014 approve failed: x", "published TASK-002 (merged into main)"}),
              "zarv: TASK-001 waits \xe2\x80\x94 approve failed: x; published TASK-002 (merged into main).\r");
    EXPECT_EQ(line({"one"}), "zarv: one.\r");
    // not_started passes the reason through plain, so the trailing ".\n" is dropped before it is
    // wrapped.
    EXPECT_EQ(not_started("No agent CLI is connected.\n"),
              "your review could not start: No agent CLI is connected; tell the user");
    EXPECT_EQ(TOLD_WAITS[1].text, "{task} waits \u2014 conflict with main after 2 send-backs");
}

TEST(NoticeText, AgentsRunning) {
    // True when any task has a live worker session or a live QA session; an empty array gives
    // false.
    EXPECT_FALSE(agents_running(Json::array()));
    EXPECT_FALSE(agents_running(Json::parse(R"([{"live_session": null, "qa": {"live_session": null}}])")));
    EXPECT_TRUE(agents_running(Json::parse(R"([{"live_session": 4, "qa": {"live_session": null}}])")));
    EXPECT_TRUE(agents_running(Json::parse(R"([{"live_session": null, "qa": {"live_session": 5}}])")));
}

// ---- the builders -----------------------------------------------------------------------------

// A snapshot with only the keys the builders read.
struct Snap {
    // ZUZ defaults to live session 100, so notices are told unless a test clears it.
    Id zuz = 100;
    Id apm;
    Id zuz_review;
    Id apm_review;
    Opt stopped;
    Json tasks = Json::array();

    // Sets wait_reason to null when there is no kind, and adds the reason only if one is given.
    // Returns *this so calls can be chained.
    Snap& task(std::int64_t id, Opt kind = std::nullopt, Opt reason = std::nullopt, Id live = std::nullopt,
               Id qa_live = std::nullopt) {
        Json t = Json::object();
        t["id"] = id;
        t["task_id"] = db::format_task_id(id);
        if (kind) {
            t["wait_reason"] = Json::object();
            t["wait_reason"]["kind"] = *kind;
            if (reason) t["wait_reason"]["reason"] = *reason;
        } else {
            t["wait_reason"] = nullptr;
        }
        t["live_session"] = live ? Json(*live) : Json(nullptr);
        t["qa"] = Json::object();
        t["qa"]["live_session"] = qa_live ? Json(*qa_live) : Json(nullptr);
        tasks.push_back(t);
        return *this;
    }

    // Builds the snapshot's zuz, apm, flow.stopped and tasks keys, writing null for each absent
    // id.
    Json json() const {
        const auto id = [](Id v) { return v ? Json(*v) : Json(nullptr); };
        Json s = Json::object();
        s["zuz"] = {{"live_session", id(zuz)}, {"review", {{"live_session", id(zuz_review)}}}};
        s["apm"] = {{"live_session", id(apm)}, {"review", {{"live_session", id(apm_review)}}}};
        s["flow"] = {{"stopped", stopped ? Json(*stopped) : Json(nullptr)}};
        s["tasks"] = tasks;
        return s;
    }
};

class ZuzNoticesTest : public testing::dbfix::ProjectDbTest {
protected:
    // Publications are read from real task rows, so tasks are inserted for real and finished by
    // forcing their status.
    std::int64_t add_task() { return db::insert_task(proj_, "t", "worker", "body"); }
    void finish(std::int64_t id, db::TaskStatus status) { db::force_task_status(proj_, id, status); }
};

TEST_F(ZuzNoticesTest, WaitsAreToldOncePerKindAfterTheFirstSnapshot) {
    Notices notices(proj_);
    // The first snapshot only records, even with waits.
    EXPECT_EQ(notices.update(Snap().task(1, "qa_needs_you", "fix it").json(), 0), Items{});
    EXPECT_EQ(notices.update(Snap().task(1, "qa_needs_you", "fix it").json(), 1), Items{});

    const struct {
        Opt kind;
        Opt reason;
        Items told;
    } steps[] = {
        {"auto_approve_failed", "merge failed.\n", {"TASK-002 waits \u2014 approve failed: merge failed"}},
        {"auto_approve_failed", "another reason", {}},  // same kind: not again
        {"conflict", "x", {"TASK-002 waits \u2014 conflict with main after 2 send-backs"}},
        {"held", std::nullopt, {}},  // an untold kind ends the wait
        {"conflict", "x", {"TASK-002 waits \u2014 conflict with main after 2 send-backs"}},
        {std::nullopt, std::nullopt, {}},
        {"send_back_failed", "no place", {"TASK-002 waits \u2014 send-back failed: no place"}},
        {"qa_needs_you", std::nullopt, {"TASK-002 waits \u2014 QA needs you: "}},
        {"resuming", std::nullopt, {}},
        {"not_auto_approved", std::nullopt, {}},
    };
    // Each step uses the next second, from 2 upward.
    double now = 2;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.kind.value_or("<none>"));
        // Task 1 keeps its wait throughout and is never told again.
        EXPECT_EQ(notices.update(Snap().task(1, "qa_needs_you", "fix it").task(2, step.kind, step.reason).json(), now++),
                  step.told);
    }
}

TEST_F(ZuzNoticesTest, NothingFoundWhileSilentIsToldLater) {
    for (const char* cause : {"zuz not live", "switch off"}) {
        SCOPED_TRACE(cause);
        const bool zuz_off = std::string(cause) == "zuz not live";
        Notices notices(proj_);
        notices.update(Snap().json(), 0);
        Snap silent;
        if (zuz_off) silent.zuz = std::nullopt;
        silent.task(1, "auto_approve_failed", "r");
        silent.stopped = "TASK-003 could not start: x";
        // The third argument is the switch. Either ZUZ being absent or the switch being off
        // silences the update.
        EXPECT_EQ(notices.update(silent.json(), 1, zuz_off), Items{});
        // ZUZ starts, or the switch goes on: the old news stays untold.
        Snap later;
        later.task(1, "auto_approve_failed", "r");
        later.stopped = "TASK-003 could not start: x";
        // The wait and the flow stop found while silent count as known, so they are never told
        // afterwards.
        EXPECT_EQ(notices.update(later.json(), 2, true), Items{});
        EXPECT_EQ(notices.update(later.json(), 3, true), Items{});
    }
}

TEST_F(ZuzNoticesTest, PublicationsAreBatched) {
    const std::int64_t a = add_task(), b = add_task(), c = add_task(), d = add_task(), e = add_task();
    const std::string A = db::format_task_id(a), B = db::format_task_id(b), C = db::format_task_id(c),
                      D = db::format_task_id(d);
    Notices notices(proj_);
    notices.update(Snap().task(a).task(b).task(c, {}, {}, 50).task(d).task(e).json(), 0);
    finish(a, db::TaskStatus::DONE);
    finish(b, db::TaskStatus::DONE);
    // A worker still runs on another open task: the two wait.
    EXPECT_EQ(notices.update(Snap().task(c, {}, {}, 50).task(d).task(e).json(), 10), Items{});
    EXPECT_EQ(notices.update(Snap().task(c, {}, {}, 50).task(d).task(e).json(), 20), Items{});
    // The worker's session is no longer live: told, in the order found.
    EXPECT_EQ(notices.update(Snap().task(c).task(d).task(e).json(), 30),
              Items{"published " + A + ", " + B + " (merged into main)"});

    // A third publication, or 300 s since the first, or another item.
    finish(c, db::TaskStatus::DONE);
    // c is found at 100 while d's worker runs. It is told at 100 + 300 = 400, not at 399.9.
    EXPECT_EQ(notices.update(Snap().task(d, {}, {}, 51).task(e).json(), 100), Items{});
    EXPECT_EQ(notices.update(Snap().task(d, {}, {}, 51).task(e).json(), 399.9), Items{});
    EXPECT_EQ(notices.update(Snap().task(d, {}, {}, 51).task(e).json(), 400),
              Items{"published " + C + " (merged into main)"});
    finish(d, db::TaskStatus::DONE);
    EXPECT_EQ(notices.update(Snap().task(e, {}, {}, 52).json(), 401), Items{});
    Snap with_item;
    with_item.task(e, "auto_approve_failed", "r", 52);
    // A new item for task e flushes the held publication of d, which comes after the wait item.
    EXPECT_EQ(notices.update(with_item.json(), 402),
              (Items{db::format_task_id(e) + " waits \u2014 approve failed: r", "published " + D + " (merged into main)"}));
}

TEST_F(ZuzNoticesTest, ThreePublicationsAreToldAtOnce) {
    const std::int64_t a = add_task(), b = add_task(), c = add_task(), d = add_task();
    Notices notices(proj_);
    notices.update(Snap().task(a).task(b).task(c).task(d, {}, {}, 9).json(), 0);
    for (std::int64_t id : {a, b, c}) finish(id, db::TaskStatus::DONE);
    // Three publications are told as one item even while d's worker still runs.
    EXPECT_EQ(notices.update(Snap().task(d, {}, {}, 9).json(), 1).size(), 1u);
}

TEST_F(ZuzNoticesTest, CollectedPublicationsAreDroppedWhenSilenced) {
    const std::int64_t a = add_task(), b = add_task(), c = add_task();
    Notices notices(proj_);
    notices.update(Snap().task(a).task(b).task(c, {}, {}, 9).json(), 0);
    finish(a, db::TaskStatus::DONE);
    EXPECT_EQ(notices.update(Snap().task(b).task(c, {}, {}, 9).json(), 1), Items{});
    Snap no_zuz;
    no_zuz.zuz = std::nullopt;
    no_zuz.task(b).task(c, {}, {}, 9);
    // With ZUZ gone, the publication collected for a is dropped instead of kept.
    EXPECT_EQ(notices.update(no_zuz.json(), 2), Items{});
    // Cancelled and deleted tasks add nothing; the dropped one never comes.
    finish(b, db::TaskStatus::CANCELLED);
    EXPECT_EQ(notices.update(Snap().task(c).json(), 3), Items{});
    db::delete_task(proj_, c);
    EXPECT_EQ(notices.update(Snap().json(), 4), Items{});
}

TEST_F(ZuzNoticesTest, ApmFinishedOnlyThroughItsTool) {
    Notices notices(proj_);
    const db::Session stopped = db::insert_session(proj_, "apm");
    Snap live;
    live.apm = stopped.id;
    notices.update(live.json(), 0);
    ASSERT_TRUE(db::set_session_status_if(proj_, stopped.id, db::SessionStatus::ACTIVE, db::SessionStatus::ABORTED));
    // An APM session aborted rather than completed gives no notice.
    EXPECT_EQ(notices.update(Snap().json(), 1), Items{});

    const db::Session finished = db::insert_session(proj_, "apm");
    live.apm = finished.id;
    EXPECT_EQ(notices.update(live.json(), 2), Items{});
    db::complete_session(proj_, finished.id, "planned", std::string("report"));
    // A new APM session in its place counts as the old one's end.
    const db::Session next = db::insert_session(proj_, "apm");
    Snap replaced;
    replaced.apm = next.id;
    replaced.stopped = "TASK-009 could not start: boom.";
    // A completed session replaced by a new APM session counts as finished. The flow stop is told
    // in the same update, after it.
    EXPECT_EQ(notices.update(replaced.json(), 3),
              (Items{std::string(APM_FINISHED), "AUTO-FLOW stopped: TASK-009 could not start: boom"}));

    // A remembered APM row that is gone counts as no session, and later
    // updates go on working.
    db::delete_session(proj_, next.id);
    // Deleting the remembered row raises nothing; the snapshot just has no APM session.
    EXPECT_EQ(notices.update(Snap().json(), 4), Items{});
    Snap stops;
    stops.stopped = "x";
    EXPECT_EQ(notices.update(stops.json(), 5), Items{"AUTO-FLOW stopped: x"});
}

TEST_F(ZuzNoticesTest, FlowStopIsToldOncePerReason) {
    Notices notices(proj_);
    notices.update(Snap().json(), 0);
    Snap stopped;
    stopped.stopped = "TASK-001 could not start: no worktree";
    EXPECT_EQ(notices.update(stopped.json(), 1), Items{"AUTO-FLOW stopped: TASK-001 could not start: no worktree"});
    EXPECT_EQ(notices.update(stopped.json(), 2), Items{});
    // A null stop clears the known reason, so the same reason is told again later.
    EXPECT_EQ(notices.update(Snap().json(), 3), Items{});  // the operator switched it
    EXPECT_EQ(notices.update(stopped.json(), 4).size(), 1u);
}

TEST_F(ZuzNoticesTest, ReviewEnds) {
    using Due = std::vector<std::pair<std::string, Items>>;
    Reviews reviews(proj_);
    const db::Session zr = db::insert_review(proj_, "zuz_review", "go");
    const db::Session ar = db::insert_review(proj_, "apm_review", "go");
    Snap live;
    live.apm = 7;
    live.zuz_review = zr.id;
    live.apm_review = ar.id;
    // Returns pairs of caller and items. Nothing is due while both reviews are live.
    EXPECT_EQ(reviews.update(live.json()), Due{});
    EXPECT_EQ(reviews.update(live.json()), Due{});
    db::complete_session(proj_, zr.id, "reviewed", std::string("docs/reports/REPORT-001.md"));
    db::complete_session(proj_, ar.id, "reviewed", std::string("docs/reports/REPORT-002.md"));
    Snap ended;
    ended.apm = 7;
    // Each caller is told its own report path. ZUZ's text says "review" and APM's says "plan
    // review".
    EXPECT_EQ(reviews.update(ended.json()),
              (Due{{"zuz", {"your review finished; read its report (docs/reports/REPORT-001.md) and triage it"}},
                   {"apm", {"your plan review finished; read its report (docs/reports/REPORT-002.md) and triage it"}}}));

    // Stopped without a report; and one that ends while its caller is not
    // running is never told, then or later.
    const db::Session stopped = db::insert_review(proj_, "zuz_review", "go");
    const db::Session unheard = db::insert_review(proj_, "apm_review", "go");
    Snap again;
    again.apm = 7;
    again.zuz_review = stopped.id;
    again.apm_review = unheard.id;
    reviews.update(again.json());
    Snap apm_gone;
    apm_gone.zuz_review = std::nullopt;
    // ZUZ's review ended without a report. APM is absent here, so its review ends unheard and
    // gives no pair.
    EXPECT_EQ(reviews.update(apm_gone.json()), (Due{{"zuz", {std::string(REVIEW_NO_REPORT)}}}));
    Snap back;
    back.apm = 8;
    // APM coming back as session 8 does not bring up the unheard end.
    EXPECT_EQ(reviews.update(back.json()), Due{});

    // The switch off: the end is never told.
    db::set_session_status_if(proj_, stopped.id, db::SessionStatus::ACTIVE, db::SessionStatus::ABORTED);
    const db::Session quiet = db::insert_review(proj_, "zuz_review", "go");
    Snap quiet_live;
    quiet_live.zuz_review = quiet.id;
    // The second argument is the switch. A review that ends while the switch is off is not told,
    // even once it is back on.
    reviews.update(quiet_live.json(), false);
    EXPECT_EQ(reviews.update(Snap().json(), false), Due{});
    EXPECT_EQ(reviews.update(Snap().json(), true), Due{});
}

TEST_F(ZuzNoticesTest, TheHostObservesThroughTheseBuildersByDefault) {
    // After an empty registration, observe sends snapshots through Notices and Reviews as tested
    // above.
    host::detail::register_notice_builders({});
    host::SessionManager manager(proj_);
    const db::Session review = db::insert_review(proj_, "apm_review", "go");
    Snap first;
    first.apm = 5;
    first.apm_review = review.id;
    first.task(1, "auto_approve_failed", "r");
    manager.observe(first.json());
    // The first observe only records, so task 1's wait is not queued.
    EXPECT_TRUE(manager.zuz_items.empty());
    db::set_session_status_if(proj_, review.id, db::SessionStatus::ACTIVE, db::SessionStatus::ABORTED);
    Snap second;
    second.apm = 5;
    second.task(1, "auto_approve_failed", "r").task(2, "send_back_failed", "no place");
    manager.observe(second.json());
    EXPECT_EQ(manager.zuz_items, Items{"TASK-002 waits \u2014 send-back failed: no place"});
    // The aborted APM review has no report, so APM is queued REVIEW_NO_REPORT, and ZUZ gets only
    // the new wait of task 2.
    EXPECT_EQ(manager.apm_items, Items{std::string(REVIEW_NO_REPORT)});
}

}  // namespace
}  // namespace zarv::zuz_notices
