// ZUZ's start marker, the brief waiting for APM, and the task-less sessions
// that take them: each waiting message starts exactly one session, and a
// failed start gives it back.
#include "db/db.hpp"
#include "support/db_flow.hpp"
#include "support/db_race.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace zarv {
namespace {

namespace fs = std::filesystem;
using testing::dbfix::Cell;
using namespace testing::dbflow;

// Each test gets a fresh project under the isolated root. The helpers read and write load_review
// (the marker) and apm_brief in project_state by raw SQL, bypassing the functions under test.
class DbStateTest : public testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        project = make_project(root());
    }
    // Writes both columns of row 1 at once, so each case fixes the marker and the brief together.
    void set_state(std::int64_t marker, const std::optional<std::string>& brief) {
        raw(project, "UPDATE project_state SET load_review = " + std::to_string(marker) +
                         ", apm_brief = " + sql_text(brief) + " WHERE id = 1");
    }
    // A NULL column compares equal to std::nullopt in these tests. Numbers come back as text such
    // as "0".
    Cell marker() { return raw_value(project, "SELECT load_review FROM project_state"); }
    Cell brief() { return raw_value(project, "SELECT apm_brief FROM project_state"); }
    // The count comes back as text for comparison with literals.
    std::string count(const std::string& role) {
        return *raw_value(project, "SELECT COUNT(*) FROM sessions WHERE role = '" + role + "'");
    }
    fs::path project;
};

