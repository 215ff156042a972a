// The state snapshot: its golden text for a small project, the program,
// brief-title and self-test rules, and the host core's view.
#include "host/state.hpp"

#include "adapters/registry.hpp"
#include "host/zuz_notices.hpp"
#include "json_text.hpp"

#include "support/db_fixtures.hpp"

#include <gtest/gtest.h>

namespace zarv::state {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

class StateTest : public testing::dbfix::ProjectDbTest {
protected:
    // Writes the project's agents settings file. Each call replaces the previous content, so
    // ProgramRules can swap zuz-only settings for settings that add an apm row.
    void settings(const std::string& json) { testing::write_file(proj_ / ".zarv" / "agents.json", json); }
    void stored_choice(const std::string& zuz_cli) {
        // Stores one program under both the zuz and workers entries. With no settings file,
        // ProgramRules expects this value for zuz and for apm.
        adapters::remember_choice({{"zuz", {{"cli", zuz_cli}}}, {"workers", {{"cli", zuz_cli}}}});
    }
    // Inserts a worker session row for `task`. Leaving cli empty gives a row with no program, like
    // the older worker row of the golden "Left by QA" card.
    db::Session worker(std::int64_t task, Opt cli = std::nullopt, Opt model = std::nullopt) {
        return db::insert_session(proj_, "worker", task, std::string("c0"), std::nullopt, std::nullopt,
                                  {.cli = cli, .model = model});
    }
    // The QA row's own task is left empty and the task goes in qa_task; the golden snapshot counts
    // a card's QA rounds and finds its live QA session from rows like these.
    db::Session qa(std::int64_t task) {
        return db::insert_session(proj_, "qa", std::nullopt, std::string("c0"), std::nullopt, std::nullopt,
                                  {.qa_task = task});
    }
    // A view with nothing live, nothing remembered and no wait reasons.
    HostView view() {
        // Every field not set here keeps HostView's default, so each test fills in only the live
        // set, last ids, reasons and selftest versions it needs.
        HostView v;
        v.root = proj_;
        // Answers from `last`, under the keys the tests use ("zuz_review", "qa:<task id>"). A key
        // never stored answers nullopt, which the snapshot writes as a null last_session.
        v.last_session = [this](const std::string& key) -> std::optional<std::int64_t> {
            auto found = last.find(key);
            if (found == last.end()) return std::nullopt;
            return found->second;
        };
        // Both review entries are present with no reason, so each review's "unavailable" is null
        // unless a test overwrites that entry.
        v.review_unavailable = {{"zuz", std::nullopt}, {"apm", std::nullopt}};
        // The cap is read through a callable; its 3 is the "cap" the flow member shows in the
        // empty and golden snapshots.
        v.worker_cap = [] { return std::int64_t{3}; };
        return v;
    }
    // Last-session ids by key. Tests fill it before building, and the lambda in view() reads it at
    // build time.
    std::map<std::string, std::int64_t> last;
};

// The checks run in order of rising precedence. No settings and no stored choice give nullopt. A
// stored choice answers for both roles. Settings override it. APM falls back to ZUZ's settings row
// until it has its own. A session row that still exists overrides everything.
TEST_F(StateTest, ProgramRules) {
    // The row's program differs from every settings value used below, so an answer of "claude" can
    // only come from this row.
    const db::Session zuz_row = db::insert_session(proj_, "zuz", std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt, {.cli = std::string("claude")});
    // Nothing saved, nothing stored.
    EXPECT_EQ(detail::zuz_cli(proj_, std::nullopt), std::nullopt);
    EXPECT_EQ(detail::apm_cli(proj_, std::nullopt), std::nullopt);
    // The stored choice of the last project.
    stored_choice("codex");
    // The stored choice fills both the zuz and workers entries, and apm answers the same value.
    EXPECT_EQ(detail::zuz_cli(proj_, std::nullopt), "codex");
    EXPECT_EQ(detail::apm_cli(proj_, std::nullopt), "codex");
    // The saved settings: APM without a row of its own takes ZUZ's.
    settings(R"({"zuz": {"cli": "agy"}})");
    // With settings present, "agy" wins over the stored "codex".
    EXPECT_EQ(detail::zuz_cli(proj_, std::nullopt), "agy");
    EXPECT_EQ(detail::apm_cli(proj_, std::nullopt), "agy");
    settings(R"({"zuz": {"cli": "agy"}, "apm": {"cli": "claude"}})");
    // APM's own settings row now replaces the value it had taken from ZUZ's.
    EXPECT_EQ(detail::apm_cli(proj_, std::nullopt), "claude");
    // A role that ran in this host run shows its row's program.
    EXPECT_EQ(detail::zuz_cli(proj_, zuz_row.id), "claude");
    // apm_cli gets ZUZ's row id here and still answers that row's program, so the id picks the row
    // whatever its role.
    EXPECT_EQ(detail::apm_cli(proj_, zuz_row.id), "claude");
    // A remembered row that is gone counts as no session.
    EXPECT_EQ(detail::zuz_cli(proj_, 999), "agy");
}

// A brief's title is its first non-blank line, trimmed, at most 120 characters; a missing, empty
// or all-whitespace brief has none. The cases show that vertical tab, form feed, U+0085, U+2028
// and U+2029 count as whitespace or line breaks, while a tab inside the line is kept.
TEST_F(StateTest, BriefTitle) {
    // 300 characters on one line, well past the 120-character cut; the expected title is the first
    // 120.
    const std::string long_line(300, 'x');
    const struct {
        Opt brief;
        Opt title;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \n\t\r\n\u2028  ", std::nullopt},
        {"\n\n   Plan the\tparser  \nsecond", "Plan the\tparser"},
        {"\x0b\x0c\u0085" "first\u2029second", "first"},
        {"\r\n" + long_line, std::string(120, 'x')},
        {std::string(130, 'a') + "\u00e9", std::string(120, 'a')},
        {std::string(119, 'a') + "\u00e9\u00e9", std::string(119, 'a') + "\u00e9"},
    };
    // The last two cases count characters, not bytes. 130 'a' plus an accented letter gives 120
    // 'a'. 119 'a' plus two accented letters gives 119 'a' plus one accented letter, so a
    // multi-byte character is never split.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brief.value_or("<none>"));
        EXPECT_EQ(detail::brief_title(c.brief), c.title);
    }
}

