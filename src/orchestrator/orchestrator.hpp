// The orchestrator: the task lifecycle as plain, re-runnable steps.  Every
// step takes the project root first, works on the project's database, files
// and git, and keeps nothing between calls; races between processes are
// settled by the database's guarded moves.  No step starts or kills a
// process: a start returns a SpawnSpec for the host to launch.
//
// This header holds the shared vocabulary (records, errors, tables, the task
// lookup and the naming of a task's worktree and branch), the session
// environment and spawn description, the choice of a session's program, and
// every start with its undo.
#pragma once

#include "adapters/base.hpp"
#include "agent_settings/agent_settings.hpp"
#include "db/db.hpp"
#include "orchestrator/spawn_spec.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::orchestrator {

// ---- records ----------------------------------------------------------------------

// The outcome of the set-up half of `zarv start`.
struct StartResult {
    std::filesystem::path project_root;
    // One line per bootstrap step that changed something, in order.
    std::vector<std::string> bootstrap_steps;
};

// One line of the status table.
struct StatusRow {
    db::Task task;
    // The task's latest attempt; absent when the task never started.
    std::optional<db::Session> latest;
};

// The outcome of an approve.
struct ApproveResult {
    std::string task_id;  // the task id text
    std::string name;
    std::string merge_commit;  // full hash of the merge commit on main
    std::string report_text;
    // The task was already done with its merge commit: only the clean-up ran.
    bool phase_one_skipped = false;
    // This approve removed the worktree or deleted the branch.
    bool cleaned_up = false;
};

// The agent program a new session runs on.  The adapter is one of the
// registry's instances (or a test's stand-in) and is not owned.
struct Choice {
    const adapters::base::Adapter* adapter = nullptr;
    std::optional<std::string> model = std::nullopt;
    std::optional<std::string> effort = std::nullopt;
    // "sandbox" or "full" for ZUZ and APM; absent for every other session.
    std::optional<std::string> permission = std::nullopt;
};

// The outcome of a reject.
struct RejectResult {
    std::string task_id;
    std::string name;
};

// The outcome of a cancel.
struct CancelResult {
    std::string task_id;
    std::string name;
    std::string previous_status;  // the status's text before the cancel
    // The worktree and branch are left for the running host's tick.
    bool cleanup_deferred = false;
};

// Where the end of a QA check left its task.
struct QaEnd {
    std::string task_id;
    std::optional<std::string> verdict;
    // The state QA's end moved the task to; absent when the task was no
    // longer checking.
    std::optional<db::TaskStatus> status;
    std::optional<std::string> error = std::nullopt;

    // A clean pass that goes on to automatic approval.
    bool publish() const;
    // The end's log line.
    std::string line() const;
};

// What the host's automatic approve did.
struct AutoApproveOutcome {
    std::string task_id;
    std::string kind;  // "held", "approved", "conflict" or "failed"
    std::optional<ApproveResult> result = std::nullopt;  // set for approved only
    std::optional<std::string> reason = std::nullopt;    // set for conflict and failed
};

// ---- errors -------------------------------------------------------------------------

