// The project database: the SQLite file `.zarv/zarv.db` of one project, its
// schema and additive upgrade, the records, states and identifiers of tasks
// and sessions, and every read and guarded write of them.  No other module
// runs SQL on that file.
//
// Every operation opens its own short connection (see db/sql.hpp, the
// module's own SQL layer) and closes it before it returns; nothing is pooled.
// Several processes write the file at once: a state change is one guarded
// statement or one transaction, and a lost race is a negative result
// (false / std::nullopt), never an exception.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarv::db {

// ---- constants ------------------------------------------------------------------

inline constexpr std::string_view DB_DIRNAME = ".zarv";
inline constexpr std::string_view DB_FILENAME = "zarv.db";

inline constexpr std::string_view ZUZ_ROLE = "zuz";
inline constexpr std::string_view APM_ROLE = "apm";
inline constexpr std::string_view QA_ROLE = "qa";
inline constexpr std::string_view ZUZ_REVIEW_ROLE = "zuz_review";
inline constexpr std::string_view APM_REVIEW_ROLE = "apm_review";
inline constexpr std::array<std::string_view, 2> REVIEW_ROLES{ZUZ_REVIEW_ROLE, APM_REVIEW_ROLE};

inline constexpr std::array<std::string_view, 4> VERDICTS{"pass", "fix", "recheck", "operator"};

inline constexpr std::string_view REQUEST_PUBLISH = "publish";
inline constexpr std::string_view REQUEST_SEND_BACK = "send_back";

inline constexpr std::string_view LOAD_REVIEW_NOTE = "load review";
inline constexpr std::string_view FIRST_START_NOTE = "first start";

inline constexpr std::array<std::string_view, 4> COMPLEXITIES{"low", "medium", "high", "extreme"};
inline constexpr std::string_view DEFAULT_COMPLEXITY = "medium";

inline constexpr std::string_view LEGACY_CLI = "agy";

inline constexpr std::array<std::string_view, 2> FINISHED{"done", "cancelled"};
inline constexpr std::int64_t COMPLETED_CAP = 2000;

inline constexpr std::string_view CONFLICT_HEAD = "Merge conflict with main";
inline constexpr std::int64_t CONFLICT_ROUNDS = 2;

// ---- schema -----------------------------------------------------------------------
// The role texts in the partial unique indexes must agree with the role
// constants above.

inline constexpr std::string_view TASKS_DDL =
    "CREATE TABLE IF NOT EXISTS tasks ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "assigned_agent TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "merge_commit_hash TEXT, "
    "wait_for_approval INTEGER NOT NULL DEFAULT 0, "
    "auto_approve_error TEXT, "
    "complexity TEXT, "
    "plan_refs TEXT, "
    "request TEXT, "
    "depends_on TEXT"
    ")";

inline constexpr std::string_view SESSIONS_DDL =
    "CREATE TABLE IF NOT EXISTS sessions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "role TEXT NOT NULL, "
    "task_id INTEGER REFERENCES tasks(id) ON DELETE CASCADE, "
    "attempt INTEGER, "
    "status TEXT NOT NULL, "
    "started_at TEXT NOT NULL, "
    "ended_at TEXT, "
    "start_commit TEXT, "
    "duration INTEGER, "
    "changes_applied TEXT, "
    "notes TEXT, "
    "feedback TEXT, "
    "submission_hash TEXT, "
    "submission_failures INTEGER NOT NULL DEFAULT 0, "
    "cli TEXT, "
    "model TEXT, "
    "effort TEXT, "
    "qa_task INTEGER REFERENCES tasks(id) ON DELETE CASCADE, "
    "verdict TEXT, "
    "conversation TEXT, "
    "UNIQUE (task_id, attempt), "
    "CHECK ((task_id IS NULL) = (attempt IS NULL)), "
    "CHECK (task_id IS NULL OR start_commit IS NOT NULL)"
    ")";

inline constexpr std::string_view PROJECT_STATE_DDL =
    "CREATE TABLE IF NOT EXISTS project_state ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "load_review INTEGER NOT NULL DEFAULT 0, "
    "apm_brief TEXT"
    ")";

