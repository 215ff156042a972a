// The database file: creation and seeding, the legacy refusal, and the
// additive upgrade of older files, also by several threads and processes at
// once.
#include "db/db.hpp"
#include "db/sql.hpp"

#include "support/db_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace db = zarv::db;
namespace fs = std::filesystem;
using zarv::testing::IsolatedTest;
using zarv::testing::read_file;
using zarv::testing::dbfix::Cell;
using zarv::testing::dbfix::RawDb;
using zarv::testing::dbfix::Rows;

namespace {

// A fixture that builds projects inside the isolated root. Some tests use the fresh layout and
// others a hand-written older one.
class DbSchema : public IsolatedTest {
protected:
    // Makes only the project folder. There is no .zarv inside, so init_db or the test itself must
    // create it.
    fs::path project(const std::string& name = "proj") {
        fs::path p = root() / name;
        fs::create_directories(p);
        return p;
    }

    // A project whose database has the older layout, with one task and one
    // worker session already stored.
    fs::path older_project(const std::string& name = "old") {
        fs::path p = project(name);
        fs::create_directories(p / ".zarv");
        RawDb raw(db::db_path(p));
        raw.exec(zarv::testing::dbfix::OLDER_SCHEMA_SQL);
        raw.exec(
            "INSERT INTO tasks (name, status, assigned_agent, body, created_at, updated_at) VALUES "
            "('first', 'running', 'w1', 'body', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');"
            "INSERT INTO sessions (role, task_id, attempt, status, started_at, start_commit) VALUES "
            "('w1', 1, 1, 'active', '2025-01-01T00:00:00+00:00', 'abc');");
        return p;
    }

    // Lists the AUTOINCREMENT counters SQLite keeps in sqlite_sequence. A table with no row here
    // has never been given an id or seed.
    static Rows sequence(const fs::path& proj) {
        RawDb raw(db::db_path(proj));
        return raw.rows("SELECT name, seq FROM sqlite_sequence ORDER BY name");
    }
};

// Shorthand that turns a literal into a non-null Cell for row comparisons.
Cell c(const char* s) { return std::string(s); }

TEST_F(DbSchema, NewFileHasEveryTableColumnIndexAndTheStateRow) {
    fs::path proj = project();
    // init_db returns the database path, .zarv/zarv.db under the project.
    EXPECT_EQ(db::init_db(proj), proj / ".zarv" / "zarv.db");
    RawDb raw(db::db_path(proj));
    EXPECT_EQ(raw.columns("tasks"), zarv::testing::dbfix::TASK_COLUMNS);
    EXPECT_EQ(raw.columns("sessions"), zarv::testing::dbfix::SESSION_COLUMNS);
    EXPECT_EQ(raw.columns("project_state"), (std::vector<std::string>{"id", "load_review", "apm_brief"}));
    EXPECT_EQ(raw.columns("report_numbers"), (std::vector<std::string>{"id", "created_at"}));
    std::vector<std::string> names = raw.schema_names();
    for (const char* want : {"one_active_zuz", "one_active_apm", "one_active_qa", "one_active_review",
                             "project_state", "report_numbers", "sqlite_sequence", "tasks", "sessions"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }
    // The state row is seeded as id 1 with 0 and a NULL brief.
    EXPECT_EQ(raw.rows("SELECT id, load_review, apm_brief FROM project_state"), (Rows{{c("1"), c("0"), std::nullopt}}));
    // The journal mode stays SQLite's default rollback journal.
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), c("delete"));
}

// Each seed sets a counter so the next id is one higher: 41 gives next task 42. A zero or negative
// seed writes no sqlite_sequence row, so numbering starts at 1.
TEST_F(DbSchema, SeedsOnlyWhatThisCallCreated) {
    struct Case {
        std::int64_t start_after;
        std::int64_t reports_after;
        std::int64_t next_task;
        std::int64_t next_report;
        Rows sequence_after_init;
    };
    const Case cases[] = {
        {41, 0, 42, 1, {{c("tasks"), c("41")}}},
        {0, 0, 1, 1, {}},
        {0, 7, 1, 8, {{c("report_numbers"), c("7")}}},
        {-5, -1, 1, 1, {}},
        {3, 3, 4, 4, {{c("report_numbers"), c("3")}, {c("tasks"), c("3")}}},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.start_after << "/" << k.reports_after);
        fs::path proj = project("p" + std::to_string(n++));
        db::init_db(proj, k.start_after, k.reports_after);
        EXPECT_EQ(sequence(proj), k.sequence_after_init);
        // A second run seeds nothing, whatever it is given.
        db::init_db(proj, 99, 99);
        EXPECT_EQ(sequence(proj), k.sequence_after_init);
        EXPECT_EQ(db::insert_task(proj, "t", "w1", "b"), k.next_task);
        EXPECT_EQ(db::next_report_number(proj), k.next_report);
    }
}

