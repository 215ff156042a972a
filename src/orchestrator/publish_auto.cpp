// Around publication: the host's automatic approval, bringing main into a
// task's idle worktree, and the summary relayed to ZUZ after an approve.
#include "orchestrator/publish.hpp"

#include "git/git.hpp"
#include "project/task_card.hpp"
#include "text.hpp"

namespace zarv::orchestrator {

namespace fs = std::filesystem;

std::optional<AutoApproveOutcome> auto_approve(const fs::path& project_root, std::int64_t task_id) {
    const fs::path root = project_root;
    // Read directly: an unknown task is the database's own error.
    const db::Task task = db::get_task(root, task_id);
    const std::optional<db::Session> latest = db::latest_session_for_task(root, task_id);
    // A submission whose session the host has not closed yet (completed) is
    // never approved automatically.
    if (task.status != db::TaskStatus::AWAITING_PUBLICATION || !latest ||
        latest->status != db::SessionStatus::CLOSED || !latest->changes_applied) {
        return std::nullopt;
    }
    const std::string id_text = task.task_id();
    if (task.wait_for_approval) return AutoApproveOutcome{id_text, "held"};
    try {
        return AutoApproveOutcome{id_text, "approved", approve(root, task_id)};
    } catch (const MergeConflictError& e) {
        return AutoApproveOutcome{id_text, "conflict", std::nullopt, e.what()};
    } catch (const OrchestratorError& e) {
        return AutoApproveOutcome{id_text, "failed", std::nullopt, e.what()};
    } catch (const db::ZarvDataError& e) {
        return AutoApproveOutcome{id_text, "failed", std::nullopt, e.what()};
    } catch (const git::GitError& e) {
        return AutoApproveOutcome{id_text, "failed", std::nullopt, e.what()};
    } catch (const task_card::TaskCardError& e) {
        // One broken card must not stop every tick of the host: it is this
        // task's failure, kept on the task like the others.
        return AutoApproveOutcome{id_text, "failed", std::nullopt, e.what()};
    }
}

std::vector<std::string> merge_main(const fs::path& project_root, std::int64_t task_id) {
    const fs::path root = project_root;
    const db::Task task = detail::get_task(root, task_id);
    const fs::path worktree = detail::worktree_and_branch(root, task).first;
    if (!fs::is_directory(worktree)) throw OrchestratorError("Worktree is missing: " + worktree.string());
    const std::string prefix = "Could not merge main into " + task.task_id() + "'s worktree";

    git::CompletedRun run;
    try {
        run = git::run({"merge", "--no-edit", "main"}, {.cwd = worktree, .check = false});
        if (run.returncode == 0) return {};
        if (run.returncode == 1 && git::operation_in_progress(worktree) == std::optional<std::string>("merge"))
            return git::unmerged(worktree);
    } catch (const git::GitError& e) {
        throw OrchestratorError(prefix + ": " + e.what(), std::current_exception());
    }
    // git refused before it changed the worktree.
    std::string said = text::strip(run.err);
    if (said.empty()) said = text::strip(run.out);
    throw OrchestratorError(prefix + ": " + said);
}

std::string format_completion_summary(const ApproveResult& result) {
    return result.task_id + " \u2014 " + result.name + "\nMerged to main as " + result.merge_commit.substr(0, 8) +
           ".\n\n" + text::strip(result.report_text) + "\n\nRelay this summary to your ZUZ session.";
}

}  // namespace zarv::orchestrator
