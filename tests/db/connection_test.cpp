// The connection rules every database operation relies on: which statements
// open a transaction, what the scopes commit and roll back, the busy wait,
// bound values, foreign keys and close-on-exec descriptors.
#include "db/db.hpp"
#include "db/sql.hpp"

#include "support/db_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <climits>
#include <thread>

namespace db = zarv::db;
namespace fs = std::filesystem;
using zarv::testing::dbfix::RawDb;

namespace {

// Adds a row counter to the project fixture; count dereferences what stored() returns, so the
// query must yield a value, and results are compared as text such as "0" or "1".
class DbConnection : public zarv::testing::dbfix::ProjectDbTest {
protected:
    // The table name is spliced into the SQL rather than bound; only fixed table names from these
    // tests are passed in.
    std::string count(const char* table) { return *stored(std::string("SELECT count(*) FROM ") + table); }
};

TEST_F(DbConnection, OnlyWritesOpenATransactionByThemselves) {
    struct Case {
        const char* sql;
        bool opens;
    };
    const Case cases[] = {
        {"SELECT * FROM tasks", false},
        {"PRAGMA table_info(tasks)", false},
        {"CREATE TABLE IF NOT EXISTS extra (x)", false},
        {"INSERT INTO report_numbers (created_at) VALUES ('t')", true},
        {"  \n\tinsert into report_numbers (created_at) values ('t')", true},
        {"UPDATE project_state SET load_review = 0", true},
        {"Delete FROM report_numbers WHERE id < 0", true},
        {"REPLACE INTO project_state (id, load_review) VALUES (1, 0)", true},
        {"WITH x AS (SELECT 1) SELECT * FROM x", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sql);
        // Each case gets a fresh connection, so an open transaction from one case cannot decide
        // the next; closing it discards that case's write (see the next test).
        db::Connection conn = db::connect(proj_);
        conn.execute(k.sql);
        EXPECT_EQ(conn.in_transaction(), k.opens);
    }
    // A write inside an explicit BEGIN IMMEDIATE opens nothing further.
    db::Connection conn = db::connect(proj_);
    // BEGIN IMMEDIATE takes the write lock up front; the insert then joins that transaction and
    // must not try to open another.
    conn.execute("BEGIN IMMEDIATE");
    EXPECT_NO_THROW(conn.execute("INSERT INTO report_numbers (created_at) VALUES ('t')"));
    conn.commit();
    EXPECT_FALSE(conn.in_transaction());
    // With nothing open, both commit and rollback do nothing instead of raising.
    EXPECT_NO_THROW(conn.commit());  // nothing open: no effect
    EXPECT_NO_THROW(conn.rollback());
    // Only the explicitly committed insert remains: the earlier insert and replace cases were
    // dropped when their connections closed.
    EXPECT_EQ(count("report_numbers"), "1");
}

// Destroying a connection with an implicit transaction still open must lose the write, so
// forgetting to commit never stores half-finished work.
TEST_F(DbConnection, ClosingDiscardsAnOpenTransaction) {
    {
        db::Connection conn = db::connect(proj_);
        conn.execute("INSERT INTO report_numbers (created_at) VALUES ('t')");
    }
    EXPECT_EQ(count("report_numbers"), "0");
}

// A distinct exception type, so the catch below proves the scope rethrows the block's own
// exception and not a wrapper or a copy of another type.
struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST_F(DbConnection, ScopeCommitsOnANormalEndAndRollsBackOnAnError) {
    // A normal end, an early return included: committed.
    std::int64_t id = db::connection(proj_, [](db::Connection& conn) -> std::int64_t {
        conn.execute("INSERT INTO report_numbers (created_at) VALUES ('t')");
        // The table is empty, so the first insert gets rowid 1 and the block returns early; the
        // 'never' insert is skipped and id is 1.
        if (conn.last_insert_rowid() > 0) return conn.last_insert_rowid();
        conn.execute("INSERT INTO report_numbers (created_at) VALUES ('never')");
        return 0;
    });
    EXPECT_EQ(id, 1);
    // One row shows that the early return still committed.
    EXPECT_EQ(count("report_numbers"), "1");

    // An error: every write of the block is gone and the same error arrives.
    try {
        db::connection(proj_, [](db::Connection& conn) {
            conn.execute("INSERT INTO report_numbers (created_at) VALUES ('a')");
            conn.execute("UPDATE project_state SET apm_brief = 'b'");
            throw Boom("block failed");
        });
        // Reached only if the scope swallowed the exception.
        ADD_FAILURE();
    } catch (const Boom& e) {
        EXPECT_STREQ(e.what(), "block failed");
    }
    // Still one row: the 'a' insert was rolled back with the block.
    EXPECT_EQ(count("report_numbers"), "1");
    {
        // A separate raw handle reads the file outside the library's connections, so the result
        // shows what was actually written.
        RawDb raw(db::db_path(proj_));
        EXPECT_EQ(raw.value("SELECT apm_brief FROM project_state"), std::nullopt);
    }

    // A block that rolls back by itself and ends normally commits nothing.
    EXPECT_NO_THROW(db::connection(proj_, [](db::Connection& conn) {
        conn.execute("INSERT INTO report_numbers (created_at) VALUES ('c')");
        // The block undoes its own write; the scope's later commit finds nothing open and adds
        // nothing.
        conn.rollback();
    }));
    EXPECT_EQ(count("report_numbers"), "1");
}

TEST_F(DbConnection, ImmediateScopeIsOneTransactionFromItsStart) {
    // immediate opens the transaction before calling the block, so in_transaction is already true
    // before any write.
    db::detail::immediate(proj_, [&](db::Connection& conn) {
        EXPECT_TRUE(conn.in_transaction());
        conn.execute("INSERT INTO report_numbers (created_at) VALUES ('t')");
    });
    EXPECT_EQ(count("report_numbers"), "1");
    // The out_of_range escapes unchanged and the 'u' insert is rolled back, leaving the count at
    // one.
    EXPECT_THROW(db::detail::immediate(proj_,
                                       [](db::Connection& conn) {
                                           conn.execute("INSERT INTO report_numbers (created_at) VALUES ('u')");
                                           throw std::out_of_range("x");
                                       }),
                 std::out_of_range);
    EXPECT_EQ(count("report_numbers"), "1");
}

TEST_F(DbConnection, ALockHeldPastTheBusyWaitFailsAndTheBlockNeverRuns) {
    RawDb holder(db::db_path(proj_));
    // The raw handle keeps the write lock for the whole test, so immediate cannot start its
    // transaction.
    holder.exec("BEGIN IMMEDIATE");
    bool ran = false;
    auto start = std::chrono::steady_clock::now();
    try {
        db::detail::immediate(proj_, [&](db::Connection&) { ran = true; });
        ADD_FAILURE() << "got the lock";
    } catch (const db::SqliteError& e) {
        EXPECT_TRUE(e.is_busy()) << e.what();
        EXPECT_STREQ(e.what(), "database is locked");
    }
    // It waited for the lock rather than failing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
    // The lock is taken before the block is called, so a busy failure means the block never
    // starts.
    EXPECT_FALSE(ran);
    // Releases the lock before the holder is destroyed.
    holder.exec("ROLLBACK");
}

TEST_F(DbConnection, AWriterWaitsForALockThatIsReleasedInTime) {
    db::list_tasks(proj_);  // the file is examined once before the race
    auto holder = std::make_unique<RawDb>(db::db_path(proj_));
    // The holder's row takes id 1 and stays uncommitted until the thread commits after 300 ms.
    holder->exec("BEGIN IMMEDIATE; INSERT INTO report_numbers (created_at) VALUES ('holder');");
    // The thread uses holder by reference; the join below keeps holder alive until it finishes.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder->exec("COMMIT");
    });
    std::int64_t n = 0;
    EXPECT_NO_THROW(n = db::next_report_number(proj_));
    release.join();
    // The writer waited for the holder's commit, saw its row, and got the next number, 2.
    EXPECT_EQ(n, 2);
}