// A step refused; what() is the sentence shown to the user unchanged.  A
// refusal made from a lower error keeps it as its cause (`cause()`).
class OrchestratorError : public std::runtime_error {
public:
    explicit OrchestratorError(const std::string& message, std::exception_ptr cause = nullptr)
        : std::runtime_error(message), cause_(std::move(cause)) {}
    const std::exception_ptr& cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

// The card cannot start yet (it waits for other cards, or its card is not
// on main yet); automatic flow skips it and tries again later.
class NotReadyError : public OrchestratorError {
public:
    using OrchestratorError::OrchestratorError;
};

// The task moved under the step (a cancel, or another start, won the
// guarded move) and nothing was done.  Automatic flow skips the card, as
// it skips one that is not ready.
class ConcurrentChangeError : public OrchestratorError {
public:
    using OrchestratorError::OrchestratorError;
};

// Publishing the task's branch would conflict with main; nothing changed.
class MergeConflictError : public OrchestratorError {
public:
    MergeConflictError(const std::string& task_id_text, const std::string& branch, std::vector<std::string> paths);
    std::vector<std::string> paths;
};

// ---- tables -------------------------------------------------------------------------

inline constexpr std::string_view SESSION_TERM = "xterm-256color";

// The states a cancel accepts: every state before publication.
inline constexpr std::array<db::TaskStatus, 6> CANCELLABLE{
    db::TaskStatus::PENDING,   db::TaskStatus::RUNNING,
    db::TaskStatus::SUSPENDED, db::TaskStatus::REJECTED,
    db::TaskStatus::AWAITING_PUBLICATION, db::TaskStatus::CHECKING,
};

// Action name -> the task states that allow it, in the order actions are
// listed.
using ActionTable = std::vector<std::pair<std::string, std::vector<db::TaskStatus>>>;
extern const ActionTable ACTION_STATES;

// ---- shared lookups -----------------------------------------------------------------

namespace detail {

// The task with that number; an unknown number is an OrchestratorError with
// the database's message ("No such task: TASK-042").
db::Task get_task(const std::filesystem::path& project_root, std::int64_t task_id);

// The task's worktree folder (.zarv/worktrees/TASK-<id> under the root) and
// branch (<assigned_agent>/TASK-<id>).  Computes only.
std::pair<std::filesystem::path, std::string> worktree_and_branch(const std::filesystem::path& root,
                                                                  const db::Task& task);

// The message of the merge commit that publishes a task's branch on main:
// "Merge branch '<branch>'", a blank line, then "<id> [<assigned_agent>]:
// <name>".  Approve writes it; the start-up repair knows a merge that
// approve began by it.
std::string merge_message(const db::Task& task, const std::string& branch);

// A task's worker sessions, first attempt first (db::list_sessions_for_task).
using Attempts = std::vector<db::Session>;

// The agent programs the orchestrator sees: the usable ones (asked anew at
// each call) and the known ones with the choice of a default, as the agent
// settings take them.  Normally the registry; tests put stand-ins in place
// with ProgramsOverride.
struct Programs {
    std::function<std::vector<const adapters::base::Adapter*>()> usable;
    agent_settings::detail::Programs settings;
};

// The programs in force.
const Programs& programs();

// Puts `replacement` in force for as long as the object lives.  Only for
// tests, and only while no step runs on another thread.
class ProgramsOverride {
public:
    explicit ProgramsOverride(Programs replacement);
    ~ProgramsOverride();
    ProgramsOverride(const ProgramsOverride&) = delete;
    ProgramsOverride& operator=(const ProgramsOverride&) = delete;

private:
    const Programs* previous_;
    Programs own_;
};

}  // namespace detail

// ---- session environment and spawn description ----------------------------------------

// An environment as ordered (name, value) entries with unique names.
using Env = std::vector<std::pair<std::string, std::string>>;

// The environment of an agent session without the program's own variables:
// the inherited variables, the install's command folder first on PATH, TERM,
// a UTF-8 character type and the session variables.  An empty or absent
// role means "worker" with a task id text and "zuz" without.
Env spawn_env(const std::filesystem::path& project_root, const std::optional<std::string>& task_id_text = std::nullopt,
              const std::optional<std::string>& role = std::nullopt,
              std::optional<std::int64_t> session_id = std::nullopt);

// The set-up half of `zarv start`: bootstraps the project at `cwd` (the
// working folder when absent) and reports what changed.
StartResult start(const std::optional<std::filesystem::path>& cwd = std::nullopt);

// ---- starts -----------------------------------------------------------------------------

// Summon: the first start of a pending task in a new worktree and branch.
// Without a choice the agent settings pick the program by the card's
// complexity.  NotReadyError while the card cannot start yet;
// ConcurrentChangeError when the task moved before its attempt was recorded.
SpawnSpec prepare_worker(const std::filesystem::path& project_root, std::int64_t task_id,
                         const std::optional<Choice>& choice = std::nullopt);

// Retry: a new attempt of a rejected or suspended task in its worktree,
// resuming the latest conversation when its id is known.  `parallel` marks
// the host's own send-back.
SpawnSpec prepare_retry(const std::filesystem::path& project_root, std::int64_t task_id,
                        const std::optional<std::string>& note = std::nullopt,
                        const std::optional<Choice>& choice = std::nullopt, bool parallel = false);

// ZUZ's start in the project root, with the start message a Load or a new
// project left.
SpawnSpec prepare_zuz(const std::filesystem::path& project_root);
// APM's start with the brief ZUZ left.
SpawnSpec prepare_apm(const std::filesystem::path& project_root);
// Gives a waiting review row its program and describes its start.
SpawnSpec prepare_review(const std::filesystem::path& project_root, std::int64_t session_id);
// Ends exactly that review row (active -> aborted) and returns it as it
// now stands.
db::Session stop_review(const std::filesystem::path& project_root, std::int64_t session_id);

// Undoes a start whose launch failed.
void rollback_spawn(const std::filesystem::path& project_root, const SpawnSpec& spec);

// Whether the task's card is committed on main.
bool card_on_main(const std::filesystem::path& project_root, std::int64_t task_id);

namespace detail {

// The session variables: ZARV_PROJECT_ROOT, ZARV_ROLE, ZARV_TASK_ID (with a
// task id text), ZARV_SESSION_ID (with a session id).
Env env_for(const std::filesystem::path& project_root, const std::optional<std::string>& task_id_text,
            const std::string& role, std::optional<std::int64_t> session_id);

// The folder of this installation's zarv command, or none.
std::optional<std::string> zarv_bin_dir();

// The PATH of a session: `bin_dir` put in front of the inherited PATH when
// it is not already one of its entries.  Absent when neither is there.
std::optional<std::string> session_path(const std::optional<std::string>& inherited_path,
                                        const std::optional<std::string>& bin_dir);

// spawn_env from a given process environment and command folder.
Env spawn_env_from(const Env& process_env, const std::optional<std::string>& bin_dir,
                   const std::filesystem::path& project_root, const std::optional<std::string>& task_id_text,
                   const std::optional<std::string>& role, std::optional<std::int64_t> session_id);

// What a session row keeps of its choice: the program's name, model, effort.
db::Choice recorded(const Choice& choice);

// The spawn description of a session row just opened or completed.  `task`
// is the worker's task or the task QA checks; absent for ZUZ, APM and
// reviews.  Writes nothing.
SpawnSpec spec(const std::filesystem::path& root, const db::Session& session, const std::optional<db::Task>& task,
               const Choice& choice, const std::optional<std::string>& prompt, bool resume);

// The choice of a new session: ZUZ's (no task), a worker's first start (no
// earlier attempts) or a retry's (the task's attempts, first first).
Choice adapter_for(const std::filesystem::path& root, const std::optional<db::Task>& task = std::nullopt,
                   const Attempts& previous = {});

// Lets the chosen program prepare the session's folder.  A setup error
// undoes the start of `session_id` (when given) and refuses; the program's
// other errors are ignored.
void trust(const Choice& choice, const std::filesystem::path& root, const std::filesystem::path& cwd,
           std::optional<std::int64_t> session_id = std::nullopt);

// Tells every program that a task worktree was removed.
void untrust(const std::filesystem::path& worktree);

// The undo of a failed start, by session row.
void rollback(const std::filesystem::path& root, std::int64_t session_id);

// Refuses when the running tasks reach the saved worker cap.
void require_free_place(const std::filesystem::path& root);
// NotReadyError while the task waits for other cards or its card is not on
// main.
void require_ready(const std::filesystem::path& root, const db::Task& task);
// A fresh conversation id (random UUID version 4) when the program lets the
// caller name conversations, else none.
std::optional<std::string> new_conversation(const Choice& choice);
// A random version-4 UUID in its 36-character text form.
std::string uuid4();

// prepare_worker with a call made right after the task's worktree and branch
// were made and before its attempt is recorded (tests kill a process there).
SpawnSpec prepare_worker_with(const std::filesystem::path& project_root, std::int64_t task_id,
                              const std::optional<Choice>& choice, const std::function<void()>& after_branch);

// Why a retry happens: "operator", "conflict", "qa" or "zuz".
std::string retry_source(const std::filesystem::path& root, const Attempts& attempts, bool parallel,
                         const std::optional<std::string>& note);

// APM's program, model, effort and fixed permission level.
Choice apm_choice(const std::filesystem::path& root);
// The spawn description of a task-less row; when it cannot be built the row
// is dropped and its start message given back.
SpawnSpec taskless_spec(const std::filesystem::path& root, const db::Session& session, const Choice& choice,
                        const std::optional<std::string>& prompt);

}  // namespace detail

}  // namespace zarv::orchestrator
