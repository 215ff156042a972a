// The SQL layer of the project database: connections, statements, rows and
// values, and the scopes that commit or roll back.  Only the database module
// (and its own tests and benchmarks) includes this header, so that no other
// module can run SQL on the file.
#pragma once

#include "db/db.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <variant>

struct sqlite3;

namespace zarv::db {

// ---- connections ------------------------------------------------------------------

// One value bound to a statement or read from a row: NULL, an integer, a
// float or a text (a BLOB reads as its bytes in a text).
class Value {
public:
    using Data = std::variant<std::monostate, std::int64_t, double, std::string>;

    Value() = default;
    Value(std::nullopt_t) {}
    Value(std::nullptr_t) {}
    template <class I>
        requires std::is_integral_v<I>
    Value(I v) : data_(static_cast<std::int64_t>(v)) {}
    Value(double v) : data_(v) {}
    Value(std::string v) : data_(std::move(v)) {}
    Value(std::string_view v) : data_(std::string(v)) {}
    Value(const char* v) : data_(std::string(v)) {}
    template <class T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
    bool is_integer() const { return std::holds_alternative<std::int64_t>(data_); }
    bool is_real() const { return std::holds_alternative<double>(data_); }
    bool is_text() const { return std::holds_alternative<std::string>(data_); }

    // The value as that type; std::invalid_argument when it holds another.
    std::int64_t integer() const;
    double real() const;
    const std::string& text() const;
    // As above, std::nullopt for NULL.
    std::optional<std::int64_t> opt_integer() const;
    std::optional<std::string> opt_text() const;

    const Data& data() const { return data_; }
    bool operator==(const Value&) const = default;

private:
    Data data_;
};

using Params = std::vector<Value>;

// One result row; values by position or by column name.
class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

    std::size_t size() const { return values_.size(); }
    const std::vector<std::string>& columns() const { return *columns_; }
    const Value& at(std::size_t index) const { return values_.at(index); }
    // std::out_of_range when the row has no such column.
    const Value& get(std::string_view column) const;
    bool has(std::string_view column) const;

    std::int64_t integer(std::string_view column) const { return get(column).integer(); }
    const std::string& text(std::string_view column) const { return get(column).text(); }
    std::optional<std::int64_t> opt_integer(std::string_view column) const { return get(column).opt_integer(); }
    std::optional<std::string> opt_text(std::string_view column) const { return get(column).opt_text(); }
    bool is_null(std::string_view column) const { return get(column).is_null(); }

private:
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<Value> values_;
};

// One SQLite connection, used by one thread inside one operation.
//
// It behaves like the driver the database code was designed against: before
// an INSERT, UPDATE, DELETE or REPLACE (the statement's first word) it opens
// a deferred transaction when none is open; no other statement opens one.
// Every statement runs to its end (all rows fetched) and is finalized before
// the call returns, so nothing is left pending before the next write or a
// commit.  Closing discards an open transaction.
class Connection {
public:
    // Opens (creating when missing) the file read-write with a 5 s busy wait.
    // The descriptors SQLite opens are close-on-exec.
    static Connection open(const std::filesystem::path& file);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one statement with every value bound; returns all its rows.
    std::vector<Row> query(std::string_view sql, const Params& params = {});
    // The first row, or std::nullopt (the statement still runs to its end).
    std::optional<Row> query_one(std::string_view sql, const Params& params = {});
    // Runs one statement; returns the number of rows it changed (meaningful
    // for INSERT, UPDATE and DELETE only).
    std::int64_t execute(std::string_view sql, const Params& params = {});

    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    // End the open transaction; nothing happens when none is open.
    void commit();
    void rollback();
    // rollback() that never throws (for clean-up paths).
    void rollback_quietly() noexcept;
    void close() noexcept;

    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};


// A configured connection (foreign keys on), the file upgraded when this
// process has not done so yet.  ZarvDataError when the project has no .zarv
// folder.
Connection connect(const std::filesystem::path& project_root);

namespace detail {

// Runs `block` on `conn`: commits when it returns, rolls back and rethrows
// when it throws.
template <class F>
auto run_block(Connection& conn, F& block) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    try {
        if constexpr (std::is_void_v<R>) {
            block(conn);
            conn.commit();
        } else {
            R result = block(conn);
            conn.commit();
            return result;
        }
    } catch (...) {
        conn.rollback_quietly();
        throw;
    }
}

}  // namespace detail

// Runs `block(Connection&)` with a connection from connect(): a normal end
// commits, an exception rolls back and goes on; the connection is closed in
// every case.  Returns what the block returns.
template <class F>
auto connection(const std::filesystem::path& project_root, F&& block) -> std::invoke_result_t<F&, Connection&> {
    Connection conn = connect(project_root);
    return detail::run_block(conn, block);
}

namespace detail {

// As connection(), with the block inside one "BEGIN IMMEDIATE" transaction:
// no other connection can write between the block's reads and writes.  When
// the BEGIN fails (busy past the wait) the block does not run.
template <class F>
auto immediate(const std::filesystem::path& project_root, F&& block) -> std::invoke_result_t<F&, Connection&> {
    Connection conn = connect(project_root);
    conn.execute("BEGIN IMMEDIATE");
    return run_block(conn, block);
}

// The database files this process has upgraded (resolved paths).  Testing
// and adding are serialised; the upgrade itself runs outside the lock.
class MigratedPaths {
public:
    bool contains(const std::filesystem::path& resolved) const;
    void add(const std::filesystem::path& resolved);

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> paths_;
};
MigratedPaths& migrated();

// Adds the later columns an older file lacks, then the project state;
// `resolved` is the key in migrated().
void migrate(Connection& conn, const std::filesystem::path& resolved);
void ensure_project_state(Connection& conn);

}  // namespace detail

namespace detail {

// A row holding every column of tasks, by name, as a Task.
Task row_to_task(const Row& row);

// A row holding every column of sessions, by name, as a Session.
Session row_to_session(const Row& row);

// Inserts one active row on `conn` (its transaction is the caller's); a
// worker row gets one more than the highest attempt of its task, computed in
// the inserting statement.  An empty or absent `started_at` means now.
// Constraint failures pass on as SqliteError.  Returns the new row id.
std::int64_t insert_session_row(Connection& conn, const std::string& role, std::optional<std::int64_t> task_id,
                                const std::optional<std::string>& start_commit,
                                const std::optional<std::string>& feedback = std::nullopt,
                                const std::optional<std::string>& started_at = std::nullopt,
                                const SessionOptions& options = {});

// Inserts an active task-less row on `conn` inside the caller's transaction;
// a partial unique index refusal passes on as SqliteError.  Returns the id.
std::int64_t insert_taskless(Connection& conn, std::string_view role, const std::optional<std::string>& feedback,
                             const Choice& choice);

}  // namespace detail

}  // namespace zarv::db
