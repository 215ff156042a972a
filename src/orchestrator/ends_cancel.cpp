// Cancel, the clean-up of cancelled tasks, and the repair a starting host
// runs over what a crashed host left.
#include "orchestrator/ends.hpp"

#include "git/git.hpp"
#include "project/project.hpp"
#include "project/task_card.hpp"
#include "text.hpp"

#include <algorithm>
#include <system_error>

namespace zarv::orchestrator {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;

namespace {

bool cancellable(TaskStatus status) {
    return std::find(CANCELLABLE.begin(), CANCELLABLE.end(), status) != CANCELLABLE.end();
}

// Marks the card cancelled and commits it with the reason, in the project
// root on whatever branch its checkout is on.  A missing card, one behind a
// link or one that already reads cancelled is left alone.
void mark_card(const fs::path& root, const db::Task& task, const std::string& reason) {
    const fs::path card = task_card::card_path(root, task.id);
    std::error_code ec;
    if (!fs::is_regular_file(card, ec)) return;
    if (project::link_error(root, card)) return;
    if (!task_card::update_status(card, TaskStatus::CANCELLED)) return;
    const std::string relpath = task_card::card_relpath(task.id);
    git::run({"add", "--", relpath}, {.cwd = root});
    git::commit_paths(task.task_id() + " [orchestrator]: cancelled\n\nReason: " + reason, {relpath}, root);
}

}  // namespace

CancelResult cancel(const fs::path& project_root, std::int64_t task_id, const std::string& reason, bool host_alive) {
    const std::string why = text::strip(reason);
    if (why.empty()) throw OrchestratorError("A reason is required to cancel a task.");
    const fs::path root = project_root;
    const db::Task task = detail::get_task(root, task_id);
    const std::string id = task.task_id();

    if (task.status != TaskStatus::CANCELLED) {
        if (!cancellable(task.status))
            throw OrchestratorError(id + " is '" + std::string(db::to_text(task.status)) +
                                    "'; only unpublished tasks can be cancelled.");
        // While a pending card's commit is not on main its creator may still
        // roll the task back.
        if (task.status == TaskStatus::PENDING && !card_on_main(root, task.id))
            throw OrchestratorError(id + " is still being created; try again in a moment.");
        if (!db::end_task(root, task.id, task.status))
            throw OrchestratorError(id + " changed state concurrently; re-run cancel.");
    }

    mark_card(root, task, why);

    // A pending task never had a worktree or a branch.  While a host runs an
    // agent of the task may still work in the worktree: its tick removes it
    // once no process of the task runs.
    const bool started = task.status != TaskStatus::PENDING;
    if (!host_alive && started) cleanup_cancelled(root, task.id);
    return CancelResult{id, task.name, std::string(db::to_text(task.status)), host_alive && started};
}

bool cleanup_cancelled(const fs::path& project_root, std::int64_t task_id) {
    const fs::path root = project_root;
    const db::Task task = detail::get_task(root, task_id);
    if (task.status != TaskStatus::CANCELLED)
        throw OrchestratorError(task.task_id() + " is '" + std::string(db::to_text(task.status)) +
                                "', not 'cancelled'.");
    const auto [worktree, branch] = detail::worktree_and_branch(root, task);
    // The worktree goes before its branch: git refuses to delete a branch a
    // worktree has checked out.
    const bool removed = git::worktree_remove(worktree, root, true);
    detail::untrust(worktree);
    const bool deleted = git::branch_delete(branch, root, true);
    return removed || deleted;
}

namespace detail {

std::vector<std::string> suspend_orphans(const fs::path& root) {
    std::vector<std::string> lines;
    for (const db::Task& task : db::find_tasks_by_status(root, TaskStatus::RUNNING)) {
        const std::optional<db::Session> latest = db::latest_session_for_task(root, task.id);
        if (latest && latest->status == SessionStatus::ACTIVE) continue;
        if (db::update_task_status_if(root, task.id, TaskStatus::RUNNING, TaskStatus::SUSPENDED))
            lines.push_back(task.task_id() + ": running without a live session; suspended");
    }
    return lines;
}

}  // namespace detail

std::vector<std::string> reconcile(const fs::path& project_root) {
    const fs::path root = project_root;
    std::vector<std::string> lines;

    // A starting host owns no agent process: every active session is dead.
    for (const db::Session& session : db::active_sessions(root)) {
        if (!db::set_session_status_if(root, session.id, SessionStatus::ACTIVE, SessionStatus::ABORTED)) continue;
        std::string line = session.label() + ": process gone, session aborted";
        if (session.task_id &&
            db::update_task_status_if(root, *session.task_id, TaskStatus::RUNNING, TaskStatus::SUSPENDED))
            line += "; " + db::format_task_id(*session.task_id) + " suspended";
        lines.push_back(std::move(line));
    }
    // A writer that ended an attempt and died before it moved the task left
    // it running with no live session; nothing else would ever move it.
    for (std::string& line : detail::suspend_orphans(root)) lines.push_back(std::move(line));

    for (const db::Task& task : db::find_tasks_by_status(root, TaskStatus::CHECKING)) {
        const std::vector<db::Session> rows = db::qa_rows(root, task.id);
        if (!rows.empty()) {
            const QaEnd end = finish_qa(root, rows.back().id, true);
            lines.push_back(task.task_id() + ": QA was cut short; " + end.line());
        } else if (db::update_task_status_if(root, task.id, TaskStatus::CHECKING, TaskStatus::AWAITING_PUBLICATION)) {
            lines.push_back(task.task_id() + ": QA never started; waiting for you");
        }
    }

    for (const db::Task& task : db::find_tasks_by_status(root, TaskStatus::CANCELLED)) {
        if (cleanup_cancelled(root, task.id))
            lines.push_back(task.task_id() + ": removed the cancelled task's worktree and branch");
    }
    return lines;
}

}  // namespace zarv::orchestrator
