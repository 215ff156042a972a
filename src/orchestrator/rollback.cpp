// Undoing a start whose process never ran: the start message given back,
// the row dropped, the task moved back to where its start found it.
#include "orchestrator/orchestrator.hpp"

#include "git/git.hpp"

namespace zarv::orchestrator {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;

namespace detail {

void rollback(const fs::path& root, std::int64_t session_id) {
    const db::Session session = db::get_session(root, session_id);
    db::restore_start(root, session);
    db::delete_session(root, session_id);
    if (session.qa_task) {
        db::revert_status(root, *session.qa_task, TaskStatus::CHECKING, TaskStatus::AWAITING_PUBLICATION);
        return;
    }
    if (!session.task_id) return;
    const db::Task task = get_task(root, *session.task_id);
    if (session.attempt == 1) {
        // A cancel that came first keeps the task, its worktree and branch:
        // the host's clean-up of cancelled tasks removes them.
        if (!db::revert_status(root, task.id, TaskStatus::RUNNING, TaskStatus::PENDING)) return;
        const auto [worktree, branch] = worktree_and_branch(root, task);
        git::worktree_remove(worktree, root, true);
        git::branch_delete(branch, root, true);
        return;
    }
    // With the failed row gone, the latest attempt is the one before it: a
    // submitted attempt means the task came from rejected.
    const std::optional<db::Session> latest = db::latest_session_for_task(root, task.id);
    const bool submitted =
        latest && (latest->status == SessionStatus::COMPLETED || latest->status == SessionStatus::CLOSED);
    db::revert_status(root, task.id, TaskStatus::RUNNING, submitted ? TaskStatus::REJECTED : TaskStatus::SUSPENDED);
}

}  // namespace detail

void rollback_spawn(const fs::path& project_root, const SpawnSpec& spec) {
    detail::rollback(fs::path(project_root), spec.session_id);
}

}  // namespace zarv::orchestrator