inline constexpr std::string_view REPORT_NUMBERS_DDL =
    "CREATE TABLE IF NOT EXISTS report_numbers ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "created_at TEXT NOT NULL"
    ")";

inline constexpr std::string_view ONE_ACTIVE_ZUZ_DDL =
    "CREATE UNIQUE INDEX IF NOT EXISTS one_active_zuz ON sessions (role) "
    "WHERE role = 'zuz' AND status = 'active'";

inline constexpr std::string_view ONE_ACTIVE_APM_DDL =
    "CREATE UNIQUE INDEX IF NOT EXISTS one_active_apm ON sessions (role) "
    "WHERE role = 'apm' AND status = 'active'";

inline constexpr std::string_view ONE_ACTIVE_QA_DDL =
    "CREATE UNIQUE INDEX IF NOT EXISTS one_active_qa ON sessions (qa_task) "
    "WHERE role = 'qa' AND status = 'active'";

inline constexpr std::string_view ONE_ACTIVE_REVIEW_DDL =
    "CREATE UNIQUE INDEX IF NOT EXISTS one_active_review ON sessions (role) "
    "WHERE role IN ('zuz_review', 'apm_review') AND status = 'active'";

// ---- states -----------------------------------------------------------------------

enum class TaskStatus {
    PENDING,
    RUNNING,
    AWAITING_PUBLICATION,
    CHECKING,
    DONE,
    REJECTED,
    SUSPENDED,
    CANCELLED,
};

enum class SessionStatus {
    ACTIVE,
    COMPLETED,
    CLOSED,
    ABORTED,
};

inline constexpr std::array<TaskStatus, 8> ALL_TASK_STATUSES{
    TaskStatus::PENDING,   TaskStatus::RUNNING,  TaskStatus::AWAITING_PUBLICATION,
    TaskStatus::CHECKING,  TaskStatus::DONE,     TaskStatus::REJECTED,
    TaskStatus::SUSPENDED, TaskStatus::CANCELLED,
};
inline constexpr std::array<SessionStatus, 4> ALL_SESSION_STATUSES{
    SessionStatus::ACTIVE, SessionStatus::COMPLETED, SessionStatus::CLOSED, SessionStatus::ABORTED};

// The stored lower-case text of a state ("awaiting_publication").
std::string_view to_text(TaskStatus status);
std::string_view to_text(SessionStatus status);

// The state whose text is `text`; std::invalid_argument for any other text.
TaskStatus task_status_from_text(std::string_view text);
SessionStatus session_status_from_text(std::string_view text);

// A state compares equal to its text.
inline bool operator==(TaskStatus status, std::string_view text) { return to_text(status) == text; }
inline bool operator==(SessionStatus status, std::string_view text) { return to_text(status) == text; }

// Every task state with the states it may move to, in table order.  `done`
// and `cancelled` are final; no state is a target of itself.
using TransitionTable = std::vector<std::pair<TaskStatus, std::vector<TaskStatus>>>;
extern const TransitionTable ALLOWED_TRANSITIONS;

// ---- errors -----------------------------------------------------------------------

// A precondition of the data layer does not hold.  what() is the sentence
// shown to the user.
class ZarvDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TaskNotFoundError : public ZarvDataError {
public:
    using ZarvDataError::ZarvDataError;
};

class IllegalTransitionError : public ZarvDataError {
public:
    using ZarvDataError::ZarvDataError;
};

class LegacyDatabaseError : public ZarvDataError {
public:
    using ZarvDataError::ZarvDataError;
};

// An error of the SQLite library, passed on unchanged: what() is SQLite's own
// message ("UNIQUE constraint failed: sessions.role", "database is locked").
class SqliteError : public std::runtime_error {
public:
    SqliteError(int extended_code, const std::string& message)
        : std::runtime_error(message), code_(extended_code) {}
    int code() const { return code_; }                 // extended result code
    int primary_code() const { return code_ & 0xff; }  // SQLITE_CONSTRAINT, SQLITE_BUSY, ...
    bool is_constraint() const;                        // uniqueness, CHECK, NOT NULL, foreign key
    bool is_busy() const;                              // a lock held past the busy wait

private:
    int code_;
};