TEST_F(DbSchema, InitKeepsTheProjectStateOfACurrentFile) {
    fs::path proj = project();
    db::init_db(proj);
    {
        RawDb raw(db::db_path(proj));
        raw.exec("UPDATE project_state SET load_review = 2, apm_brief = 'plan the thing' WHERE id = 1");
    }
    // Running init_db again on a current file must not reset the state row, whatever seeds it is
    // given.
    db::init_db(proj, 5, 5);
    RawDb raw(db::db_path(proj));
    EXPECT_EQ(raw.rows("SELECT id, load_review, apm_brief FROM project_state"),
              (Rows{{c("1"), c("2"), c("plan the thing")}}));
}

TEST_F(DbSchema, InitOnAnOlderFileAddsTheReportCounterButLeavesTheTaskCounter) {
    fs::path proj = older_project();
    // The tasks table predates this call, so the seed of 50 is ignored and the next task is 2.
    // report_numbers is created now, so its seed of 7 applies and the next number is 8.
    db::init_db(proj, 50, 7);
    EXPECT_EQ(db::insert_task(proj, "second", "w1", "b"), 2);
    EXPECT_EQ(db::next_report_number(proj), 8);
    RawDb raw(db::db_path(proj));
    std::vector<std::string> names = raw.schema_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "one_active_zuz"), names.end());
}

TEST_F(DbSchema, AnEmptyFileMadeByConnectIsExaminedAgainAndSeededOnlyForReports) {
    fs::path proj = project();
    fs::create_directories(proj / ".zarv");
    try {
        // Connecting creates .zarv/zarv.db as an empty file when none exists, so the read fails on
        // the missing table.
        db::get_task(proj, 1);
        ADD_FAILURE() << "read an empty file";
    } catch (const db::SqliteError& e) {
        EXPECT_STREQ(e.what(), "no such table: tasks");
    }
    ASSERT_TRUE(fs::exists(db::db_path(proj)));
    EXPECT_EQ(fs::file_size(db::db_path(proj)), 0u);

    // Nothing was remembered for the empty file: once it holds an older
    // layout, the next connection upgrades it.
    {
        RawDb raw(db::db_path(proj));
        raw.exec(zarv::testing::dbfix::OLDER_SCHEMA_SQL);
    }
    // The next connection finds the older layout and upgrades it before reading.
    EXPECT_TRUE(db::list_tasks(proj).empty());
    RawDb raw(db::db_path(proj));
    EXPECT_EQ(raw.columns("tasks"), zarv::testing::dbfix::TASK_COLUMNS);

    // The file existed before init_db: the task counter is not seeded, the
    // report counter (created now) is.
    db::init_db(proj, 10, 3);
    // The tasks table existed before init_db, so its seed of 10 is ignored and the first task is
    // 1. The newly created report counter is seeded with 3, giving 4.
    EXPECT_EQ(db::insert_task(proj, "t", "w1", "b"), 1);
    EXPECT_EQ(db::next_report_number(proj), 4);
}

TEST_F(DbSchema, LegacyFileIsRefusedAndLeftByteIdentical) {
    fs::path proj = project();
    fs::create_directories(proj / ".zarv");
    fs::path file = db::db_path(proj);
    {
        RawDb raw(file);
        raw.exec(zarv::testing::dbfix::LEGACY_SCHEMA_SQL);
    }
    std::string before = read_file(file);
    auto mtime = fs::last_write_time(file);
    try {
        db::init_db(proj, 10, 10);
        ADD_FAILURE() << "legacy file accepted";
    } catch (const db::LegacyDatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), "Legacy v0.1 database at " + file.string() +
                                             "; re-bootstrap the project (remove .zarv/ and run 'zarv start').");
    }
    // Neither the content nor the modification time changes: the refusal happens before anything
    // is written.
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(fs::last_write_time(file), mtime);
    // The directory listing shows that no journal or other side file was left beside the database.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(proj / ".zarv"), fs::directory_iterator{}),
              std::vector<fs::path>{file});
}

