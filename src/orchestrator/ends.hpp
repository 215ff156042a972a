// How sessions end and tasks move after a start: stop and reject, a
// session's exit, the operator actions a state allows, QA's check and its
// end, cancel with the clean-up of cancelled tasks, the repair a starting
// host runs, and the status table.  Like every orchestrator step, each of
// these works on the project's database, files and git and keeps nothing
// between calls; the database's guarded moves settle every race.
#pragma once

#include "db/db.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/spawn_spec.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarv::orchestrator {

// ---- stop, reject, session ends, allowed actions -----------------------------------------

// The operator's STOP: the running worker attempt becomes `aborted` and its
// task `suspended`; for a task in QA, QA's running session becomes `aborted`
// and the task stays `checking` until finish_qa settles it.  Returns the
// stopped row as it now stands.  OrchestratorError "<id> is not running;
// nothing to stop." (or "<id>'s QA is not running; nothing to stop.").
db::Session stop(const std::filesystem::path& project_root, std::int64_t task_id);

// A finished submission sent back: `awaiting_publication` -> `rejected`,
// clearing a waiting request; worktree, branch and sessions stay.
RejectResult reject(const std::filesystem::path& project_root, std::int64_t task_id);

// Records that the agent process of a session has ended.  The row's new
// state, or none when it had already ended (nothing written).  A worker
// attempt that ends while active suspends its running task.
std::optional<db::SessionStatus> mark_exited(const std::filesystem::path& project_root, std::int64_t session_id);

// The operator actions the task's state allows, in the order of
// ACTION_STATES.
std::vector<std::string> valid_actions(const db::Task& task);

// ---- QA check ------------------------------------------------------------------------------

// Whether QA checks the task's just-closed submission now: the complexity
// reaches the QA threshold and either no round was made or the only round
// said "recheck".
bool qa_due(const std::filesystem::path& project_root, std::int64_t task_id);

// Opens QA's check (`awaiting_publication` -> `checking` with QA's active
// row) and describes QA's start in the task's worktree.  MergeConflictError
// when the submission does not merge cleanly into main; every refusal before
// the check opens writes nothing, and a failure after it opened undoes it.
SpawnSpec prepare_qa(const std::filesystem::path& project_root, std::int64_t task_id);

// QA's end, once its process has ended: resets the worktree to the
// submission and moves the task on (`awaiting_publication`) or back to its
// worker (`rejected` with QA's findings as the request).  `startup` (the
// host's start-up repair) sends nothing back.
QaEnd finish_qa(const std::filesystem::path& project_root, std::int64_t session_id, bool startup = false);

// ---- cancel and clean-up ---------------------------------------------------------------------

// Ends an unpublished task for good with a reason: the task becomes
// `cancelled` and its live sessions `aborted` in one transaction, its card
// is marked and committed with the reason, and, when no host runs
// (`host_alive` false), its worktree and branch are removed at once.
// Re-runnable after a failure that came after the move.
CancelResult cancel(const std::filesystem::path& project_root, std::int64_t task_id, const std::string& reason,
                    bool host_alive);

// Removes a cancelled task's worktree (forced) and deletes its branch
// (forced); true when something was removed.  OrchestratorError for a task
// that is not cancelled.
bool cleanup_cancelled(const std::filesystem::path& project_root, std::int64_t task_id);

// ---- start-up repair -------------------------------------------------------------------------

// Settles what a host that ended without cleaning up left: approve's merge
// cut short in the main checkout, publications claimed and never recorded,
// sessions still marked active, QA checks cut short, running tasks without
// a live attempt, worktrees of cancelled tasks, and the worktree and branch
// of a start cut short before its attempt was recorded.  One line per
// repair, in that order; empty when there was nothing to repair (an
// unfinished merge that zarv did not start is left alone and named in a
// line every time).  Only under the project's host lock; the publication
// steps also only under main's lock (repair_publication), and are left with
// a line when another command holds it.
std::vector<std::string> reconcile(const std::filesystem::path& project_root);

// The start-up repair's lines, and whether its publication steps were left
// for later because another command held main's lock.
struct StartupRepair {
    std::vector<std::string> lines;
    bool publication_left = false;
};
// reconcile, saying what it left.  Each repair runs on its own: one that
// fails is a line (what, of which task, what to do) and the rest go on.
StartupRepair reconcile_at_start(const std::filesystem::path& project_root);

// The repair's steps on main's checkout and publications (an unfinished
// merge of approve's, claims never recorded, git lock files left there),
// under main's lock taken without waiting: absent, with nothing done, while
// a live command (or a git merge of a killed one) holds it, since its merge
// and claim are its own until it ends.
std::optional<std::vector<std::string>> repair_publication(const std::filesystem::path& project_root);

// ---- status table ----------------------------------------------------------------------------

// Every task, oldest first, with its latest attempt.
std::vector<StatusRow> status(const std::filesystem::path& project_root);

// The plain-text table `zarv status` prints; no newline after the last
// line.
std::string format_status_table(const std::vector<StatusRow>& rows);

namespace detail {

// The task's running QA row: the oldest of its QA rows that is active.
std::optional<db::Session> active_qa(const std::filesystem::path& root, std::int64_t task_id);

// Ends a worker attempt that is still active: the row `active` -> `aborted`
// and its task `running` -> `suspended` in one transaction (a task no longer
// running keeps its state).  False, with nothing written, when the row was
// not active.
bool end_attempt(const std::filesystem::path& root, std::int64_t session_id, std::int64_t task_id);

// Suspends every running task whose latest attempt is not active (a writer
// that ended the attempt died before it moved the task).  One line per task
// moved.
std::vector<std::string> suspend_orphans(const std::filesystem::path& root);

// Settles an unfinished merge in the main checkout that approve began: the
// merge state is dropped (index and working tree kept) when main already
// holds the merge commit, else the merge is aborted.  A merge that approve
// did not begin is left alone and named.  At most one line.
std::vector<std::string> settle_merge(const std::filesystem::path& root);

// Settles every `done` task without a merge commit (approve claimed it and
// ended before its record): the publication is recorded when main holds the
// task branch's merge, else the task goes back to `awaiting_publication`.
// One line per task moved or recorded.
std::vector<std::string> settle_claims(const std::filesystem::path& root);

// Removes the worktree and branch of every task that is not running, whose
// branch no attempt was started on, and whose branch main contains (no
// commit of its own): a start cut short before it recorded its attempt.  A
// branch with commits of its own is kept, with a line.
std::vector<std::string> remove_cut_short_starts(const std::filesystem::path& root);

}  // namespace detail

}  // namespace zarv::orchestrator
