// Records, states, identifiers and the SQLite connection wrapper of the
// project database.
#include "db/db.hpp"
#include "db/sql.hpp"

#include "text.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cmath>
#include <cstdio>

namespace zarv::db {

// ---- states -----------------------------------------------------------------------

namespace {

// Maps each state to its stored text. The lookups below scan the array linearly in both
// directions.
struct TaskStatusName {
    TaskStatus status;
    std::string_view text;
};
constexpr std::array<TaskStatusName, 8> TASK_STATUS_NAMES{{
    {TaskStatus::PENDING, "pending"},
    {TaskStatus::RUNNING, "running"},
    {TaskStatus::AWAITING_PUBLICATION, "awaiting_publication"},
    {TaskStatus::CHECKING, "checking"},
    {TaskStatus::DONE, "done"},
    {TaskStatus::REJECTED, "rejected"},
    {TaskStatus::SUSPENDED, "suspended"},
    {TaskStatus::CANCELLED, "cancelled"},
}};

struct SessionStatusName {
    SessionStatus status;
    std::string_view text;
};
// These texts must match the 'active' literal in the partial unique indexes of the schema.
constexpr std::array<SessionStatusName, 4> SESSION_STATUS_NAMES{{
    {SessionStatus::ACTIVE, "active"},
    {SessionStatus::COMPLETED, "completed"},
    {SessionStatus::CLOSED, "closed"},
    {SessionStatus::ABORTED, "aborted"},
}};

}  // namespace

// Throws only for a value outside the table, such as an integer cast to the enum.
std::string_view to_text(TaskStatus status) {
    for (const auto& n : TASK_STATUS_NAMES)
        if (n.status == status) return n.text;
    throw std::invalid_argument("not a task state");
}

std::string_view to_text(SessionStatus status) {
    for (const auto& n : SESSION_STATUS_NAMES)
        if (n.status == status) return n.text;
    throw std::invalid_argument("not a session state");
}

// Exact match, so "Running" or " running" throws std::invalid_argument.
TaskStatus task_status_from_text(std::string_view text) {
    for (const auto& n : TASK_STATUS_NAMES)
        if (n.text == text) return n.status;
    throw std::invalid_argument(text::quoted(text) + " is not a valid TaskStatus");
}

SessionStatus session_status_from_text(std::string_view text) {
    for (const auto& n : SESSION_STATUS_NAMES)
        if (n.text == text) return n.status;
    throw std::invalid_argument(text::quoted(text) + " is not a valid SessionStatus");
}

// For example, CHECKING can return to AWAITING_PUBLICATION, and REJECTED and SUSPENDED can only
// restart or be cancelled.
const TransitionTable ALLOWED_TRANSITIONS{
    {TaskStatus::PENDING, {TaskStatus::RUNNING, TaskStatus::CANCELLED}},
    {TaskStatus::RUNNING, {TaskStatus::AWAITING_PUBLICATION, TaskStatus::SUSPENDED, TaskStatus::CANCELLED}},
    {TaskStatus::AWAITING_PUBLICATION,
     {TaskStatus::DONE, TaskStatus::REJECTED, TaskStatus::CANCELLED, TaskStatus::CHECKING}},
    {TaskStatus::CHECKING, {TaskStatus::AWAITING_PUBLICATION, TaskStatus::REJECTED, TaskStatus::CANCELLED}},
    {TaskStatus::REJECTED, {TaskStatus::RUNNING, TaskStatus::CANCELLED}},
    {TaskStatus::SUSPENDED, {TaskStatus::RUNNING, TaskStatus::CANCELLED}},
    {TaskStatus::DONE, {}},
    {TaskStatus::CANCELLED, {}},
};

// Only the first entry whose source is `current` is searched, then the loop breaks. Example: done
// -> running finds done's empty list and throws "Illegal transition: done -> running". A `current`
// missing from the table throws too.
void validate_transition(TaskStatus current, TaskStatus target) {
    for (const auto& [from, targets] : ALLOWED_TRANSITIONS) {
        if (from != current) continue;
        for (TaskStatus t : targets)
            if (t == target) return;
        break;
    }
    throw IllegalTransitionError("Illegal transition: " + std::string(to_text(current)) + " -> " +
                                 std::string(to_text(target)));
}

// ---- errors -----------------------------------------------------------------------

bool SqliteError::is_constraint() const { return primary_code() == SQLITE_CONSTRAINT; }
// Compares the primary code, so every extended variant of a busy error counts.
bool SqliteError::is_busy() const { return primary_code() == SQLITE_BUSY; }

// ---- records ----------------------------------------------------------------------

bool Task::held() const {
    // A ticked box on a rejected or suspended task still holds it; on a done or cancelled task it
    // does not.
    return wait_for_approval && status != TaskStatus::DONE && status != TaskStatus::CANCELLED;
}

std::string Task::task_id() const { return format_task_id(id); }

std::string CompletedRow::task_id() const { return format_task_id(id); }

std::string Session::label() const {
    if (!task_id) return text::upper(role);
    // A task-less row shows its role upper-cased, e.g. "zuz_review" -> "ZUZ_REVIEW". Task 1
    // attempt 2 gives "TASK-001 #2", and a missing attempt prints "None".
    return format_task_id(*task_id) + " #" + (attempt ? std::to_string(*attempt) : std::string("None"));
}

// ---- identifiers, time, roles --------------------------------------------------------

std::string utc_now() { return text::utc_text(text::Clock::now()); }

namespace {
std::string padded_id(const char* prefix, std::int64_t number) {
    char buf[32];
    // The width 3 is a minimum: 7 -> "007", 1234 -> "1234". printf counts a minus sign in the
    // width, so -5 -> "-05".
    std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(number));
    return std::string(prefix) + buf;
}
}  // namespace