TEST_F(DbSchema, ConnectRefusesAFolderThatIsNotAProject) {
    fs::path proj = project();
    try {
        db::connect(proj);
        ADD_FAILURE();
    } catch (const db::ZarvDataError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Not an zarv project (missing " + (proj / ".zarv").string() + "): " + proj.string());
    }
    // The refusal leaves the folder as it was, without creating .zarv.
    EXPECT_FALSE(fs::exists(proj / ".zarv"));
    // A relative root is named as given.
    try {
        db::get_task("no/such/root", 1);
        ADD_FAILURE();
    } catch (const db::ZarvDataError& e) {
        // A relative root is reported exactly as given, both in the missing path and after the
        // colon.
        EXPECT_STREQ(e.what(), "Not an zarv project (missing no/such/root/.zarv): no/such/root");
    }
}

TEST_F(DbSchema, InitFailsWhenAFileBlocksTheFolder) {
    fs::path proj = project();
    zarv::testing::write_file(proj / ".zarv", "not a folder");
    // init_db does not remove a file named .zarv; creating the folder fails instead, and the file
    // keeps its contents.
    EXPECT_THROW(db::init_db(proj), std::filesystem::filesystem_error);
    EXPECT_EQ(read_file(proj / ".zarv"), "not a folder");
}

// ---- the upgrade of older files ----------------------------------------------------