// ---- records ----------------------------------------------------------------------

// One row of the tasks table.
struct Task {
    std::int64_t id = 0;
    std::string name;
    TaskStatus status = TaskStatus::PENDING;
    std::string assigned_agent;
    std::string body;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> merge_commit_hash;
    bool wait_for_approval = false;
    std::optional<std::string> auto_approve_error;
    std::optional<std::string> complexity;
    std::vector<std::string> plan_refs;
    std::optional<std::string> request;
    std::vector<std::int64_t> depends_on;

    // The wait-for-approval box ticked on a task that is not finished.
    bool held() const;
    // The display id, "TASK-001".
    std::string task_id() const;

    bool operator==(const Task&) const = default;
};

// One row of the sessions table: one agent process.
struct Session {
    std::int64_t id = 0;
    std::string role;
    std::optional<std::int64_t> task_id;
    std::optional<std::int64_t> attempt;
    SessionStatus status = SessionStatus::ACTIVE;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::optional<std::string> start_commit;
    std::optional<std::int64_t> duration;
    std::optional<std::string> changes_applied;
    std::optional<std::string> notes;
    std::optional<std::string> feedback;
    std::optional<std::string> submission_hash;
    std::int64_t submission_failures = 0;
    std::optional<std::string> cli;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::int64_t> qa_task;
    std::optional<std::string> verdict;
    std::optional<std::string> conversation;

    // "ZUZ", "QA", "APM_REVIEW" for a task-less row; "TASK-001 #2" for a
    // worker's attempt.
    std::string label() const;

    bool operator==(const Session&) const = default;
};

// One finished task in the completed list.
struct CompletedRow {
    std::int64_t id = 0;
    std::string name;
    std::string status;  // "done" or "cancelled"
    std::string updated_at;
    std::optional<std::string> complexity;
    std::optional<std::string> model;

    std::string task_id() const;

    bool operator==(const CompletedRow&) const = default;
};

// ---- identifiers, time, roles --------------------------------------------------------

// The current UTC time to the second: "2026-01-02T03:04:05+00:00".
std::string utc_now();

// "TASK-001", "TASK-042", "TASK-1234".
std::string format_task_id(std::int64_t task_id);
// "REPORT-001".
std::string format_report_id(std::int64_t number);

// The task number that "TASK-7", "task-007", " 7 " or "+7" names (at least 1);
// ZarvDataError "Invalid task id: '<value as passed>'" otherwise.
std::int64_t parse_task_id(std::string_view value);

// IllegalTransitionError "Illegal transition: done -> running" unless the
// move is in ALLOWED_TRANSITIONS.
void validate_transition(TaskStatus current, TaskStatus target);

// "zuz" -> "zuz_review", "apm" -> "apm_review"; std::out_of_range otherwise.
std::string review_role(std::string_view caller);
// "zuz_review" -> "zuz", "apm_review" -> "apm"; std::out_of_range otherwise.
std::string caller_of(std::string_view role);

namespace detail {
// Whole seconds from `started_at` to `ended_at` (ISO 8601 texts), the
// fraction truncated toward zero; negative when the end lies before the
// start.  std::invalid_argument for a text that is not a date-time or for a
// pair where one has an offset and the other not.
std::int64_t duration(std::string_view started_at, std::string_view ended_at);
}  // namespace detail

// <project_root>/.zarv/zarv.db, neither made absolute nor resolved.
std::filesystem::path db_path(const std::filesystem::path& project_root);

// Creates the folder and file when missing, refuses a legacy file
// (LegacyDatabaseError, the file left as it was), upgrades an older one,
// makes every table, index and the project-state row exist, and seeds the
// task counter (only when this call created the file) and the report counter
// (only when this call created its table).  Returns db_path(project_root).
std::filesystem::path init_db(const std::filesystem::path& project_root, std::int64_t start_after = 0,
                              std::int64_t reports_after = 0);


// ---- task rows ----------------------------------------------------------------------

namespace detail {
// The open-task condition, "status NOT IN ('done', 'cancelled')".  Defined
// here (inline) so that it is built before any static of a file that
// includes this header.
inline const std::string OPEN_SQL =
    "status NOT IN ('" + std::string(FINISHED[0]) + "', '" + std::string(FINISHED[1]) + "')";

}  // namespace detail