// selftest makes at most one item per adapter. It uses the version under test, the verified
// version, and three reads: the adapter's state entry, a status row, and the banner text.
TEST_F(StateTest, SelftestItems) {
    // The adapter's cli name and label are copied into every item the test expects.
    const adapters::Adapter& claude = adapters::get("claude");
    nlohmann::json entry = nlohmann::json::object();
    // A default-constructed json is null; the cases assign it before the first read that matters.
    nlohmann::json status;  // what the status read answers
    std::vector<std::string> banners;
    SelftestReads reads;
    // The reads capture by reference, so assigning `entry` or `status` between calls changes what
    // the next item sees without rebuilding `reads`.
    reads.state = [&](const std::string&) { return entry; };
    reads.status = [&](const std::string&, const std::string&) { return status; };
    // Records the exact object shown to the banner, as text, and answers label, version and the
    // shown status, with "?" when it has no status.
    reads.banner = [&](const std::string& label, const nlohmann::json& shown, const std::string& version) {
        banners.push_back(shown.dump());
        return label + " " + version + " " + shown.value("status", std::string("?"));
    };
    // Gives the item's JSON text, or "none" when selftest makes no item.
    const auto item = [&](Opt version, Opt verified) -> std::string {
        std::optional<Json> made = detail::selftest(claude, version, verified, reads);
        return made ? json_text::dump(*made) : "none";
    };

    // Under test, the entry about an older version: starting, no log.
    entry = {{"version", "1.0"}, {"status", "passed"}, {"log", "/old.log"}};
    // The entry's version 1.0 differs from 2.0 under test, so the item says "starting" with a null
    // log. The banner text still ends in "passed", so the banner was shown the old entry.
    EXPECT_EQ(item("2.0", std::nullopt),
              R"({"cli": "claude", "label": "Claude Code", "version": "2.0", "status": "starting", )"
              R"("banner": "Claude Code 2.0 passed", "log": null})");
    // Under test, the entry about that version.
    entry = {{"version", "2.0"}, {"status", "running"}, {"log", "/run.log"}};
    // Now the entry matches the version under test, and the item takes its status and log from the
    // entry.
    EXPECT_EQ(item("2.0", std::nullopt),
              R"({"cli": "claude", "label": "Claude Code", "version": "2.0", "status": "running", )"
              R"("banner": "Claude Code 2.0 running", "log": "/run.log"})");
    // Nothing under test and nothing verified: no item; no status: none.
    EXPECT_EQ(item(std::nullopt, std::nullopt), "none");
    // A null status read with a verified version gives no item, just as having neither version
    // does.
    status = nullptr;
    EXPECT_EQ(item(std::nullopt, "2.0"), "none");
    // Verified, a manual test queued: the banner sees the row's status over
    // a copy of the entry about that version.
    status = {{"status", "queued"}, {"version", "2.0"}, {"log", nullptr}};
    banners.clear();
    // With only a verified version, the item's status and log come from the status row.
    EXPECT_EQ(item(std::nullopt, "2.0"),
              R"({"cli": "claude", "label": "Claude Code", "version": "2.0", "status": "queued", )"
              R"("banner": "Claude Code 2.0 queued", "log": null})");
    // The banner saw the entry, whose version matches, with its log kept and its status replaced
    // by the row's "queued".
    EXPECT_EQ(nlohmann::json::parse(banners.at(0)),
              (nlohmann::json{{"version", "2.0"}, {"status", "queued"}, {"log", "/run.log"}}));
    // An entry about another version is not shown to the banner.
    banners.clear();
    // The status read ignores its arguments and still answers version 2.0. The banner is shown
    // version 3.0 from the verified argument, with the row's status and no log, because the 2.0
    // entry no longer matches.
    item(std::nullopt, "3.0");
    EXPECT_EQ(nlohmann::json::parse(banners.at(0)), (nlohmann::json{{"version", "3.0"}, {"status", "queued"}}));
}

