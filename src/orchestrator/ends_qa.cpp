// QA's check of a closed submission: when it is due, its opening with QA's
// start description, and its end with the reset of the worktree to the
// submission.
#include "orchestrator/ends.hpp"

#include "adapters/agent_assets.hpp"
#include "agent_settings/agent_settings.hpp"
#include "git/git.hpp"

#include <string_view>
#include <system_error>

namespace zarv::orchestrator {

namespace fs = std::filesystem;
namespace as = agent_settings;
using db::SessionStatus;
using db::TaskStatus;

namespace {

// Undoes a check that opened but whose start could not be described, as a
// failed launch is undone, so that no active QA row is left that no process
// serves.  A row the program's set-up failure already undid is gone.
void undo_check(const fs::path& root, std::int64_t session_id) {
    try {
        db::get_session(root, session_id);
    } catch (const db::ZarvDataError&) {
        return;
    }
    try {
        detail::rollback(root, session_id);
    } catch (const std::exception&) {
        // The first failure is the one to report; the next host start's
        // repair settles a check this undo could not.
    }
}

}  // namespace

namespace detail {

std::optional<db::Session> active_qa(const fs::path& root, std::int64_t task_id) {
    for (db::Session& row : db::qa_rows(root, task_id)) {
        if (row.status == SessionStatus::ACTIVE) return std::move(row);
    }
    return std::nullopt;
}

}  // namespace detail

bool qa_due(const fs::path& project_root, std::int64_t task_id) {
    const fs::path root = project_root;
    const db::Task task = detail::get_task(root, task_id);
    const detail::Programs& known = detail::programs();
    const as::Json settings = as::detail::load(root, known.usable(), known.settings).settings;
    if (!as::qa_required(settings, task)) return false;
    std::vector<std::string> verdicts;
    for (const db::Session& row : db::qa_rows(root, task.id)) {
        if (row.verdict) verdicts.push_back(*row.verdict);
    }
    // Round 1, or round 2 after a "recheck"; never a round 3.
    return verdicts.empty() || (verdicts.size() == 1 && verdicts.front() == "recheck");
}

SpawnSpec prepare_qa(const fs::path& project_root, std::int64_t task_id) {
    const fs::path root = project_root;
    const db::Task task = detail::get_task(root, task_id);
    const std::string id = task.task_id();
    const std::optional<db::Session> latest = db::latest_session_for_task(root, task.id);
    if (task.status != TaskStatus::AWAITING_PUBLICATION || !latest || latest->status != SessionStatus::CLOSED ||
        !latest->submission_hash || !latest->start_commit)
        throw OrchestratorError(id + " has no closed submission for QA to check.");
    const std::string submission = *latest->submission_hash;

    const auto [worktree, branch] = detail::worktree_and_branch(root, task);
    std::error_code ec;
    if (!fs::is_directory(worktree, ec)) throw OrchestratorError("Worktree is missing: " + worktree.string());

    std::vector<std::string> conflicts;
    try {
        conflicts = git::merge_check(branch, root);
    } catch (const git::GitError& e) {
        throw OrchestratorError(std::string("Could not check the merge: ") + e.what(), std::current_exception());
    }
    if (!conflicts.empty()) throw MergeConflictError(id, branch, conflicts);

    Choice choice;
    try {
        const detail::Programs& known = detail::programs();
        const std::vector<const adapters::base::Adapter*> usable = known.usable();
        const as::Json settings = as::detail::load(root, usable, known.settings).settings;
        const as::Resolved resolved = as::detail::resolve_qa(settings, usable, known.settings);
        // No permission: QA runs at the workers' level.
        choice = Choice{resolved.adapter, resolved.model, resolved.effort, std::nullopt};
    } catch (const as::SettingsError& e) {
        throw OrchestratorError(std::string("QA cannot start: ") + e.what(), std::current_exception());
    }

    const std::vector<db::Session> rows = db::qa_rows(root, task.id);
    const std::int64_t round = db::qa_rounds(rows) + 1;
    std::optional<std::string> round1_findings;
    for (const db::Session& row : rows) {
        if (row.verdict) {
            round1_findings = row.notes;
            break;
        }
    }

    const std::optional<db::Session> row = db::begin_check(root, task.id, submission, detail::recorded(choice));
    if (!row) throw OrchestratorError(id + " changed state concurrently; nothing was done.");

    try {
        detail::trust(choice, root, worktree, row->id);
        const std::string fork = git::fork_point(submission, worktree);
        std::optional<std::string_view> findings;
        if (round1_findings) findings = *round1_findings;
        const std::string message = agent_assets::qa_start(task.id, fork, submission, round, findings);
        return detail::spec(root, *row, task, choice, message, false);
    } catch (...) {
        undo_check(root, row->id);
        throw;
    }
}

QaEnd finish_qa(const fs::path& project_root, std::int64_t session_id, bool startup) {
    const fs::path root = project_root;
    const db::Session row = db::get_session(root, session_id);
    if (!row.qa_task) throw std::invalid_argument("Session " + row.label() + " is not a QA session.");
    const db::Task task = detail::get_task(root, *row.qa_task);
    const std::string id = task.task_id();
    // A cancel or another end came first.
    if (task.status != TaskStatus::CHECKING) return QaEnd{id, row.verdict, std::nullopt};

    // Whatever QA left in the worktree (edits, commits, a detached head,
    // another branch checked out) goes; the task's branch is back on the
    // submission.  A failure only makes the task wait for the operator.
    std::optional<std::string> error;
    const auto [worktree, branch] = detail::worktree_and_branch(root, task);
    auto failed = [&](std::string_view why) {
        error = "the worktree could not be reset to the submission (" + std::string(why) + ")";
    };
    if (!row.start_commit) {
        failed("QA's session records no submission");
    } else {
        try {
            git::reset_branch(branch, *row.start_commit, worktree);
            git::clean_untracked(worktree);
        } catch (const git::GitError& e) {
            failed(e.what());
        } catch (const std::system_error& e) {
            failed(e.what());
        }
    }

    const bool send_back = (row.verdict == std::optional<std::string>("fix") ||
                            row.verdict == std::optional<std::string>("recheck")) &&
                           !error && !startup;
    const TaskStatus next = send_back ? TaskStatus::REJECTED : TaskStatus::AWAITING_PUBLICATION;
    if (!db::end_check(root, task.id, next, send_back ? row.notes : std::nullopt, error))
        return QaEnd{id, row.verdict, std::nullopt};
    return QaEnd{id, row.verdict, next, error};
}

}  // namespace zarv::orchestrator