// Marker 0 gives no note, 1 gives "load review" and 2 gives "first start". Whatever the note, the
// marker ends at 0, the brief is untouched, and with marker 0 project_state is left exactly as it
// was.
TEST_F(DbStateTest, ZuzReservationTakesTheMarkerOnce) {
    struct Case {
        std::int64_t marker;
        std::optional<std::string> note;
    };
    const std::vector<Case> cases{{0, std::nullopt}, {1, "load review"}, {2, "first start"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        // Removes the previous case's live zuz row, which would otherwise refuse the next
        // reservation.
        raw(project, "DELETE FROM sessions");
        set_state(c.marker, "brief stays");
        auto state_before = project_state(project);

        db::Session zuz = db::reserve_zuz(project, std::string("claude"), std::string("opus"), std::string("high"));

        EXPECT_EQ(zuz.role, "zuz");
        EXPECT_EQ(zuz.status, db::SessionStatus::ACTIVE);
        EXPECT_EQ(zuz.feedback, c.note);
        EXPECT_EQ(zuz.cli, "claude");
        EXPECT_EQ(zuz.model, "opus");
        EXPECT_EQ(zuz.effort, "high");
        EXPECT_EQ(zuz.task_id, std::nullopt);
        EXPECT_EQ(zuz.attempt, std::nullopt);
        EXPECT_EQ(marker(), "0");
        EXPECT_EQ(brief(), "brief stays");
        if (c.marker == 0) {
            EXPECT_EQ(project_state(project), state_before);
        }
    }
}

// The failed second reservation leaves the marker at 1, so it does not consume the load review,
// and only one zuz row exists.
TEST_F(DbStateTest, SecondZuzIsRefusedAndKeepsTheMarker) {
    db::reserve_zuz(project);
    db::set_load_review(project);
    try {
        db::reserve_zuz(project);
        ADD_FAILURE() << "no error";
    } catch (const db::ZarvDataError& e) {
        EXPECT_STREQ(e.what(), "Cannot open an zuz session: UNIQUE constraint failed: sessions.role");
    }
    EXPECT_EQ(marker(), "1");
    EXPECT_EQ(count("zuz"), "1");
}

// Each write overwrites the marker: set_first_start gives 2, set_load_review gives 1, and
// set_load_review with false gives 0.
TEST_F(DbStateTest, MarkerWrites) {
    db::set_first_start(project);
    EXPECT_EQ(marker(), "2");
    db::set_load_review(project);
    EXPECT_EQ(marker(), "1");
    db::set_load_review(project, false);
    EXPECT_EQ(marker(), "0");
}

// With no brief waiting, reserve_apm returns std::nullopt and opens nothing. Taking a brief copies
// it into feedback, stores the given cli and effort, and clears the brief.
TEST_F(DbStateTest, ApmReservationTakesTheBriefOnce) {
    EXPECT_EQ(db::reserve_apm(project), std::nullopt);
    EXPECT_EQ(count("apm"), "0");

    // An empty text is a brief.
    ASSERT_TRUE(db::set_apm_brief(project, std::string("")));
    std::optional<db::Session> apm = db::reserve_apm(project, std::string("codex"), std::nullopt, std::string("low"));
    ASSERT_TRUE(apm);
    EXPECT_EQ(apm->role, "apm");
    EXPECT_EQ(apm->feedback, "");
    EXPECT_EQ(apm->cli, "codex");
    EXPECT_EQ(apm->model, std::nullopt);
    EXPECT_EQ(apm->effort, "low");
    EXPECT_EQ(db::apm_brief(project), std::nullopt);

    // While APM runs: no new brief, a running APM is refused even without a
    // brief, and a discard changes nothing.
    set_state(0, "waiting");
    EXPECT_FALSE(db::set_apm_brief(project, std::string("newer")));
    EXPECT_FALSE(db::discard_apm_brief(project));
    EXPECT_EQ(db::apm_brief(project), "waiting");
    set_state(0, std::nullopt);
    try {
        db::reserve_apm(project);
        ADD_FAILURE() << "no error";
    } catch (const db::ZarvDataError& e) {
        EXPECT_STREQ(e.what(), "APM is already running.");
    }
    EXPECT_EQ(count("apm"), "1");

    // After APM closes, discarding succeeds even when nothing waits, and a new brief can be set
    // and then discarded.
    ASSERT_TRUE(db::set_session_status_if(project, apm->id, db::SessionStatus::ACTIVE, db::SessionStatus::CLOSED));
    EXPECT_TRUE(db::discard_apm_brief(project));  // nothing waited: still true
    EXPECT_TRUE(db::set_apm_brief(project, std::string("next")));
    EXPECT_EQ(db::apm_brief(project), "next");
    EXPECT_TRUE(db::discard_apm_brief(project));
    EXPECT_EQ(db::apm_brief(project), std::nullopt);
}

// restore_start gives back what a start consumed, by role and feedback. An apm row's feedback
// becomes the brief unless a newer one waits. "first start" sets the marker to 2, even over 1, and
// "load review" sets it to 1. Other notes and other roles change nothing.
TEST_F(DbStateTest, RestoreStartGivesTheMessageBack) {
    struct Case {
        const char* what;
        std::string role;
        std::optional<std::string> feedback;
        std::int64_t marker_before;
        std::optional<std::string> brief_before;
        std::string marker_after;
        Cell brief_after;
    };
    const std::vector<Case> cases{
        {"apm brief back", "apm", "the brief", 0, std::nullopt, "0", "the brief"},
        {"a newer brief stays", "apm", "the brief", 0, "newer", "0", "newer"},
        {"apm without brief", "apm", std::nullopt, 0, std::nullopt, "0", std::nullopt},
        {"zuz first start over a later marker", "zuz", "first start", 1, std::nullopt, "2", std::nullopt},
        {"zuz load review", "zuz", "load review", 0, std::nullopt, "1", std::nullopt},
        {"zuz without note", "zuz", std::nullopt, 2, std::nullopt, "2", std::nullopt},
        {"zuz with another note", "zuz", "hello", 0, std::nullopt, "0", std::nullopt},
        {"review", "zuz_review", "first start", 0, std::nullopt, "0", std::nullopt},
        {"qa", "qa", "the brief", 0, std::nullopt, "0", std::nullopt},
        {"worker", "w1", "load review", 0, std::nullopt, "0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_state(c.marker_before, c.brief_before);
        // No row with id 99 exists, so restore_start works from the passed session alone.
        db::Session session;
        session.id = 99;
        session.role = c.role;
        session.feedback = c.feedback;
        db::restore_start(project, session);
        EXPECT_EQ(marker(), c.marker_after);
        EXPECT_EQ(brief(), c.brief_after);
    }
}

// Each start is restored and its row deleted, since a live row would refuse the next reservation.
// The reservation after that gets the same note or brief back.
TEST_F(DbStateTest, ReservedStartsRoundTripThroughRestore) {
    db::set_first_start(project);
    db::Session zuz = db::reserve_zuz(project);
    EXPECT_EQ(marker(), "0");
    db::restore_start(project, zuz);
    db::delete_session(project, zuz.id);
    EXPECT_EQ(db::reserve_zuz(project).feedback, "first start");

    ASSERT_TRUE(db::set_apm_brief(project, std::string("plan the release")));
    std::optional<db::Session> apm = db::reserve_apm(project);
    ASSERT_TRUE(apm);
    db::restore_start(project, *apm);
    db::delete_session(project, apm->id);
    std::optional<db::Session> again = db::reserve_apm(project);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->feedback, "plan the release");
}

// insert_review opens an active task-less row with the given feedback and no cli, model or effort.
// Only one live row per review role is allowed.
TEST_F(DbStateTest, ReviewsWaitOnePerRole) {
    db::Session apm_review = db::insert_review(project, "apm_review", "look at the plan");
    db::Session zuz_review = db::insert_review(project, "zuz_review", "look at the change");
    EXPECT_EQ(zuz_review.role, "zuz_review");
    EXPECT_EQ(zuz_review.status, db::SessionStatus::ACTIVE);
    EXPECT_EQ(zuz_review.feedback, "look at the change");
    EXPECT_EQ(zuz_review.cli, std::nullopt);
    EXPECT_EQ(zuz_review.model, std::nullopt);
    EXPECT_EQ(zuz_review.effort, std::nullopt);
    EXPECT_NE(apm_review.id, zuz_review.id);

    try {
        db::insert_review(project, "zuz_review", "again");
        ADD_FAILURE() << "no error";
    } catch (const db::ZarvDataError& e) {
        EXPECT_STREQ(e.what(), "Cannot open a zuz_review session: UNIQUE constraint failed: sessions.role");
    }
    EXPECT_EQ(count("zuz_review"), "1");

    fs::path nowhere = root() / "nowhere";
    // The role check is exact and case-sensitive, and the empty string is refused. It happens
    // before the project path is touched.
    for (const char* role : {"qa", "zuz", "ZUZ_REVIEW", ""}) {
        try {
            db::insert_review(nowhere, role, "x");
            ADD_FAILURE() << "no error for " << role;
        } catch (const db::ZarvDataError& e) {
            EXPECT_EQ(e.what(), "Not a review role: '" + std::string(role) + "'");
        }
    }
    // Refused roles never created the project directory.
    EXPECT_FALSE(fs::exists(nowhere));
}

// Two concurrent calls race for each reservation, six times over. Sorted results show exactly one
// winner with its note and one error, which race reports prefixed with "error: ".
TEST_F(DbStateTest, RacingReservationsOpenOneSessionEach) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        raw(project, "DELETE FROM sessions");
        // Marker 2 and a waiting brief, so the winners report "first start" and "brief".
        set_state(2, "brief");
        auto zuz = [&] { return db::reserve_zuz(project).feedback.value_or("none"); };
        auto zuz_results = testing::race({zuz, zuz});
        std::sort(zuz_results.begin(), zuz_results.end());
        EXPECT_EQ(zuz_results, (std::vector<std::string>{
                                   "error: Cannot open an zuz session: UNIQUE constraint failed: sessions.role",
                                   "first start"}));
        EXPECT_EQ(count("zuz"), "1");
        EXPECT_EQ(marker(), "0");

        auto apm = [&] {
            std::optional<db::Session> s = db::reserve_apm(project);
            return s ? s->feedback.value_or("none") : std::string("no brief");
        };
        auto apm_results = testing::race({apm, apm});
        std::sort(apm_results.begin(), apm_results.end());
        EXPECT_EQ(apm_results, (std::vector<std::string>{"brief", "error: APM is already running."}));
        EXPECT_EQ(count("apm"), "1");
        // The brief was taken once, by the winning APM reservation.
        EXPECT_EQ(brief(), std::nullopt);
    }
}

}  // namespace
}  // namespace zarv