// Inserts a pending task and returns its number.  Empty or absent lists are
// stored as NULL, others as JSON arrays.
std::int64_t insert_task(const std::filesystem::path& project_root, const std::string& name,
                         const std::string& assigned_agent, const std::string& body,
                         const std::optional<std::string>& complexity = std::nullopt,
                         const std::optional<std::vector<std::string>>& plan_refs = std::nullopt,
                         const std::optional<std::vector<std::int64_t>>& depends_on = std::nullopt);

// TaskNotFoundError "No such task: TASK-007" when there is no such row.
Task get_task(const std::filesystem::path& project_root, std::int64_t task_id);

std::vector<Task> list_tasks(const std::filesystem::path& project_root);
std::vector<Task> list_open_tasks(const std::filesystem::path& project_root);
std::vector<Task> find_tasks_by_status(const std::filesystem::path& project_root, TaskStatus status);
std::vector<Task> tasks_with_request(const std::filesystem::path& project_root);

// The cards one task still waits for: (named id, its state), in the card's
// order; a missing card shows as cancelled, a done card not at all.
using Waits = std::vector<std::pair<std::int64_t, TaskStatus>>;

// Task id -> Waits, in the order the tasks were given.
class WaitMap {
public:
    using Entry = std::pair<std::int64_t, Waits>;

    bool contains(std::int64_t task_id) const { return index_.count(task_id) != 0; }
    // std::out_of_range for a task that was not given.
    const Waits& at(std::int64_t task_id) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    // Sets the waits of a task; a task set again keeps its first position.
    void set(std::int64_t task_id, Waits waits);

    bool operator==(const WaitMap& other) const { return entries_ == other.entries_; }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::int64_t, std::size_t> index_;
};

WaitMap waits_for(const std::filesystem::path& project_root, const std::vector<Task>& tasks);

// Pending tasks, oldest first, that wait for nothing.
std::vector<Task> ready_tasks(const std::filesystem::path& project_root);

// Deletes the task with its worker and QA rows; TaskNotFoundError when
// missing.
void delete_task(const std::filesystem::path& project_root, std::int64_t task_id);

// Draws the next report number; a number is never given twice.
std::int64_t next_report_number(const std::filesystem::path& project_root);

// ---- session rows -------------------------------------------------------------------

// The named options of a session insert.
// (Every member has an initializer so that callers may name only some.)
struct SessionOptions {
    std::optional<std::string> cli = {};
    std::optional<std::string> model = {};
    std::optional<std::string> effort = {};
    std::optional<std::int64_t> qa_task = {};
    std::optional<std::string> conversation = {};
};

// Opens one active session row and returns it as stored.  A worker row's
// role must be its task's agent; a refused row raises ZarvDataError
// "Cannot open a <role> session: <SQLite's message>".
Session insert_session(const std::filesystem::path& project_root, const std::string& role,
                       std::optional<std::int64_t> task_id = std::nullopt,
                       const std::optional<std::string>& start_commit = std::nullopt,
                       const std::optional<std::string>& feedback = std::nullopt,
                       const std::optional<std::string>& started_at = std::nullopt,
                       const SessionOptions& options = {});

// ZarvDataError "No such session: <id>" when there is no such row.
Session get_session(const std::filesystem::path& project_root, std::int64_t session_id);
std::vector<Session> list_sessions_for_task(const std::filesystem::path& project_root, std::int64_t task_id);
std::optional<Session> latest_session_for_task(const std::filesystem::path& project_root, std::int64_t task_id);
std::vector<Session> qa_rows(const std::filesystem::path& project_root, std::int64_t task_id);
std::vector<Session> active_sessions(const std::filesystem::path& project_root);
// Every worker attempt (a row with a task) still `completed`: submitted and
// not yet closed; by task, then attempt.
std::vector<Session> completed_attempts(const std::filesystem::path& project_root);