// A new SessionManager on a project with no rows gives empty task and selftest lists, zero counts
// and the view's defaults.
TEST_F(StateTest, EmptyProjectThroughTheHostCore) {
    host::SessionManager manager(proj_);
    const Json first = snapshot(manager);
    EXPECT_EQ(json_text::dump(first["tasks"]), "[]");
    EXPECT_EQ(json_text::dump(first["selftest"]), "[]");
    EXPECT_EQ(json_text::dump(first["completed"]), R"({"count": 0, "last": null, "merged": 0})");
    EXPECT_EQ(json_text::dump(first["flow"]), R"({"on": false, "cap": 3, "stopped": null})");
    // string_literal escapes the root path the way the dump does, so the comparison holds for any
    // path.
    EXPECT_EQ(json_text::dump(first["host"]),
              R"({"project": "proj", "root": )" + json_text::string_literal(proj_.string()) +
                  R"(, "version": "0.8.6", "protocol": 1, "started_at": null})");
    // Two builds with nothing changed in between serialise alike, and the
    // text written straight from the rows is the tree's.
    EXPECT_EQ(json_text::dump(first), json_text::dump(snapshot(manager)));
    // snapshot_text writes the text straight from the rows, without building the tree, yet must
    // match the tree's dump character for character.
    EXPECT_EQ(snapshot_text(manager), json_text::dump(first));
}

}  // namespace
}  // namespace zarv::state