TEST_F(DbSchema, OlderFileIsUpgradedInPlaceByTheFirstConnection) {
    // This first read through db upgrades the older file in place, then decodes the upgraded row.
    fs::path proj = older_project();
    db::Task task = db::get_task(proj, 1);
    EXPECT_EQ(task.name, "first");
    EXPECT_FALSE(task.wait_for_approval);
    EXPECT_TRUE(task.plan_refs.empty());
    db::Session session = db::get_session(proj, 1);
    EXPECT_EQ(session.submission_failures, 0);
    EXPECT_EQ(session.cli, std::nullopt);
    EXPECT_EQ(session.qa_task, std::nullopt);

    RawDb raw(db::db_path(proj));
    EXPECT_EQ(raw.columns("tasks"), zarv::testing::dbfix::TASK_COLUMNS);
    EXPECT_EQ(raw.columns("sessions"), zarv::testing::dbfix::SESSION_COLUMNS);
    // The two NOT NULL columns hold 0 on existing rows, the rest NULL.
    EXPECT_EQ(raw.rows("SELECT wait_for_approval, auto_approve_error, complexity, plan_refs, request, depends_on "
                       "FROM tasks"),
              (Rows{{c("0"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(raw.rows("SELECT submission_hash, submission_failures, cli, model, effort, qa_task, verdict, "
                       "conversation FROM sessions"),
              (Rows{{std::nullopt, c("0"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt}}));
    EXPECT_EQ(raw.rows("SELECT id, load_review, apm_brief FROM project_state"), (Rows{{c("1"), c("0"), std::nullopt}}));
    std::vector<std::string> names = raw.schema_names();
    auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_TRUE(has("one_active_apm"));
    EXPECT_TRUE(has("one_active_qa"));
    EXPECT_TRUE(has("one_active_review"));
    // Only init_db adds these.
    EXPECT_FALSE(has("one_active_zuz"));
    EXPECT_FALSE(has("report_numbers"));
    // The new indexes are live on the upgraded table.
    raw.exec("INSERT INTO sessions (role, status, started_at) VALUES ('apm', 'active', 'x')");
    EXPECT_THROW(raw.exec("INSERT INTO sessions (role, status, started_at) VALUES ('apm', 'active', 'x')"),
                 std::runtime_error);
}

TEST_F(DbSchema, AnUpgradedPathIsNotExaminedAgainInAnyOfItsForms) {
    fs::path proj = older_project();
    // This call upgrades the file and records the path as done for the rest of the process.
    db::list_tasks(proj);
    // Put an older file under the same path again: a process that has
    // upgraded the path already does not look at it again, whichever way
    // the root is spelled.
    fs::remove(db::db_path(proj));
    {
        RawDb raw(db::db_path(proj));
        raw.exec(zarv::testing::dbfix::OLDER_SCHEMA_SQL);
    }
    fs::create_directory_symlink(proj, root() / "link");
    fs::create_directories(proj / "sub");
    // The symlink, a path through sub/.. and the plain path all resolve to the same recorded path.
    // No upgrade runs, so tasks keeps the older layout's 8 columns.
    for (const fs::path& form : {root() / "link", proj / "sub" / "..", proj}) {
        SCOPED_TRACE(form.string());
        EXPECT_TRUE(db::list_tasks(form).empty());
        RawDb raw(db::db_path(proj));
        EXPECT_EQ(raw.columns("tasks").size(), 8u);
    }
}

TEST_F(DbSchema, AFailedUpgradeIsRetriedByTheNextConnection) {
    fs::path proj = older_project();
    {
        // Two active apm rows cannot both satisfy the unique index the upgrade builds, so the
        // upgrade must fail.
        RawDb raw(db::db_path(proj));
        raw.exec("INSERT INTO sessions (role, status, started_at) VALUES ('apm', 'active', 'a');"
                 "INSERT INTO sessions (role, status, started_at) VALUES ('apm', 'active', 'b');");
    }
    // Both rounds fail the same way. A failed upgrade is not recorded, so each new connection
    // tries again.
    for (int round = 0; round < 2; ++round) {
        try {
            db::list_tasks(proj);
            ADD_FAILURE() << "two active APM rows were indexed";
        } catch (const db::SqliteError& e) {
            EXPECT_TRUE(e.is_constraint()) << e.what();
            EXPECT_STREQ(e.what(), "UNIQUE constraint failed: sessions.role");
        }
    }
    {
        RawDb raw(db::db_path(proj));
        // The columns added before the failure stay; the state row was
        // rolled back together with the failed index.
        EXPECT_EQ(raw.columns("sessions"), zarv::testing::dbfix::SESSION_COLUMNS);
        EXPECT_EQ(raw.value("SELECT count(*) FROM project_state"), c("0"));
        // Marking one row aborted removes the conflict, so the next connection can finish the
        // upgrade.
        raw.exec("UPDATE sessions SET status = 'aborted' WHERE started_at = 'a'");
    }
    EXPECT_EQ(db::list_tasks(proj).size(), 1u);
    RawDb raw(db::db_path(proj));
    // The state row appears only with the successful upgrade.
    EXPECT_EQ(raw.value("SELECT count(*) FROM project_state"), c("1"));
}

// Forked children race on one file; each reports through its exit status.
// The parent keeps no thread alive while it forks.
std::vector<int> race(int children, const std::function<int()>& body) {
    // Every child blocks reading the pipe until the parent closes the write end, so all children
    // start their work as close together as possible.
    int gate[2];
    if (pipe(gate) != 0) throw std::runtime_error("pipe");
    std::vector<pid_t> pids;
    for (int i = 0; i < children; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // Each child closes its inherited copy of the write end; otherwise its read would
            // never see end of file.
            close(gate[1]);
            char b;
            // End of file gives 0, which means go. An error exits with 90; 91 and 92 mark a body
            // that never set the code or one that threw.
            if (read(gate[0], &b, 1) < 0) _exit(90);
            int rc = 91;
            try {
                rc = body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child %d: %s\n", i, e.what());
                rc = 92;
            }
            // _exit skips atexit handlers and static destructors, so a child cannot run the test
            // framework's teardown or flush buffers it inherited.
            _exit(rc);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // end of file opens the gate for every child at once
    std::vector<int> codes;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal reports 128 plus the signal number, so it can never be
        // mistaken for 0.
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return codes;
}

TEST_F(DbSchema, SeveralThreadsUpgradeOneOlderFileAtOnce) {
    fs::path proj = older_project();
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            try {
                if (db::get_task(proj, 1).name != "first") ++failures;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    RawDb raw(db::db_path(proj));
    EXPECT_EQ(raw.columns("tasks"), zarv::testing::dbfix::TASK_COLUMNS);
    EXPECT_EQ(raw.columns("sessions"), zarv::testing::dbfix::SESSION_COLUMNS);
}

TEST_F(DbSchema, SeveralProcessesUpgradeOneOlderFileAtOnce) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        fs::path proj = older_project("race" + std::to_string(round));
        // Four processes each open the same older file, so the upgrade is raced across processes
        // rather than threads. Each child exits 0 only if it reads the original task with the new
        // default.
        std::vector<int> codes = race(4, [&] {
            db::Task t = db::get_task(proj, 1);
            return t.name == "first" && !t.wait_for_approval ? 0 : 1;
        });
        EXPECT_EQ(codes, (std::vector<int>{0, 0, 0, 0}));
        RawDb raw(db::db_path(proj));
        EXPECT_EQ(raw.columns("tasks"), zarv::testing::dbfix::TASK_COLUMNS);
        EXPECT_EQ(raw.columns("sessions"), zarv::testing::dbfix::SESSION_COLUMNS);
        // Exactly one state row after the race shows the upgrade seeded it once, not once per
        // process.
        EXPECT_EQ(raw.value("SELECT count(*) FROM project_state"), c("1"));
    }
}

}  // namespace