// Moves the row from `expected` to `target`; the first move out of active
// stamps the end.  False when the row is not in `expected`.
bool set_session_status_if(const std::filesystem::path& project_root, std::int64_t session_id,
                           SessionStatus expected, SessionStatus target,
                           const std::optional<std::string>& ended_at = std::nullopt);

// Ends an attempt that its process left: the session from active to
// aborted (stamping its end) and its task from running to suspended, in one
// transaction, so a crash cannot leave a running task whose attempt ended.
// False, writing nothing, when the session is not active; a task no longer
// running keeps its state.
bool end_attempt(const std::filesystem::path& project_root, std::int64_t session_id, std::int64_t task_id,
                 const std::optional<std::string>& ended_at = std::nullopt);

// Moves an active row to completed with the agent's report.
Session complete_session(const std::filesystem::path& project_root, std::int64_t session_id,
                         const std::string& changes_applied, const std::optional<std::string>& notes = std::nullopt,
                         const std::optional<std::string>& ended_at = std::nullopt);

// Records the conversation id once; false when one is already there.
bool set_conversation(const std::filesystem::path& project_root, std::int64_t session_id,
                      const std::string& conversation);

// Replaces program, model and effort of a row that is still active.
bool set_session_choice(const std::filesystem::path& project_root, std::int64_t session_id,
                        const std::optional<std::string>& cli, const std::optional<std::string>& model,
                        const std::optional<std::string>& effort);

// Counts one refused submission of an active row; the new count, or
// std::nullopt when the row is missing or no longer active.
std::optional<std::int64_t> count_submission_failure(const std::filesystem::path& project_root,
                                                     std::int64_t session_id);

// Removes the row; a missing id is no error.
void delete_session(const std::filesystem::path& project_root, std::int64_t session_id);

// ---- status moves, project state, attempts, requests, derived conditions, snapshot reads
// Task status moves and publication.  The moves that return a Task re-read
// the row after their write; those that return bool are one guarded write
// whose result says whether exactly one row changed.

// Validated move from the state read to `status`.  The write is guarded on
// the state read: when another process moved the task in between, the move
// is judged again against the newer state (IllegalTransitionError when that
// state does not allow it), so a cancel is never overwritten.
Task update_task_status(const std::filesystem::path& project_root, std::int64_t task_id, TaskStatus status);

// `expected` -> `target` while the task is still in `expected`; the pair is
// validated before the database is opened.  False when the task is missing
// or has moved.
bool update_task_status_if(const std::filesystem::path& project_root, std::int64_t task_id, TaskStatus expected,
                           TaskStatus target);

// Any state to any state, without validation.
Task force_task_status(const std::filesystem::path& project_root, std::int64_t task_id, TaskStatus status);

// Puts a task back where a failed start took it from (`running` back to
// `pending`, `rejected` or `suspended`; `checking` back to
// `awaiting_publication`) while it is still in `expected`; no validation.
bool revert_status(const std::filesystem::path& project_root, std::int64_t task_id, TaskStatus expected,
                   TaskStatus target);

// Ticks (`on`) or unticks the wait-for-approval box and stamps the task.
// IllegalTransitionError "TASK-007 is 'done'; its wait-for-approval box
// cannot change." on a finished task, also when it finished while the call
// ran.
Task set_wait_for_approval(const std::filesystem::path& project_root, std::int64_t task_id, bool on);

// Stores (or, with std::nullopt, clears) why an awaiting task waits; no
// effect on a task in another state.  `updated_at` is not stamped.
void set_auto_approve_error(const std::filesystem::path& project_root, std::int64_t task_id,
                            const std::optional<std::string>& error);

// Writes the merge commit whatever the state and stamps the task.
Task set_merge_commit(const std::filesystem::path& project_root, std::int64_t task_id,
                      const std::string& commit_hash);

// `awaiting_publication` -> `done` with the merge commit, or the merge commit
// onto a `done` task that lacks one.  False when a merge commit is already
// stored or the task is in any other state.
bool record_publication(const std::filesystem::path& project_root, std::int64_t task_id,
                        const std::string& commit_hash);

// `awaiting_publication` -> `rejected`, clearing a waiting request.
bool reject_task(const std::filesystem::path& project_root, std::int64_t task_id);