std::string format_task_id(std::int64_t task_id) { return padded_id("TASK-", task_id); }

std::string format_report_id(std::int64_t number) { return padded_id("REPORT-", number); }

// Surrounding whitespace is stripped first and the prefix is matched case-insensitively, so "
// task-007 " gives 7. "TASK-0" parses to 0 and is refused, and the error quotes the value as
// passed.
std::int64_t parse_task_id(std::string_view value) {
    std::string rest = text::strip(value);
    if (text::starts_with(text::lower(rest), "task-")) {
        // The prefix test is made on the lower-cased text; the drop counts
        // characters of the original, which may be wider than ASCII.
        std::u32string cps = text::decode(rest);
        rest = text::encode(std::u32string_view(cps).substr(std::min<std::size_t>(5, cps.size())));
    }
    std::optional<std::int64_t> number = text::parse_int(rest);
    if (!number || *number < 1) throw ZarvDataError("Invalid task id: " + text::quoted(value));
    return *number;
}

// The inverse of caller_of; any other caller throws std::out_of_range with the quoted text.
std::string review_role(std::string_view caller) {
    if (caller == ZUZ_ROLE) return std::string(ZUZ_REVIEW_ROLE);
    if (caller == APM_ROLE) return std::string(APM_REVIEW_ROLE);
    throw std::out_of_range(text::quoted(caller));
}

std::string caller_of(std::string_view role) {
    if (role == ZUZ_REVIEW_ROLE) return std::string(ZUZ_ROLE);
    if (role == APM_REVIEW_ROLE) return std::string(APM_ROLE);
    throw std::out_of_range(text::quoted(role));
}

namespace detail {

// The end is parsed first, so when both texts are bad the end is the one reported. Truncation is
// toward zero: 90.7 s -> 90, -0.5 s -> 0.
std::int64_t duration(std::string_view started_at, std::string_view ended_at) {
    auto end = text::parse_iso8601(ended_at);
    if (!end) throw std::invalid_argument("Invalid isoformat string: " + text::quoted(ended_at));
    auto start = text::parse_iso8601(started_at);
    if (!start) throw std::invalid_argument("Invalid isoformat string: " + text::quoted(started_at));
    if (start->has_offset != end->has_offset)
        throw std::invalid_argument("can't subtract offset-naive and offset-aware datetimes");
    return static_cast<std::int64_t>(std::trunc(end->seconds - start->seconds));
}

}  // namespace detail

// ---- values and rows ------------------------------------------------------------------

namespace {
// Declared [[noreturn]], so the accessors below need no return statement after calling it.
[[noreturn]] void wrong_type(const char* wanted) {
    throw std::invalid_argument(std::string("database value is not ") + wanted);
}
}  // namespace