TEST_F(DbConnection, ValuesAreBoundNeverSpliced) {
    // Spliced into SQL text, this would end the string and drop a table; it comes back unchanged
    // only if it was bound.
    const std::string hostile = "x'); DROP TABLE tasks; --";
    std::string unicode = "caf\u00e9 \U0001F600 \"q\" \\";
    // The NUL is appended separately because a string literal would end at it; reading the value
    // back whole shows it was bound with its full length.
    unicode.push_back('\0');
    unicode += "after nul";
    db::Connection conn = db::connect(proj_);
    conn.execute("INSERT INTO report_numbers (created_at) VALUES (?)", {hostile});
    conn.execute("INSERT INTO report_numbers (created_at) VALUES (?)", {unicode});
    auto rows = conn.query("SELECT created_at, typeof(created_at) AS kind FROM report_numbers ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text("created_at"), hostile);
    EXPECT_EQ(rows[1].text("created_at"), unicode);
    // typeof shows the text was stored as TEXT, not as a blob.
    EXPECT_EQ(rows[1].text("kind"), "text");
    // Committed so the final count sees both rows.
    conn.commit();

    // Every kind of value comes back as it was stored.
    auto row = conn.query_one("SELECT ? AS i, ? AS r, ? AS t, ? AS n, ? AS b",
                              {INT64_MIN, 2.5, std::string_view("t"), std::nullopt, true});
    // Stops the test here if the query returned no row, before it is dereferenced.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->integer("i"), INT64_MIN);
    EXPECT_EQ(row->get("r").real(), 2.5);
    EXPECT_EQ(row->text("t"), "t");
    EXPECT_TRUE(row->is_null("n"));
    // The bool true is stored as the integer 1.
    EXPECT_EQ(row->integer("b"), 1);
    EXPECT_EQ(row->at(0).integer(), INT64_MIN);
    // Unknown column names raise out_of_range.
    EXPECT_THROW(row->get("missing"), std::out_of_range);
    // Reading an integer column as text raises invalid_argument; there is no conversion.
    EXPECT_THROW(row->text("i"), std::invalid_argument);

    // A wrong number of values is refused before anything runs.
    EXPECT_THROW(conn.execute("INSERT INTO report_numbers (created_at) VALUES (?)", {}), std::invalid_argument);
    EXPECT_THROW(conn.execute("INSERT INTO report_numbers (created_at) VALUES (?)", {1, 2}), std::invalid_argument);
    EXPECT_FALSE(conn.in_transaction());
    // Two statements in one text are refused rather than half-run.
    EXPECT_THROW(conn.execute("SELECT 1; DROP TABLE tasks"), std::invalid_argument);
    // The count still works, so the tasks table was not dropped.
    EXPECT_EQ(count("tasks"), "0");
    EXPECT_EQ(count("report_numbers"), "2");
}

// The fresh project has no task 999, so the qa_task reference must be refused with a constraint
// error.
TEST_F(DbConnection, ForeignKeysAreOnInEveryConnection) {
    db::Connection conn = db::connect(proj_);
    EXPECT_EQ(conn.query_one("PRAGMA foreign_keys")->at(0).integer(), 1);
    try {
        conn.execute("INSERT INTO sessions (role, status, started_at, qa_task) VALUES ('qa', 'active', 't', 999)");
        ADD_FAILURE();
    } catch (const db::SqliteError& e) {
        EXPECT_TRUE(e.is_constraint());
        EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
    }
}

// A root that starts with "file:" and carries a query string must be used as a relative folder
// name, not read as an SQLite URI.
TEST_F(DbConnection, ARootSpelledLikeAUriIsStillAPlainPath) {
    // Restores the working folder whatever happens.
    struct Cwd {
        fs::path saved = fs::current_path();
        // Restoring the working folder in a destructor also runs when an assertion throws.
        ~Cwd() { fs::current_path(saved); }
    } cwd;
    // The relative path now resolves under the test root.
    fs::current_path(root());
    const fs::path uri_like = "file:weird?mode=ro&vfs=none";
    EXPECT_EQ(db::init_db(uri_like), uri_like / ".zarv" / "zarv.db");
    EXPECT_EQ(db::insert_task(uri_like, "t", "w1", "b"), 1);
    EXPECT_TRUE(fs::is_regular_file(root() / "file:weird?mode=ro&vfs=none" / ".zarv" / "zarv.db"));
    // No "weird" folder means the text was never split into a URI path and options.
    EXPECT_FALSE(fs::exists(root() / "weird"));
    EXPECT_EQ(db::get_task(uri_like, 1).name, "t");
}

TEST_F(DbConnection, DescriptorsAreClosedOnExec) {
    // The check depends on /proc, so systems without it skip it.
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc";
    db::Connection conn = db::connect(proj_);
    conn.execute("INSERT INTO report_numbers (created_at) VALUES ('t')");  // the journal is open now
    int seen = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fs::path target = fs::read_symlink(entry.path(), ec);
        // rfind with position 0 is a starts-with test: only descriptors that point into the
        // project's .zarv folder are checked.
        if (ec || target.string().rfind((proj_ / ".zarv").string(), 0) != 0) continue;
        // Each entry name under /proc/self/fd is the descriptor number.
        int fd = std::stoi(entry.path().filename().string());
        int flags = fcntl(fd, F_GETFD);
        EXPECT_NE(flags & FD_CLOEXEC, 0) << target;
        ++seen;
    }
    EXPECT_GE(seen, 2);  // the database and its journal
    // Rolls back the pending insert so nothing is stored.
    conn.rollback();
}

}  // namespace