namespace zarv::state {
namespace {

// A small project: tasks in several states, a live worker, QA rounds, a
// review with its report, finished tasks, and ZUZ running.
class GoldenTest : public StateTest {
protected:
    // The insert order fixes the task ids 1 to 7 and the session ids 1 to 6 (zuz, live worker, old
    // worker, first QA, cut QA, review). The golden text's TASK-00n names and session numbers
    // depend on that order.
    void SetUp() override {
        StateTest::SetUp();
        ready = db::insert_task(proj_, "Ready card", "worker", "b", std::string("low"),
                                std::vector<std::string>{"docs/PLAN.md#one"});
        // Waits on a pending card, on id 99 with no row, and on the done card. The golden text
        // lists the first two under waits_for, the missing one with status "cancelled", and omits
        // the done one.
        waiting = db::insert_task(proj_, "Waiting card", "worker", "b", std::nullopt, std::nullopt,
                                  std::vector<std::int64_t>{ready, 99, finished_id()});
        running = db::insert_task(proj_, "Running card", "worker", "b");
        left = db::insert_task(proj_, "Left by QA", "worker", "b", std::string("high"));
        resuming = db::insert_task(proj_, "Sent back", "worker", "b", std::nullopt, std::nullopt,
                                   std::vector<std::int64_t>{ready});
        done = db::insert_task(proj_, "Published", "worker", "b");
        cancelled = db::insert_task(proj_, "Dropped", "worker", "b");

        // This row's "codex" is what the golden zuz "cli" shows.
        zuz = db::insert_session(proj_, "zuz", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 {.cli = std::string("codex")})
                  .id;
        // The status is forced before the worker row is inserted; the golden card shows attempt 1
        // with this row as both live and last session.
        db::force_task_status(proj_, running, db::TaskStatus::RUNNING);
        live_worker = worker(running, std::string("claude"), std::string("opus")).id;
        db::force_task_status(proj_, left, db::TaskStatus::AWAITING_PUBLICATION);
        worker(left);  // an old row without a program
        qa(left);
        // The first QA round gets its verdict; the golden card shows one round and a null verdict.
        db::record_verdict(proj_, left, "fix", "tests fail");
        const db::Session cut = qa(left);
        // Changes the status only if it is still ACTIVE. The row stays the card's QA session, and
        // the golden text expects "QA did not finish." as the wait reason.
        db::set_session_status_if(proj_, cut.id, db::SessionStatus::ACTIVE, db::SessionStatus::ABORTED);
        cut_qa = cut.id;
        db::force_task_status(proj_, resuming, db::TaskStatus::REJECTED);
        // Sets a request on the rejected card, which the golden text shows as wait reason kind
        // "resuming" with the actions retry, cancel and wait.
        raw("UPDATE tasks SET request = 'try again' WHERE id = " + std::to_string(resuming));
        const db::Session review = db::insert_review(proj_, "zuz_review", "review it");
        // The report path becomes ZUZ's review "report"; its last_session 6 comes from
        // last["zuz_review"] in Snapshot.
        db::complete_session(proj_, review.id, "reviewed", std::string("docs/reports/REPORT-001.md"));
        review_id = review.id;
        db::force_task_status(proj_, done, db::TaskStatus::DONE);
        db::force_task_status(proj_, cancelled, db::TaskStatus::CANCELLED);
        // Only the done card has a merge hash, giving "merged": 1 against "count": 2. The
        // cancelled card's later timestamp becomes "last".
        raw("UPDATE tasks SET merge_commit_hash = 'abc', updated_at = '2026-01-02T03:04:05+00:00' WHERE id = " +
            std::to_string(done));
        raw("UPDATE tasks SET updated_at = '2026-01-02T03:04:06+00:00' WHERE id = " + std::to_string(cancelled));
        // Leading blank line and surrounding spaces are dropped: brief_title gives "Plan the
        // parser".
        db::set_apm_brief(proj_, std::string("\n  Plan the parser  \nDetails"));
    }
    // The card named before it exists; it is made sixth (done).
    static std::int64_t finished_id() { return 6; }

    // The build that writes the text also gives the part of the tree that
    // the notices read: the text is still the tree's, each member read has
    // the tree's value, and nothing else is there.
    void expect_noticed_as_in_tree(const HostView& v, const SelftestReads& reads) {
        // Builds the full tree first, as the reference that both the text and the part are checked
        // against.
        const Json tree = build(v, reads);
        Json noticed;
        // Passing &noticed makes the text build also fill in the part the notices read.
        EXPECT_EQ(build_text(v, reads, &noticed), json_text::dump(tree));
        using Ptr = Json::json_pointer;
        // Copied whole from the tree: the zuz, apm and flow members.
        const char* const whole[] = {"/zuz", "/apm", "/flow"};
        // Copied from each task: only these members, including the nested QA live session.
        const char* const of_task[] = {"/id", "/task_id", "/live_session", "/wait_reason", "/qa/live_session"};
        Json expected = Json::object();
        for (const char* member : whole) {
            SCOPED_TRACE(member);
            // The "<missing>" default turns a member absent from the part into a failed comparison
            // rather than an exception.
            EXPECT_EQ(noticed.value(Ptr(member), Json("<missing>")), tree.at(Ptr(member)));
            // Assigning through a json_pointer creates any nested objects along the path, so
            // `expected` gains the tree's members in the same order.
            expected[Ptr(member)] = tree.at(Ptr(member));
        }
        // Starts tasks as an empty array, so the indexed pointers below append elements instead of
        // creating object keys.
        expected["tasks"] = Json::array();
        // Stops here on a size mismatch, before the loop reads task positions the part may not
        // have.
        ASSERT_EQ(noticed.value("tasks", Json()).size(), tree.at("tasks").size());
        for (std::size_t i = 0; i < tree.at("tasks").size(); ++i) {
            for (const char* member : of_task) {
                const Ptr at(std::string("/tasks/") + std::to_string(i) + member);
                SCOPED_TRACE(at.to_string());
                EXPECT_EQ(noticed.value(at, Json("<missing>")), tree.at(at));
                expected[at] = tree.at(at);
            }
        }
        // In the tree's order, with no other member.
        EXPECT_EQ(json_text::dump(noticed), json_text::dump(expected));
    }

