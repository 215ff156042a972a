// ZUZ's requests on existing cards: cancel one at once, or leave the host a
// request to publish a card or send it back to its worker.
#include "tools/internal.hpp"

#include "orchestrator/ends.hpp"
#include "text.hpp"

namespace zarv::tools {

namespace {

// The shared guard of publish and send-back: ZUZ's call, an existing card,
// one that ZUZ may act on, and not held for the user's own review.
db::Task left_card(const fs::path& root, std::int64_t task_id, const std::optional<Env>& env, const std::string& tool,
                   bool conflict) {
    if (!detail::is_zuz(env)) throw ToolError(tool + " is for the ZUZ session only.");
    db::Task task;
    try {
        task = db::get_task(root, task_id);
    } catch (const db::TaskNotFoundError& e) {
        std::throw_with_nested(ToolError(e.what()));
    }
    const bool qualifies = db::left_to_operator(root, task) || db::publish_failed(root, task) ||
                           (conflict && db::conflict_waits(root, task));
    if (!qualifies) {
        std::string allowed = "a card QA left to the user, or one whose automatic publish failed";
        if (conflict) allowed += ", or one waiting on a conflict";
        throw ToolError(task.task_id() + " is not " + allowed + "; " + tool + " works only there.");
    }
    if (task.wait_for_approval)
        throw ToolError(task.task_id() + " is held for the user's review; nothing was done.");
    return task;
}

std::string request_taken(const db::Task& task) { return task.task_id() + " already has a request waiting, or it changed."; }

}  // namespace

orchestrator::CancelResult cancel_task(const fs::path& project_root, std::int64_t task_id, const std::string& reason,
                                       const std::optional<Env>& env) {
    if (!detail::is_zuz(env)) throw ToolError("cancel_task is for the ZUZ session only.");
    try {
        // ZUZ always runs inside a host, whose tick removes the worktree.
        return orchestrator::cancel(fs::path(project_root), task_id, reason, true);
    } catch (const orchestrator::OrchestratorError& e) {
        std::throw_with_nested(ToolError(e.what()));
    }
}

std::string publish_task(const fs::path& project_root, std::int64_t task_id, const std::optional<Env>& env) {
    const fs::path root(project_root);
    const db::Task task = left_card(root, task_id, env, "publish_task", false);
    if (!db::leave_request(root, task_id, std::string(db::REQUEST_PUBLISH))) throw ToolError(request_taken(task));
    return task.task_id() + ": the host publishes it within a second; check with list_tasks.";
}

std::string send_back_task(const fs::path& project_root, std::int64_t task_id, const std::string& note,
                           const std::optional<Env>& env) {
    const fs::path root(project_root);
    const db::Task task = left_card(root, task_id, env, "send_back_task", true);
    const std::string clean = text::strip(note);
    if (clean.empty()) throw ToolError("'note' must not be empty: tell the worker what to do.");
    const detail::Limits& limits = detail::limits();
    if (auto over = detail::over_cap(limits.note_chars, "a note holds", {clean}, limits.command_chars))
        throw ToolError(*over + " Shorten the note; nothing was sent.");
    if (!db::leave_request(root, task_id, std::string(db::REQUEST_SEND_BACK) + "\n" + clean))
        throw ToolError(request_taken(task));
    return task.task_id() + ": the host resumes its worker with your note within a second.";
}

}  // namespace zarv::tools
