// What becomes of a closed submission and of a QA end: QA when it is due
// and the submission merges cleanly, else automatic approval; a conflict
// with main sends the task back to its worker with main merged into its
// worktree, at most twice, and then the card waits.  The task and session
// rows decide; every step called is guarded against a concurrent change.
#include "host/host.hpp"

#include "adapters/agent_assets.hpp"
#include "orchestrator/ends.hpp"
#include "orchestrator/publish.hpp"

namespace zarv::host {

std::string SessionManager::after_submit(std::int64_t task_id) {
    const std::string id_text = db::format_task_id(task_id);
    bool due = false;
    try {
        due = orchestrator::qa_due(root, task_id);
    } catch (const orchestrator::OrchestratorError& error) {
        return id_text + ": " + error.what();
    }
    if (!due) return auto_approve(task_id);
    try {
        launch(orchestrator::prepare_qa(root, task_id));
    } catch (const orchestrator::MergeConflictError& error) {
        // QA did not start and nothing changed.
        return conflict(task_id, error.what());
    } catch (const std::exception& error) {
        if (!is_step_error(error)) throw;
        db::set_auto_approve_error(root, task_id, std::string(error.what()));
        return id_text + ": QA did not start \u2014 " + error.what() + "; waiting";
    }
    return id_text + ": QA is checking";
}

std::vector<std::string> SessionManager::after_qa(std::int64_t session_id) {
    const orchestrator::QaEnd end = orchestrator::finish_qa(root, session_id);
    std::vector<std::string> lines{end.task_id + ": " + end.line()};
    if (end.publish()) lines.push_back(auto_approve(db::parse_task_id(end.task_id)));
    return lines;
}

std::string SessionManager::auto_approve(std::int64_t task_id) {
    const std::optional<orchestrator::AutoApproveOutcome> outcome = orchestrator::auto_approve(root, task_id);
    // A failure keeps a reason the card can show, never an empty one; every
    // other result clears what an earlier attempt stored.
    std::optional<std::string> error;
    std::string reason;
    if (outcome && outcome->kind == "failed") {
        reason = outcome->reason.value_or("");
        if (reason.empty()) reason = "unknown error";
        error = reason;
    }
    db::set_auto_approve_error(root, task_id, error);

    if (!outcome) return db::format_task_id(task_id) + ": not published automatically; waiting";
    if (outcome->kind == "approved") {
        const orchestrator::ApproveResult& result = outcome->result.value();
        {
            std::lock_guard<std::recursive_mutex> guard(mutex_);
            approvals_.insert_or_assign(task_id, result);
        }
        return outcome->task_id + ": approved automatically (merge " + result.merge_commit.substr(0, 8) + ")";
    }
    if (outcome->kind == "held") return outcome->task_id + ": waiting for your approval";
    if (outcome->kind == "conflict") return conflict(task_id, outcome->reason.value_or(""));
    return outcome->task_id + ": auto-approve failed \u2014 " + reason + "; waiting";
}

std::string SessionManager::conflict(std::int64_t task_id, const std::string& reason) {
    const std::string id_text = db::format_task_id(task_id);
    if (db::conflict_rounds(db::list_sessions_for_task(root, task_id)) >= db::CONFLICT_ROUNDS) {
        // Sent back often enough: main is not merged again, the card waits.
        db::set_auto_approve_error(root, task_id, reason + " Sent back twice; waiting for you or ZUZ.");
        return id_text + ": conflicts with main again \u2014 waiting";
    }
    std::vector<std::string> paths;
    try {
        paths = orchestrator::merge_main(root, task_id);
    } catch (const std::exception& error) {
        if (!is_step_error(error)) throw;
        db::set_auto_approve_error(root, task_id, std::string(error.what()));
        return id_text + ": conflicts with main; merging main failed \u2014 " + error.what() + "; waiting";
    }
    if (!db::conflict_back(root, task_id, agent_assets::conflict_note(paths))) {
        // Someone else moved the task first; main stays merged in.
        return id_text + ": conflicts with main; it changed meanwhile, not sent back";
    }
    std::string where;
    for (std::size_t i = 0; i < paths.size(); ++i) where += (i == 0 ? " in " : ", ") + paths[i];
    return id_text + ": conflicts with main" + where + " \u2014 sent back to its worker";
}

}  // namespace zarv::host