// Cancels a task that is still in `expected` and aborts its active worker
// and QA rows, all with one stamp, in one immediate transaction.
// IllegalTransitionError before any database access when `expected` is
// finished.
bool end_task(const std::filesystem::path& project_root, std::int64_t task_id, TaskStatus expected);

// Project state and task-less sessions.

// The program, model and effort a session is launched with.
struct Choice {
    std::optional<std::string> cli{};
    std::optional<std::string> model{};
    std::optional<std::string> effort{};

    bool operator==(const Choice&) const = default;
};

namespace detail {
// Start-marker value -> the start note of ZUZ's next session.
extern const std::vector<std::pair<std::int64_t, std::string_view>> START_NOTES;
// "NOT EXISTS (SELECT 1 FROM sessions WHERE role = 'apm' AND status = 'active')"
extern const std::string NO_ACTIVE_APM;
}  // namespace detail

// Sets ZUZ's start marker to 1 (`on`) or 0.
void set_load_review(const std::filesystem::path& project_root, bool on = true);
// Sets ZUZ's start marker to 2 (a new project).
void set_first_start(const std::filesystem::path& project_root);

// The brief waiting for APM's next start.
std::optional<std::string> apm_brief(const std::filesystem::path& project_root);
// Leaves, replaces or (std::nullopt) discards the brief; false, with nothing
// written, while an APM session is active.
bool set_apm_brief(const std::filesystem::path& project_root, const std::optional<std::string>& brief);
bool discard_apm_brief(const std::filesystem::path& project_root);

// Opens APM's session with the waiting brief and takes the brief, in one
// immediate transaction.  std::nullopt when no brief waits; ZarvDataError
// "APM is already running." while an APM session is active.
std::optional<Session> reserve_apm(const std::filesystem::path& project_root,
                                   const std::optional<std::string>& cli = std::nullopt,
                                   const std::optional<std::string>& model = std::nullopt,
                                   const std::optional<std::string>& effort = std::nullopt);

// Opens ZUZ's session with the start note of the marker and clears the
// marker, in one immediate transaction.  ZarvDataError "Cannot open an zuz
// session: ..." while a ZUZ session is active.
Session reserve_zuz(const std::filesystem::path& project_root, const std::optional<std::string>& cli = std::nullopt,
                    const std::optional<std::string>& model = std::nullopt,
                    const std::optional<std::string>& effort = std::nullopt);

// Opens a waiting review (no program chosen yet) for one of REVIEW_ROLES.
Session insert_review(const std::filesystem::path& project_root, const std::string& role,
                      const std::string& start_message);

// Gives a failed ZUZ or APM start its start message back: the marker, or the
// brief while no newer brief waits.  Other rows write nothing.
void restore_start(const std::filesystem::path& project_root, const Session& session);

// Worker attempts, QA checks and submissions.

// The named options of a worker attempt's start.
struct AttemptOptions {
    std::optional<std::string> feedback{};
    std::optional<std::string> cli{};
    std::optional<std::string> model{};
    std::optional<std::string> effort{};
    std::optional<std::string> conversation{};
};

// `expected` (pending, rejected or suspended) -> running, clearing the
// request and the reason, and opens the attempt's row, in one immediate
// transaction.  std::nullopt when the task has moved; ZarvDataError "Cannot
// open a worker session: ..." when the row is refused (the task stays).
std::optional<Session> begin_attempt(const std::filesystem::path& project_root, std::int64_t task_id,
                                     TaskStatus expected, const std::optional<std::string>& start_commit,
                                     const AttemptOptions& options = {});

// awaiting_publication -> checking and opens QA's row, in one immediate
// transaction.  std::nullopt when the task has moved; ZarvDataError "Cannot
// open a qa session: ..." while a QA check of the task is active.
std::optional<Session> begin_check(const std::filesystem::path& project_root, std::int64_t task_id,
                                   const std::optional<std::string>& start_commit, const Choice& choice = {});

// Completes the task's active QA row with its verdict (one of VERDICTS) and
// findings.  std::nullopt when no QA row of the task is active.
std::optional<Session> record_verdict(const std::filesystem::path& project_root, std::int64_t task_id,
                                      const std::string& verdict, const std::string& findings);