// Strict: a stored real throws here, while real() widens a stored integer.
std::int64_t Value::integer() const {
    if (auto* v = std::get_if<std::int64_t>(&data_)) return *v;
    wrong_type("an integer");
}

double Value::real() const {
    if (auto* v = std::get_if<double>(&data_)) return *v;
    if (auto* v = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*v);
    wrong_type("a number");
}

// Returns a reference into this Value, valid only while the Value lives.
const std::string& Value::text() const {
    if (auto* v = std::get_if<std::string>(&data_)) return *v;
    wrong_type("a text");
}

// A null gives std::nullopt, but a non-null value of another type still throws through integer().
std::optional<std::int64_t> Value::opt_integer() const {
    if (is_null()) return std::nullopt;
    return integer();
}

std::optional<std::string> Value::opt_text() const {
    if (is_null()) return std::nullopt;
    return text();
}

// Every row of one result shares a single column-name vector through the shared_ptr.
Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

// When a result repeats a column name, the first one wins. The loop is bounded by both sizes, so a
// short value list cannot be over-read.
const Value& Row::get(std::string_view column) const {
    const auto& names = *columns_;
    for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i)
        if (names[i] == column) return values_[i];
    throw std::out_of_range("No item with that key: " + text::quoted(column));
}

// Looks only at the names, not at whether a value exists for that position.
bool Row::has(std::string_view column) const {
    for (const auto& name : *columns_)
        if (name == column) return true;
    return false;
}

// ---- connections ------------------------------------------------------------------

namespace {

[[noreturn]] void throw_sqlite(sqlite3* db, int rc) {
    // With a handle, the connection's own message and extended code are used. Without one,
    // SQLite's generic text for `rc` is used.
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw SqliteError(db ? sqlite3_extended_errcode(db) : rc, msg ? msg : sqlite3_errstr(rc));
}

// True when the statement's first word is one of the writes before which the
// connection opens a transaction by itself.
bool opens_transaction(std::string_view sql) {
    // Only the first alphabetic word after leading whitespace is read, lower-cased: "  Update
    // tasks" counts, while "WITH x AS (...) UPDATE" starts with "with" and opens nothing.
    std::size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::size_t j = i;
    while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
    std::string word = text::ascii_lower(sql.substr(i, j - i));
    return word == "insert" || word == "update" || word == "delete" || word == "replace";
}

// Owns one prepared statement; finalized when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) : db_(db) {
        const char* tail = nullptr;
        // The whole text is prepared, and `tail` points just past the first statement.
        int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
        if (rc != SQLITE_OK) throw_sqlite(db, rc);
        // SQLite yields no statement for text that is empty or only whitespace or comments.
        if (stmt_ == nullptr) throw std::invalid_argument("empty SQL statement");
        // After the first statement only whitespace and semicolons may follow: "COMMIT;" is
        // accepted, "SELECT 1; SELECT 2" is refused. stmt_ is finalized by hand because the
        // destructor does not run when a constructor throws.
        for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
            if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
                sqlite3_finalize(stmt_);
                throw std::invalid_argument("You can only execute one statement at a time.");
            }
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(const Params& params) {
        // The count must match exactly; SQLite's indexes start at 1, hence i + 1.
        int expected = sqlite3_bind_parameter_count(stmt_);
        if (expected != static_cast<int>(params.size()))
            throw std::invalid_argument("Incorrect number of bindings supplied. The current statement uses " +
                                        std::to_string(expected) + ", and there are " +
                                        std::to_string(params.size()) + " supplied.");
        for (int i = 0; i < expected; ++i) {
            const Value& v = params[static_cast<std::size_t>(i)];
            int rc = SQLITE_OK;
            if (v.is_null()) {
                rc = sqlite3_bind_null(stmt_, i + 1);
            } else if (v.is_integer()) {
                rc = sqlite3_bind_int64(stmt_, i + 1, v.integer());
            } else if (v.is_real()) {
                rc = sqlite3_bind_double(stmt_, i + 1, v.real());
            } else {
                const std::string& s = v.text();
                // SQLITE_TRANSIENT makes SQLite copy the text, so `params` need not outlive the
                // step.
                rc = sqlite3_bind_text64(stmt_, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
            if (rc != SQLITE_OK) throw_sqlite(db_, rc);
        }
    }

    // Steps to the end, collecting every row.
    std::vector<Row> run() {
        std::vector<Row> rows;
        // The names are read once, at the first row. An empty result returns no rows and never
        // reads the names.
        std::shared_ptr<std::vector<std::string>> names;
        for (;;) {
            int rc = sqlite3_step(stmt_);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) throw_sqlite(db_, rc);
            int n = sqlite3_column_count(stmt_);
            if (!names) {
                names = std::make_shared<std::vector<std::string>>();
                for (int c = 0; c < n; ++c) {
                    const char* name = sqlite3_column_name(stmt_, c);
                    names->emplace_back(name ? name : "");
                }
            }
            std::vector<Value> values;
            values.reserve(static_cast<std::size_t>(n));
            for (int c = 0; c < n; ++c) values.push_back(column(c));
            rows.emplace_back(names, std::move(values));
        }
        return rows;
    }

private:
    Value column(int c) {
        switch (sqlite3_column_type(stmt_, c)) {
            case SQLITE_INTEGER:
                return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, c)));
            case SQLITE_FLOAT:
                return Value(sqlite3_column_double(stmt_, c));
            case SQLITE_NULL:
                return Value();
            // A blob is kept byte for byte in a string. A null pointer, as for an empty blob,
            // gives an empty string.
            case SQLITE_BLOB: {
                const void* p = sqlite3_column_blob(stmt_, c);
                int len = sqlite3_column_bytes(stmt_, c);
                return Value(std::string(static_cast<const char*>(p), p ? static_cast<std::size_t>(len) : 0));
            }
            default: {
                const unsigned char* p = sqlite3_column_text(stmt_, c);
                int len = sqlite3_column_bytes(stmt_, c);
                return Value(std::string(reinterpret_cast<const char*>(p), p ? static_cast<std::size_t>(len) : 0));
            }
        }
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

