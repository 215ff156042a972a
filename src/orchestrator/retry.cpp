// Retry: a new attempt of a rejected or suspended task in its existing
// worktree, resuming the latest attempt's conversation when its id is known.
#include "orchestrator/orchestrator.hpp"

#include "adapters/agent_assets.hpp"
#include "text.hpp"

namespace zarv::orchestrator {

namespace fs = std::filesystem;
using db::TaskStatus;

namespace detail {

// Tells the retry prompt who asked: "operator" unless parallel, then "conflict" when the note
// starts with CONFLICT_HEAD, "qa" when the newest QA row is newer than the latest attempt and
// asked for fix or recheck, else "zuz". With attempts 10 and 14 and a newest QA row 15 with
// verdict "fix", the answer is "qa"; were that row 12, it would be "zuz".
std::string retry_source(const fs::path& root, const Attempts& attempts, bool parallel,
                         const std::optional<std::string>& note) {
    if (!parallel) return "operator";
    if (text::starts_with(note.value_or(""), db::CONFLICT_HEAD)) return "conflict";
    if (!attempts.empty()) {
        const std::vector<db::Session> checks = db::qa_rows(root, attempts.front().task_id.value_or(0));
        if (!checks.empty()) {
            const db::Session& newest = checks.back();
            if (newest.id > attempts.back().id && (newest.verdict == std::optional<std::string>("fix") ||
                                                   newest.verdict == std::optional<std::string>("recheck"))) {
                return "qa";
            }
        }
    }
    return "zuz";
}

}  // namespace detail

SpawnSpec prepare_retry(const fs::path& project_root, std::int64_t task_id, const std::optional<std::string>& note,
                        const std::optional<Choice>& given, bool parallel) {
    const fs::path root = project_root;
    const db::Task task = detail::get_task(root, task_id);
    if (task.status != TaskStatus::REJECTED && task.status != TaskStatus::SUSPENDED) {
        throw OrchestratorError(task.task_id() + " is '" + std::string(db::to_text(task.status)) +
                                "'; only 'rejected' or 'suspended' tasks can be retried.");
    }
    const fs::path worktree = detail::worktree_and_branch(root, task).first;
    std::error_code ec;
    // The error_code form makes an unreadable path count as missing instead of throwing.
    if (!fs::is_directory(worktree, ec)) {
        throw OrchestratorError("Worktree is missing: " + worktree.string() + ". Cancel the task instead.");
    }
    const detail::Attempts attempts = db::list_sessions_for_task(root, task.id);
    // front() is read below as the first attempt and back() as the latest, so an empty list must
    // be refused here.
    if (attempts.empty()) throw OrchestratorError(task.task_id() + " has no previous session to resume.");
    // The worker cap is checked only after the task's own checks pass, and before any row is
    // written.
    detail::require_free_place(root);
    const Choice choice = given ? *given : detail::adapter_for(root, task, attempts);

    std::optional<std::string> kept_note;
    // A note of only whitespace counts as no note at all.
    if (note) {
        std::string stripped = text::strip(*note);
        if (!stripped.empty()) kept_note = std::move(stripped);
    }
    // The latest attempt's conversation is resumed when recorded; otherwise a new one is named,
    // only if the adapter names conversations.
    const std::optional<std::string> resumed = attempts.back().conversation;
    const std::optional<std::string>& start_commit = attempts.front().start_commit;
    if (!start_commit) {
        // Every summon records one; a first attempt without it was not made
        // by a summon and has no base to measure the work from.
        throw OrchestratorError(task.task_id() + "'s first attempt has no start commit; it cannot be retried. "
                                                 "Cancel the task instead.");
    }

    const db::Choice kept = detail::recorded(choice);
    const std::optional<std::string> conversation = resumed ? resumed : detail::new_conversation(choice);
    // begin_attempt is given the status read above; an empty result means the task left that
    // status in the meantime, and the message reports that nothing was done.
    const std::optional<db::Session> session =
        db::begin_attempt(root, task.id, task.status, start_commit,
                          db::AttemptOptions{kept_note, kept.cli, kept.model, kept.effort, conversation});
    if (!session) throw OrchestratorError(task.task_id() + " changed state concurrently; nothing was done.");

    detail::trust(choice, root, worktree, session->id);
    const std::string source = detail::retry_source(root, attempts, parallel, kept_note);
    std::string message =
        agent_assets::build_retry_prompt(task, task.status, session->attempt.value_or(0), kept_note, source);
    // Without a resumed conversation the agent has no earlier context, so the full task text goes
    // before the retry message.
    if (!resumed) message = agent_assets::worker_task(task.id, task.name, task.body) + "\n" + message;
    return detail::spec(root, *session, task, choice, message, resumed.has_value());
}

}  // namespace zarv::orchestrator