// checking -> `status` (awaiting_publication, rejected or cancelled), writing
// `request` and `error` as given.
bool end_check(const std::filesystem::path& project_root, std::int64_t task_id, TaskStatus status,
               const std::optional<std::string>& request, const std::optional<std::string>& error);

// The worker's session active -> completed with its report, and its task
// running -> awaiting_publication, together or not at all.
bool record_submission(const std::filesystem::path& project_root, std::int64_t session_id,
                       const std::string& submission_hash, const std::string& changes_applied,
                       const std::optional<std::string>& notes = std::nullopt,
                       const std::optional<std::string>& ended_at = std::nullopt);

// Operator requests and send-backs: one guarded statement each, true when
// it changed the task.

// Leaves ZUZ's request on an awaiting task whose box is unticked and which
// has no request waiting.
bool leave_request(const std::filesystem::path& project_root, std::int64_t task_id, const std::string& request);
// Removes the request while it is still exactly `request`, in any state.
bool clear_request(const std::filesystem::path& project_root, std::int64_t task_id, const std::string& request);
// Takes the waiting `request`: awaiting_publication -> rejected with `note`
// for the worker.
bool send_back(const std::filesystem::path& project_root, std::int64_t task_id, const std::string& request,
               const std::string& note);
// Sends a conflicting submission back with `note` unless a request waits.
bool conflict_back(const std::filesystem::path& project_root, std::int64_t task_id, const std::string& note);
// Puts a send-back's note back on a rejected task, with why its start failed.
bool keep_send_back(const std::filesystem::path& project_root, std::int64_t task_id, const std::string& note,
                    const std::string& reason);

// Derived task conditions.

// QA rows that gave a verdict.
std::int64_t qa_rounds(const std::vector<Session>& rows);
// Worker attempts started by a conflict send-back.
std::int64_t conflict_rounds(const std::vector<Session>& sessions);
// An awaiting task with a stored reason whose conflict rounds are used up.
bool conflict_waits(const std::filesystem::path& project_root, const Task& task);
// An awaiting task with a stored reason that is not a conflict wait.
bool publish_failed(const std::filesystem::path& project_root, const Task& task);
// An awaiting task whose latest QA row, newer than its latest attempt, did
// not pass.
bool is_left(const Task& task, const std::vector<Session>& qa, const std::optional<Session>& worker);
bool left_to_operator(const std::filesystem::path& project_root, const Task& task);

// Snapshot reads and the completed list.

// Open task id -> its highest attempt; tasks never started have no entry.
std::unordered_map<std::int64_t, Session> latest_sessions_of_open_tasks(const std::filesystem::path& project_root);
// The same for every task, finished ones too: the rows that
// latest_session_for_task reads one task at a time, in one statement.
std::unordered_map<std::int64_t, Session> latest_sessions(const std::filesystem::path& project_root);
// Open task id -> its QA rows, oldest first; tasks without QA have no entry.
std::unordered_map<std::int64_t, std::vector<Session>> qa_rows_of_open_tasks(const std::filesystem::path& project_root);

// The paging key of a finished task: (updated_at, id).
using CompletedKey = std::pair<std::string, std::int64_t>;

// Arguments of completed_tasks: a page of `limit` rows (1..COMPLETED_CAP)
// older than `before`, or every row at or after `since` up to the cap.
struct CompletedQuery {
    std::optional<CompletedKey> before{};
    std::optional<std::string> since{};
    std::optional<std::int64_t> limit{};
};

// One page of finished tasks, oldest first, and whether older ones exist.
// std::invalid_argument for arguments outside the two modes.
std::pair<std::vector<CompletedRow>, bool> completed_tasks(const std::filesystem::path& project_root,
                                                           const CompletedQuery& query = {});

// A summary of the finished tasks that changes whenever one finishes or a
// done task gets its merge commit.
struct CompletedMark {
    std::int64_t count = 0;
    std::optional<std::string> last;
    std::int64_t merged = 0;

    bool operator==(const CompletedMark&) const = default;
};
CompletedMark completed_mark(const std::filesystem::path& project_root);

// ---- end of status moves and reads

}  // namespace zarv::db
