// Cancel and the clean-up of cancelled tasks.
#include "orchestrator/ends.hpp"

#include "files/files.hpp"
#include "git/git.hpp"
#include "project/main_lock.hpp"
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
// link or one that already reads cancelled is left alone.  Under main's lock,
// so no other change of main's checkout meets the commit; a commit that
// fails leaves the card as it was, so the next cancel marks it again.
void mark_card(const fs::path& root, const db::Task& task, const std::string& reason) {
    const fs::path card = task_card::card_path(root, task.id);
    std::error_code ec;
    if (!fs::is_regular_file(card, ec)) return;
    if (project::link_error(root, card)) return;
    project::MainLock lock(root);
    if (!lock.acquire()) throw OrchestratorError(std::string(project::MAIN_BUSY));
    const std::string before = files::read_bytes(card);
    if (!task_card::update_status(card, TaskStatus::CANCELLED)) return;
    const std::string relpath = task_card::card_relpath(task.id);
    bool staged = false;
    try {
        git::run({"add", "--", relpath}, {.cwd = root});
        staged = true;
        git::commit_paths(task.task_id() + " [orchestrator]: cancelled\n\nReason: " + reason, {relpath}, root);
    } catch (...) {
        try {
            if (staged) git::run({"reset", "-q", "--", relpath}, {.cwd = root, .check = false});
            files::replace_whole(card, before);
        } catch (...) {
            // The commit's own failure says more.
        }
        throw;
    }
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

}  // namespace zarv::orchestrator