    // All ids are filled in by SetUp; the tests read them to mark rows live or remembered.
    std::int64_t ready = 0, waiting = 0, running = 0, left = 0, resuming = 0, done = 0, cancelled = 0;
    std::int64_t zuz = 0, live_worker = 0, review_id = 0, cut_qa = 0;
};

TEST_F(GoldenTest, Snapshot) {
    host::SessionManager manager(proj_);
    HostView v = view();
    // The cut QA row counts as live here, so task 4's qa live_session is 5 even though the row is
    // aborted.
    v.live = {zuz, live_worker, cut_qa};
    v.zuz_last = zuz;
    last["zuz_review"] = review_id;
    // The key is "qa:" followed by the task's id.
    last["qa:" + std::to_string(left)] = cut_qa;
    v.started_at = "2026-01-02T00:00:00+00:00";
    v.apm_unavailable = "No brief.";
    v.review_unavailable["apm"] = "The review cannot start: no program.";
    v.auto_flow = true;
    v.flow_stopped = std::nullopt;
    // The manager decides each card's wait reason; the golden text expects kinds "qa_needs_you"
    // and "resuming".
    v.wait_reason = [&manager](const db::Task& task) { return manager.wait_reason(task); };
    SelftestReads reads = selftest_reads();
    // An empty entry matches no version under test, so claude's item is "starting" with a null
    // log.
    reads.state = [](const std::string&) { return nlohmann::json::object(); };
    // codex has neither a version under test nor a verified one, so selftest holds only claude's
    // item.
    v.selftest = {{"claude", {std::string("2.1"), std::nullopt}}, {"codex", {std::nullopt, std::nullopt}}};

    std::string expected =
        R"({"host": {"project": "proj", "root": "@ROOT@", "version": "0.8.6", "protocol": 1, "started_at": "2026-01-02T00:00:00+00:00"}, )"
        R"("zuz": {"live_session": 1, "last_session": 1, "unavailable": null, "cli": "codex", "review": {"live_session": null, "last_session": 6, "report": "docs/reports/REPORT-001.md", "unavailable": null}}, )"
        R"("apm": {"live_session": null, "brief_title": "Plan the parser", "unavailable": "No brief.", "cli": null, "review": {"live_session": null, "last_session": null, "report": null, "unavailable": "The review cannot start: no program."}}, )"
        R"("flow": {"on": true, "cap": 3, "stopped": null}, "tasks": [{"id": 1, "task_id": "TASK-001", "name": "Ready card", "status": "pending", "wait_for_approval": false, "attempt": null, "complexity": "low", "plan_refs": ["docs/PLAN.md#one"], )"
        R"("depends_on": [], "waits_for": [], "cli": null, "model": null, "live_session": null, "last_session": null, "last_session_status": null, "actions": ["summon", "cancel", "wait"], )"
        R"("wait_reason": null, "qa": {"live_session": null, "verdict": null, "rounds": 0, "left": false}}, )"
        R"({"id": 2, "task_id": "TASK-002", "name": "Waiting card", "status": "pending", "wait_for_approval": false, "attempt": null, "complexity": null, "plan_refs": [], )"
        R"("depends_on": ["TASK-001", "TASK-099", "TASK-006"], "waits_for": [{"task_id": "TASK-001", "status": "pending"}, )"
        R"({"task_id": "TASK-099", "status": "cancelled"}], "cli": null, "model": null, "live_session": null, "last_session": null, "last_session_status": null, "actions": ["summon", "cancel", "wait"], )"
        R"("wait_reason": null, "qa": {"live_session": null, "verdict": null, "rounds": 0, "left": false}}, )"
        R"({"id": 3, "task_id": "TASK-003", "name": "Running card", "status": "running", "wait_for_approval": false, "attempt": 1, "complexity": null, "plan_refs": [], )"
        R"("depends_on": [], "waits_for": [], "cli": "claude", "model": "opus", "live_session": 2, "last_session": 2, "last_session_status": "active", "actions": ["stop", "cancel", "wait"], )"
        R"("wait_reason": null, "qa": {"live_session": null, "verdict": null, "rounds": 0, "left": false}}, )"
        R"({"id": 4, "task_id": "TASK-004", "name": "Left by QA", "status": "awaiting_publication", "wait_for_approval": false, "attempt": 1, "complexity": "high", "plan_refs": [], )"
        R"("depends_on": [], "waits_for": [], "cli": "agy", "model": null, "live_session": null, "last_session": 3, "last_session_status": "active", "actions": ["approve", "reject", "cancel", "wait"], )"
        R"("wait_reason": {"kind": "qa_needs_you", "reason": "QA did not finish."}, "qa": {"live_session": 5, "verdict": null, "rounds": 1, "left": true}}, )"
        R"({"id": 5, "task_id": "TASK-005", "name": "Sent back", "status": "rejected", "wait_for_approval": false, "attempt": null, "complexity": null, "plan_refs": [], )"
        R"("depends_on": ["TASK-001"], "waits_for": [], "cli": null, "model": null, "live_session": null, "last_session": null, "last_session_status": null, "actions": ["retry", "cancel", "wait"], )"
        R"("wait_reason": {"kind": "resuming"}, "qa": {"live_session": null, "verdict": null, "rounds": 0, "left": false}}], )"
        R"("selftest": [{"cli": "claude", "label": "Claude Code", "version": "2.1", "status": "starting", "banner": "", "log": null}], )"
        R"("completed": {"count": 2, "last": "2026-01-02T03:04:06+00:00", "merged": 1}})";
    // 6 is the length of "@ROOT@", the marker replaced by the project's path.
    expected.replace(expected.find("@ROOT@"), 6, proj_.string());
    // One build gives the tree; the checks below then compare the text from a second build and the
    // text written from the rows against it.
    const Json first = build(v, reads);
    EXPECT_EQ(json_text::dump(first), expected);
    // Nothing changed: the same text, from the tree and from the rows.
    EXPECT_EQ(json_text::dump(build(v, reads)), expected);
    EXPECT_EQ(build_text(v, reads), expected);
    // Also checks that the part for the notices matches this fixture's tree.
    expect_noticed_as_in_tree(v, reads);
}

// The text written straight from the rows against the tree's text, over rows
// whose texts need every kind of escape or replacement, null and present
// values side by side, and empty and filled lists.
TEST_F(GoldenTest, TextFromTheRowsIsTheTreesText) {
    // Texts stored byte for byte, whatever the writing code would make of
    // them: invalid UTF-8, control characters, non-ASCII.
    const auto bytes = [this](const std::string& column, std::int64_t task, const std::string& hex) {
        // CAST(X'..' AS TEXT) stores the bytes unchanged, so the snapshot has to escape or replace
        // whatever the column holds.
        raw("UPDATE tasks SET " + column + " = CAST(X'" + hex + "' AS TEXT) WHERE id = " + std::to_string(task));
    };
    bytes("name", ready, "6e61c3af7665202d20e29c9320f09d849e20e280a8");  // naïve - ✓ 𝄞 U+2028
    bytes("name", waiting, "746162092271222062615c206e6c0a2063720d20011f7f20656e64");  // tab "q" ba\ nl cr ^A ^_ DEL
    bytes("name", running, "626164fffe20c3202d20eda080202df4908080");  // cut, surrogate, beyond U+10FFFF
    // An empty hex literal gives an empty name, which the text must write as "".
    bytes("name", left, "");
    bytes("complexity", waiting, "e4bd8e01");
    // A stored send-back error on the rejected card makes its wait reason kind "send_back_failed".
    bytes("auto_approve_error", resuming, "c0af20e9");  // a stored send-back failure, invalid
    raw("UPDATE tasks SET plan_refs = '[\"docs/\u041f\u041b\u0410\u041d.md#one\", \"\", \"a\\u0001b\"]' "
        "WHERE id = " + std::to_string(waiting));
    // Two cards turn wait_for_approval on, so true and false values appear side by side in the
    // text.
    raw("UPDATE tasks SET wait_for_approval = 1 WHERE id IN (" + std::to_string(waiting) + ", " +
        std::to_string(left) + ")");
    // Inserted with an empty program and a model holding a control character; the next statement
    // overwrites the model with raw bytes.
    const std::int64_t odd = worker(ready, std::string(""), std::string("mod\u00e8le\x02")).id;
    raw("UPDATE sessions SET model = CAST(X'6dc3a8ff02' AS TEXT) WHERE id = " + std::to_string(odd));
    // The cut QA row gets a verdict and notes stored as raw bytes.
    raw("UPDATE sessions SET verdict = 'fix', notes = CAST(X'e2802074657374' AS TEXT) WHERE id = " +
        std::to_string(cut_qa));
    // Adds the "checking" and "suspended" statuses to the text, each expected among `parts`.
    const std::int64_t checking = db::insert_task(proj_, "Checked \u00e9", "worker", "b");
    db::force_task_status(proj_, checking, db::TaskStatus::CHECKING);
    qa(checking);
    const std::int64_t suspended = db::insert_task(proj_, "Suspended", "worker", "b");
    db::force_task_status(proj_, suspended, db::TaskStatus::SUSPENDED);

    host::SessionManager manager(proj_);
    HostView v = view();
    // The odd worker takes the cut QA row's place among the live sessions.
    v.live = {zuz, live_worker, odd};
    v.zuz_last = zuz;
    // The missing row must be treated as no session in apm's members.
    v.apm_last = 999;  // a remembered row that is gone
    last["zuz_review"] = review_id;
    last["qa:" + std::to_string(left)] = cut_qa;
    v.started_at = "2026-01-02T00:00:00+00:00";
    // Quote, newline, a control byte and an invalid byte, all needing escapes or replacement.
    v.zuz_unavailable = std::string("No \"program\"\n\x01 \xff");
    v.review_unavailable["zuz"] = std::string("\u00e9\U0001F600");
    v.flow_stopped = std::string("stopped\ttoday");
    v.auto_flow = true;
    v.wait_reason = [&manager](const db::Task& task) { return manager.wait_reason(task); };
    SelftestReads reads = selftest_reads();
    // The entry matches 2.1 under test, so the item uses the entry's "passed" status.
    reads.state = [](const std::string&) { return nlohmann::json{{"version", "2.1"}, {"status", "passed"}}; };
    reads.banner = [](const std::string& label, const nlohmann::json&, const std::string&) {
        // A non-ASCII mark and a control character that the text must escape.
        return label + " \u2713 \x01";
    };
    v.selftest = {{"claude", {std::string("2.1"), std::nullopt}}, {"codex", {std::nullopt, std::nullopt}}};

    // The tree's dump is the reference that build_text must match byte for byte.
    const std::string tree = json_text::dump(build(v, reads));
    EXPECT_EQ(build_text(v, reads), tree);
    expect_noticed_as_in_tree(v, reads);
    // The rows above reached the text: each kind of escape is in it.
    const char* const parts[] = {
        R"(na\u00efve - \u2713 \ud834\udd1e \u2028)",
        R"(tab\t\"q\" ba\\ nl\n cr\r \u0001\u001f\u007f end)",
        R"(bad\ufffd\ufffd \ufffd -)",
        R"("name": "", )",
        R"("complexity": "\u4f4e\u0001")",
        R"("plan_refs": ["docs/\u041f\u041b\u0410\u041d.md#one", "", "a\u0001b"])",
        R"("kind": "send_back_failed", "reason": "\ufffd\ufffd \ufffd"})",
        R"("cli": "agy", )",
        R"("model": "m\u00e8\ufffd\u0002")",
        R"("depends_on": [], "waits_for": [], )",
        R"("kind": "qa_needs_you", "reason": "\ufffd test"})",
        R"("status": "checking")",
        R"("status": "suspended")",
        R"("wait_for_approval": true)",
        R"("banner": "Claude Code \u2713 \u0001")",
    };
    // Each expected fragment must appear somewhere in the text.
    for (const char* part : parts) {
        EXPECT_NE(tree.find(part), std::string::npos) << part;
    }
}

// ZUZ's and APM's notices find the same items in the part of the snapshot
// that the text's build gives them as in the whole tree, while a task starts
// waiting, a task is published, and APM's session and ZUZ's review end.
TEST_F(StateTest, NoticesFromThePartAreTheTreesNotices) {
    // Three cards: one to wait, one to be published, and one left pending that never changes.
    const std::int64_t waits = db::insert_task(proj_, "Waits", "worker", "b");
    const std::int64_t published = db::insert_task(proj_, "Published", "worker", "b");
    db::insert_task(proj_, "Pending", "worker", "b");
    db::force_task_status(proj_, waits, db::TaskStatus::AWAITING_PUBLICATION);
    db::force_task_status(proj_, published, db::TaskStatus::RUNNING);
    const std::int64_t worker_id = worker(published, std::string("claude")).id;
    const std::int64_t zuz = db::insert_session(proj_, "zuz").id;
    const std::int64_t apm = db::insert_session(proj_, "apm").id;
    // ZUZ, APM, a worker and a review all start live; the later steps end some of them to produce
    // notices.
    const std::int64_t review = db::insert_review(proj_, "zuz_review", "go").id;

    host::SessionManager manager(proj_);
    HostView v = view();
    v.live = {zuz, apm, worker_id, review};
    v.zuz_last = zuz;
    v.apm_last = apm;
    last["zuz_review"] = review;
    v.wait_reason = [&manager](const db::Task& task) { return manager.wait_reason(task); };
    const SelftestReads reads = selftest_reads();

    // Each builder keeps its own memory between updates. The tree pair reads the whole tree and
    // the part pair only the part, and they must agree on every update.
    zuz_notices::Notices tree_notices(proj_), part_notices(proj_);
    zuz_notices::Reviews tree_reviews(proj_), part_reviews(proj_);
    // Advances by one per snapshot, so each update sees a later time.
    double now = 0;
    // One snapshot through both pairs of builders: the items of the tree's,
    // each review item after its caller.
    const auto observe = [&] {
        const Json tree = build(v, reads);
        Json part;
        build_text(v, reads, &part);
        // The notices' items start the list; any review items follow them.
        std::vector<std::string> items = tree_notices.update(tree, now);
        // The part must give the same items as the tree at the same time.
        EXPECT_EQ(part_notices.update(part, now), items);
        const auto due = tree_reviews.update(tree);
        // The part's review calls, each with its caller, must match the tree's.
        EXPECT_EQ(part_reviews.update(part), due);
        for (const auto& [caller, more] : due) {
            for (const std::string& item : more) items.push_back(caller + ": " + item);
        }
        // Moved after both updates, so the tree and part pairs share each time.
        now += 1;
        return items;
    };
    using Items = std::vector<std::string>;
    // The first update only records the state, so it yields no items.
    EXPECT_EQ(observe(), Items{});  // the first snapshot only records

    // An approve error on the waiting card, plus the worker's card reaching DONE and leaving the
    // live set, each yield one item.
    raw("UPDATE tasks SET auto_approve_error = 'merge failed' WHERE id = " + std::to_string(waits));
    db::force_task_status(proj_, published, db::TaskStatus::DONE);
    v.live.erase(worker_id);
    // The waiting card's item carries the stored error; the published card's item names the merge
    // target.
    EXPECT_EQ(observe(), (Items{db::format_task_id(waits) + " waits \u2014 approve failed: merge failed",
                                "published " + db::format_task_id(published) + " (merged into main)"}));

    // Ending APM's session and the review with reports, and stopping the flow, yield an APM
    // notice, an AUTO-FLOW notice and a review call for ZUZ.
    db::complete_session(proj_, apm, "planned", std::string("docs/reports/REPORT-001.md"));
    db::complete_session(proj_, review, "reviewed", std::string("docs/reports/REPORT-002.md"));
    v.live.erase(apm);
    v.live.erase(review);
    // The stop reason is copied into the AUTO-FLOW item.
    v.flow_stopped = "TASK-003 could not start: no worktree";
    EXPECT_EQ(observe(), (Items{std::string(zuz_notices::APM_FINISHED),
                                "AUTO-FLOW stopped: TASK-003 could not start: no worktree",
                                "zuz: your review finished; read its report (docs/reports/REPORT-002.md) and "
                                "triage it"}));
    // Nothing changed since the last update, so every item already reported stays silent.
    EXPECT_EQ(observe(), Items{});
}

}  // namespace
}  // namespace zarv::state
