// Publication: approve (a finished task's submission, its completion report
// and its card merged into main, then the clean-up), the host's automatic
// approval, bringing main into a task's idle worktree, and the summary that
// the operator relays to ZUZ after an approve.
//
// Every step works on the project's database, files and git and keeps
// nothing between calls; every step of approve can run again, so a run that
// stopped anywhere is finished by running approve again.
#pragma once

#include "db/db.hpp"
#include "orchestrator/orchestrator.hpp"
#include "project/main_lock.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarv::orchestrator {

// Publishes a finished task into main.  Phase 1 writes the report, marks the
// card done, commits both on the task branch, merges the branch with
// --no-ff and records the publication; phase 2 removes the worktree and the
// branch.  A task already done with its merge commit runs phase 2 only.
// Refuses with OrchestratorError (MergeConflictError when the merge would
// conflict); errors of git, the card, the file system and the database that
// it does not name pass through.
ApproveResult approve(const std::filesystem::path& project_root, std::int64_t task_id);

// The host's automatic approval of a closed submission.  Absent when it does
// not apply to the task now (nothing done); otherwise "held" (the operator's
// box is ticked), "approved", "conflict" or "failed" with the refusal's
// message.  An unknown task raises db::TaskNotFoundError.
std::optional<AutoApproveOutcome> auto_approve(const std::filesystem::path& project_root, std::int64_t task_id);

// Merges the local main into the task's idle worktree.  Empty when the merge
// was clean; else the paths left with conflict markers, the merge left
// unfinished for the worker.  OrchestratorError when git refuses or fails.
std::vector<std::string> merge_main(const std::filesystem::path& project_root, std::int64_t task_id);

// The text the operator relays to ZUZ after an approve; no final newline.
std::string format_completion_summary(const ApproveResult& result);

namespace detail {

// The report commit's message: "TASK-007 [orchestrator]: report and card".
std::string report_commit_message(const std::string& task_id_text);

// Returns when nothing but the report and the card changed in the worktree
// since the submission (later commits, staged and unstaged edits, deletions,
// untracked files that are not ignored); otherwise refuses.  Writes nothing.
void guard_submission(const std::filesystem::path& worktree, const db::Task& task,
                      const std::optional<std::string>& submission);

// The report already written for this very submission, or absent.
std::optional<std::string> reusable_report(const std::filesystem::path& path, const std::string& submission);

// Calls that approve makes at fixed points of its first phase, for tests:
// a racing reject or cancel, or a process killed right there.
struct ApproveSeams {
    // After every check, just before the task is claimed for its merge.
    std::function<void()> before_claim = {};
    // The task claimed (`done` without a merge commit), before the merge.
    std::function<void()> before_merge = {};
    // The merge made on main, before it is recorded.
    std::function<void()> before_record = {};
    // How long approve waits for another command's change of main.
    double lock_wait = project::MAIN_LOCK_WAIT;
};

// approve with its seams.
ApproveResult approve_with(const std::filesystem::path& project_root, std::int64_t task_id,
                           const ApproveSeams& seams);

}  // namespace detail

}  // namespace zarv::orchestrator
