// Records, states and identifiers of the project database: the pure parts
// that touch no file.
#include "db/db.hpp"
#include "db/sql.hpp"

#include "text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <type_traits>

namespace db = zarv::db;
using db::SessionStatus;
using db::TaskStatus;

namespace {

// Numbers are padded to at least three digits; wider numbers print in full, so 1000 becomes
// TASK-1000, not TASK-000.
TEST(DbIds, FormatPadsToThreeDigitsAndNeverTruncates) {
    struct Case {
        std::int64_t n;
        const char* task;
        const char* report;
    };
    const Case cases[] = {
        {1, "TASK-001", "REPORT-001"},     {7, "TASK-007", "REPORT-007"},
        {12, "TASK-012", "REPORT-012"},    {42, "TASK-042", "REPORT-042"},
        {999, "TASK-999", "REPORT-999"},   {1000, "TASK-1000", "REPORT-1000"},
        {1234, "TASK-1234", "REPORT-1234"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::format_task_id(c.n), c.task);
        EXPECT_EQ(db::format_report_id(c.n), c.report);
    }
}

// The TASK- prefix is optional and case-insensitive, and white space, a plus sign, single
// underscores and Unicode decimal digits are all accepted, so "task-1_000" parses to 1000.
TEST(DbIds, ParseAcceptsDisplayIdsAndBareNumbers) {
    struct Case {
        std::string input;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"TASK-001", 1},
        {"task-1", 1},
        {"1", 1},
        {" Task-1 ", 1},
        {"TASK-042", 42},
        {"TASK- 7", 7},                       // white space after the prefix
        {"task-1_000", 1000},                 // single underscore between digits
        {"+5", 5},
        {"\t42\n", 42},
        {"\u00a07\u2003", 7},                 // Unicode white space around it
        {"TASK-\u0663", 3},                   // a Unicode decimal digit
        {"tAsK-0009", 9},
        {"TAS\u212a-5", 5},                   // KELVIN SIGN lower-cases to k: the prefix is one character wide
        {"TASK-9223372036854775807", INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(db::parse_task_id(c.input), c.expected);
    }
}

// Each refusal is a ZarvDataError whose message quotes the input as given; any other exception
// type escapes this catch and fails the test.
TEST(DbIds, ParseRefusesWithTheValueQuotedAsPassed) {
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {"TASK-0", "Invalid task id: 'TASK-0'"},
        {"0", "Invalid task id: '0'"},
        {"-3", "Invalid task id: '-3'"},
        {"TASK--3", "Invalid task id: 'TASK--3'"},
        {"TASK-", "Invalid task id: 'TASK-'"},
        {"abc", "Invalid task id: 'abc'"},
        {"TASK-1a", "Invalid task id: 'TASK-1a'"},
        {"TASK-TASK-1", "Invalid task id: 'TASK-TASK-1'"},
        {"1.0", "Invalid task id: '1.0'"},
        {"", "Invalid task id: ''"},
        {" x ", "Invalid task id: ' x '"},
        {"TASK-1 2", "Invalid task id: 'TASK-1 2'"},
        {"1__0", "Invalid task id: '1__0'"},
        {"_1", "Invalid task id: '_1'"},
        {"1_", "Invalid task id: '1_'"},
        {"++1", "Invalid task id: '++1'"},
        {"TASK-99999999999999999999", "Invalid task id: 'TASK-99999999999999999999'"},
        {"task 1", "Invalid task id: 'task 1'"},
        {"it's", "Invalid task id: \"it's\""},
        {"x\t", "Invalid task id: 'x\\t'"},
        {"a\\b", "Invalid task id: 'a\\\\b'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        try {
            db::parse_task_id(c.input);
            ADD_FAILURE() << "accepted";
        } catch (const db::ZarvDataError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// For each state, to_text and the from_text lookup undo each other, and a state also compares
// equal to its own text.
TEST(DbStates, TextsRoundTripAndUnknownTextsAreValueErrors) {
    const std::pair<TaskStatus, const char*> tasks[] = {
        {TaskStatus::PENDING, "pending"},     {TaskStatus::RUNNING, "running"},
        {TaskStatus::AWAITING_PUBLICATION, "awaiting_publication"},
        {TaskStatus::CHECKING, "checking"},   {TaskStatus::DONE, "done"},
        {TaskStatus::REJECTED, "rejected"},   {TaskStatus::SUSPENDED, "suspended"},
        {TaskStatus::CANCELLED, "cancelled"},
    };
    for (const auto& [status, text] : tasks) {
        EXPECT_EQ(db::to_text(status), text);
        EXPECT_EQ(db::task_status_from_text(text), status);
        EXPECT_TRUE(status == std::string_view(text));
    }
    const std::pair<SessionStatus, const char*> sessions[] = {
        {SessionStatus::ACTIVE, "active"},
        {SessionStatus::COMPLETED, "completed"},
        {SessionStatus::CLOSED, "closed"},
        {SessionStatus::ABORTED, "aborted"},
    };
    for (const auto& [status, text] : sessions) {
        EXPECT_EQ(db::to_text(status), text);
        EXPECT_EQ(db::session_status_from_text(text), status);
    }
    // Lookups are exact: case, surrounding space and a text from the other state set are all
    // refused.
    for (const char* bad : {"Pending", "", "PENDING", " pending", "active"}) {
        EXPECT_THROW(db::task_status_from_text(bad), std::invalid_argument) << bad;
    }
    for (const char* bad : {"Active", "", "pending"}) {
        EXPECT_THROW(db::session_status_from_text(bad), std::invalid_argument) << bad;
    }
    // A value error, not a refusal of the data layer.
    static_assert(!std::is_base_of_v<std::invalid_argument, db::ZarvDataError>);
}

TEST(DbStates, FinishedTextsAndOpenConditionAgreeWithTheStates) {
    // FINISHED holds done then cancelled, and OPEN_SQL excludes exactly those two texts, so the
    // SQL filter and the states agree.
    EXPECT_EQ(db::FINISHED[0], db::to_text(TaskStatus::DONE));
    EXPECT_EQ(db::FINISHED[1], db::to_text(TaskStatus::CANCELLED));
    EXPECT_EQ(db::detail::OPEN_SQL, "status NOT IN ('done', 'cancelled')");
}

// All 8 by 8 = 64 ordered pairs are tried, and exactly the 16 listed pass; self-transitions such
// as pending to pending fail, and done and cancelled have no way out.
TEST(DbStates, TransitionsFollowTheTableAndNothingElse) {
    // Every pair of states: allowed exactly when listed here.
    const std::set<std::pair<TaskStatus, TaskStatus>> allowed{
        {TaskStatus::PENDING, TaskStatus::RUNNING},
        {TaskStatus::PENDING, TaskStatus::CANCELLED},
        {TaskStatus::RUNNING, TaskStatus::AWAITING_PUBLICATION},
        {TaskStatus::RUNNING, TaskStatus::SUSPENDED},
        {TaskStatus::RUNNING, TaskStatus::CANCELLED},
        {TaskStatus::AWAITING_PUBLICATION, TaskStatus::DONE},
        {TaskStatus::AWAITING_PUBLICATION, TaskStatus::REJECTED},
        {TaskStatus::AWAITING_PUBLICATION, TaskStatus::CANCELLED},
        {TaskStatus::AWAITING_PUBLICATION, TaskStatus::CHECKING},
        {TaskStatus::CHECKING, TaskStatus::AWAITING_PUBLICATION},
        {TaskStatus::CHECKING, TaskStatus::REJECTED},
        {TaskStatus::CHECKING, TaskStatus::CANCELLED},
        {TaskStatus::REJECTED, TaskStatus::RUNNING},
        {TaskStatus::REJECTED, TaskStatus::CANCELLED},
        {TaskStatus::SUSPENDED, TaskStatus::RUNNING},
        {TaskStatus::SUSPENDED, TaskStatus::CANCELLED},
    };
    for (TaskStatus from : db::ALL_TASK_STATUSES) {
        for (TaskStatus to : db::ALL_TASK_STATUSES) {
            SCOPED_TRACE(std::string(db::to_text(from)) + " -> " + std::string(db::to_text(to)));
            if (allowed.count({from, to})) {
                EXPECT_NO_THROW(db::validate_transition(from, to));
            } else {
                try {
                    db::validate_transition(from, to);
                    ADD_FAILURE() << "allowed";
                } catch (const db::IllegalTransitionError& e) {
                    // The message names both states by their text, such as "Illegal transition:
                    // done -> running".
                    EXPECT_EQ(std::string(e.what()), "Illegal transition: " + std::string(db::to_text(from)) +
                                                         " -> " + std::string(db::to_text(to)));
                }
            }
        }
    }
    // The table lists every state once, in its own order of entries.
    ASSERT_EQ(db::ALLOWED_TRANSITIONS.size(), 8u);
    // The table has one entry per state; done and cancelled come last, at indexes 6 and 7.
    EXPECT_EQ(db::ALLOWED_TRANSITIONS[6].first, TaskStatus::DONE);
    EXPECT_EQ(db::ALLOWED_TRANSITIONS[7].first, TaskStatus::CANCELLED);
    const std::vector<TaskStatus> from_awaiting{TaskStatus::DONE, TaskStatus::REJECTED, TaskStatus::CANCELLED,
                                                TaskStatus::CHECKING};
    // Compared as a vector, so the order of targets in the awaiting_publication entry matters too.
    EXPECT_EQ(db::ALLOWED_TRANSITIONS[2].second, from_awaiting);
}

TEST(DbErrors, ClassesFormOneHierarchyOfRuntimeErrors) {
    static_assert(std::is_base_of_v<std::runtime_error, db::ZarvDataError>);
    static_assert(std::is_base_of_v<db::ZarvDataError, db::TaskNotFoundError>);
    static_assert(std::is_base_of_v<db::ZarvDataError, db::IllegalTransitionError>);
    static_assert(std::is_base_of_v<db::ZarvDataError, db::LegacyDatabaseError>);
    // SQLite failures are outside ZarvDataError, so a handler for data errors does not catch them.
    static_assert(!std::is_base_of_v<db::ZarvDataError, db::SqliteError>);
    EXPECT_STREQ(db::TaskNotFoundError("No such task: TASK-007").what(), "No such task: TASK-007");
}

// held is true only when wait_for_approval is set and the task is neither done nor cancelled.
TEST(DbRecords, HeldOnlyOnUnfinishedTasksWithTheBoxTicked) {
    for (TaskStatus status : db::ALL_TASK_STATUSES) {
        db::Task task;
        task.status = status;
        bool finished = status == TaskStatus::DONE || status == TaskStatus::CANCELLED;
        task.wait_for_approval = true;
        EXPECT_EQ(task.held(), !finished) << db::to_text(status);
        task.wait_for_approval = false;
        EXPECT_FALSE(task.held()) << db::to_text(status);
    }
}

// A worker session labels as its display task id plus the attempt; the role-only sessions here set
// no task id and label as their role in upper case.
TEST(DbRecords, LabelsAndDisplayIds) {
    db::Session worker;
    worker.role = "w1";
    worker.task_id = 1;
    worker.attempt = 2;
    EXPECT_EQ(worker.label(), "TASK-001 #2");
    worker.task_id = 1234;
    worker.attempt = 11;
    EXPECT_EQ(worker.label(), "TASK-1234 #11");
    for (auto [role, label] : std::initializer_list<std::pair<const char*, const char*>>{
             {"qa", "QA"}, {"zuz", "ZUZ"}, {"apm", "APM"}, {"apm_review", "APM_REVIEW"}, {"zuz_review", "ZUZ_REVIEW"}}) {
        db::Session s;
        s.role = role;
        EXPECT_EQ(s.label(), label);
    }
    db::Task task;
    task.id = 42;
    EXPECT_EQ(task.task_id(), "TASK-042");
    db::CompletedRow row;
    row.id = 1000;
    EXPECT_EQ(row.task_id(), "TASK-1000");
}

// Every field is compared, including order inside depends_on, so {1, 2} and {2, 1} differ.
TEST(DbRecords, EqualWhenEveryFieldIsEqual) {
    db::Session a;
    a.id = 3;
    a.role = "qa";
    a.qa_task = 1;
    db::Session b = a;
    EXPECT_EQ(a, b);
    b.conversation = "c";
    EXPECT_NE(a, b);
    db::Task t;
    t.depends_on = {1, 2};
    db::Task u = t;
    EXPECT_EQ(t, u);
    u.depends_on = {2, 1};
    EXPECT_NE(t, u);
}

// Whole seconds, truncated toward zero: 1.9 s gives 1, 59.9 s gives 59 and -1.5 s gives -1, not
// -2.
TEST(DbTime, DurationTruncatesTowardZero) {
    struct Case {
        const char* start;
        const char* end;
        std::int64_t seconds;
    };
    // In the offset case, 05:04:05+02:00 is 03:04:05 UTC, which is 30 s before 03:04:35.
    const Case cases[] = {
        {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05+00:00", 0},
        {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:06.900000+00:00", 1},
        {"2026-01-02T03:04:05+00:00", "2026-01-02T03:05:04.900000+00:00", 59},
        {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:03.500000+00:00", -1},
        {"2026-01-02T03:04:05+00:00", "2026-01-03T03:04:05+00:00", 86400},
        {"2026-01-02T05:04:05+02:00", "2026-01-02T03:04:35+00:00", 30},  // offsets are honoured
        {"2026-01-02T03:04:05", "2026-01-02T03:04:07", 2},               // both without offset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " .. " + c.end);
        EXPECT_EQ(db::detail::duration(c.start, c.end), c.seconds);
    }
}

// Unreadable times raise invalid_argument, which is not a ZarvDataError; a time without offset
// beside one with an offset is also refused.
TEST(DbTime, DurationOfUnreadableTimesIsNotADataError) {
    const std::pair<const char*, const char*> bad[] = {
        {"yesterday", "2026-01-02T03:04:05+00:00"},
        {"2026-01-02T03:04:05+00:00", ""},
        {"2026-01-02T03:04:05", "2026-01-02T03:04:05+00:00"},  // naive beside aware
    };
    for (const auto& [start, end] : bad) {
        EXPECT_THROW(db::detail::duration(start, end), std::invalid_argument) << start << " .. " << end;
    }
}

TEST(DbTime, UtcNowIsWholeSecondsInUtc) {
    std::string now = db::utc_now();
    // "YYYY-MM-DDTHH:MM:SS" is 19 characters and "+00:00" adds 6, for 25; a fractional part would
    // make it longer.
    ASSERT_EQ(now.size(), 25u) << now;
    EXPECT_EQ(now[10], 'T');
    EXPECT_TRUE(zarv::text::ends_with(now, "+00:00")) << now;
    EXPECT_EQ(now.find('.'), std::string::npos) << now;
    auto parsed = zarv::text::parse_iso8601(now);
    ASSERT_TRUE(parsed);
    double wall = static_cast<double>(std::time(nullptr));
    // The parsed time is no later than the wall clock and within the last minute.
    EXPECT_LE(parsed->seconds, wall);
    EXPECT_GT(parsed->seconds, wall - 60);
    // Casting to an integer and back leaves the value unchanged only when it has no fraction.
    EXPECT_EQ(parsed->seconds, static_cast<double>(static_cast<std::int64_t>(parsed->seconds)));
}

// review_role and caller_of are inverses; each refuses the other's inputs, unknown roles and wrong
// case with out_of_range.
TEST(DbRoles, ReviewRolesPairWithTheirCallersOnly) {
    EXPECT_EQ(db::review_role("zuz"), "zuz_review");
    EXPECT_EQ(db::review_role("apm"), "apm_review");
    EXPECT_EQ(db::caller_of("zuz_review"), "zuz");
    EXPECT_EQ(db::caller_of("apm_review"), "apm");
    for (const char* bad : {"qa", "zuz_review", "", "ZUZ"}) EXPECT_THROW(db::review_role(bad), std::out_of_range) << bad;
    for (const char* bad : {"zuz", "qa", "apm", ""}) EXPECT_THROW(db::caller_of(bad), std::out_of_range) << bad;
    // Round trip: every review role maps to its caller and back to itself.
    for (auto role : db::REVIEW_ROLES) EXPECT_EQ(db::review_role(db::caller_of(role)), role);
}

}  // namespace