// On failure the half-opened handle is closed before SqliteError is thrown. On success, extended
// codes are switched on and a locked file is waited on for up to 5000 ms before SQLITE_BUSY.
Connection Connection::open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    // SQLite's Unix layer opens the database and its journal with O_CLOEXEC,
    // so no agent child inherits them.
    // A connection lives within one call on one thread, so SQLite's own
    // per-connection mutex is pure cost.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
    flags |= SQLITE_OPEN_EXRESCODE;
#endif
    // The name is a plain file name.  SQLite builds that accept URI names
    // would read a relative "file:..." path as a URI (with options such as
    // mode= or vfs=), so such a path is spelled from the current folder.
    std::string name = file.string();
    // Example: "file:a.db" is opened as "./file:a.db", so it is never read as a URI.
    if (name.rfind("file:", 0) == 0) name = "./" + name;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        int code = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw SqliteError(code, msg);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    return Connection(db);
}

// The source is left with a null handle, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// Closes this object's own handle before taking over the other's. Self-assignment is skipped so
// the handle is not closed under itself.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    if (db_) {
        // Every statement is finalized by now; closing rolls back an open
        // transaction.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// The statement is prepared and bound before BEGIN, so a bad statement or wrong binding throws
// without opening a transaction. A write run in autocommit mode leaves a transaction open that
// lasts until commit, rollback or close.
std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
    if (!db_) throw std::logic_error("Cannot operate on a closed database.");
    Statement stmt(db_, sql);
    stmt.bind(params);
    if (opens_transaction(sql) && sqlite3_get_autocommit(db_)) {
        Statement begin(db_, "BEGIN");
        begin.run();
    }
    return stmt.run();
}

// The statement still runs to its end; every row after the first is discarded.
std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
    std::vector<Row> rows = query(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::int64_t Connection::execute(std::string_view sql, const Params& params) {
    query(sql, params);
    // SQLite's count of rows changed by the latest INSERT, UPDATE or DELETE. The guarded writes
    // compare it with 1.
    return sqlite3_changes64(db_);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// False for a closed connection as well as in autocommit mode.
bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

// Commit and rollback do nothing when no transaction is open.
void Connection::commit() {
    if (in_transaction()) execute("COMMIT");
}

void Connection::rollback() {
    if (in_transaction()) execute("ROLLBACK");
}

void Connection::rollback_quietly() noexcept {
    try {
        rollback();
    } catch (...) {
        // The close that follows discards the transaction anyway.
    }
}

}  // namespace zarv::db
