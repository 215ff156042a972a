// The tick: one pass of the host's close, exit and clean-up rules, run
// about twice a second on the lifecycle thread.  The database drives it: a
// stop, a cancel, a submission, a verdict or a request is a row that some
// process wrote, and the pass acts on it.  A pass never waits for an agent
// to end: stops run on the stop pool.
#include "host/host.hpp"

#include "orchestrator/ends.hpp"
#include "project/project.hpp"
#include "text.hpp"

#include <chrono>

namespace zarv::host {

namespace fs = std::filesystem;

namespace {

// Whether a stop handed to the pool has ended with an error.  A stop still
// under way, or one that ended the agent, is not a failure.
bool stop_failed(const std::shared_future<pty_session::StopOutcome>& pending) {
    if (!pending.valid()) return true;
    if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    try {
        pending.get();
    } catch (...) {
        return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> SessionManager::tick() {
    const double now = clock();
    std::vector<std::string> lines;
    // Worker rows with no conversation id yet, with the folder they run in.
    std::vector<std::pair<db::Session, fs::path>> unnamed;

    // The terminal pass, under the mutex; a copy of the table is walked, as
    // finishing a terminal removes its entry.
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        if (quit_) return {};
        std::vector<Terminal> terminals;
        terminals.reserve(ptys_.size());
        for (const auto& entry : ptys_) terminals.push_back(entry.second);

        for (const Terminal& pty : terminals) {
            const std::int64_t sid = pty->session_id();
            const db::Session session = db::get_session(root, sid);
            const std::string label = session.label();
            // Before the liveness test, so a worker that has just ended gets
            // one last lookup.
            if (session.task_id && !session.conversation) unnamed.emplace_back(session, pty->spec().cwd);

            if (!pty->is_alive()) {
                const std::optional<db::SessionStatus> ended = finish(*pty);
                const db::SessionStatus shown = ended.value_or(session.status);
                lines.push_back(label + ": process ended (" + std::string(db::to_text(shown)) + ")");
                if (!pty->output_complete()) lines.push_back(label + ": final output may be incomplete");
                // Kept in the manager until a later step takes them, so a pass
                // that ends early does not lose them.
                if (ended == db::SessionStatus::CLOSED && pty->spec().task_id) {
                    pending_completed_.push_back(*pty->spec().task_id);
                }
                if (pty->spec().qa_task) pending_checked_.emplace_back(sid, *pty->spec().qa_task);
                continue;
            }

            // A stop that failed on the pool is forgotten, so that it is tried
            // again: the agent must not run on until quit, and a cancelled
            // task's worktree waits for the end of its processes.
            if (auto pending = stopping_.find(sid); pending != stopping_.end() && stop_failed(pending->second)) {
                stopping_.erase(pending);
            }
            if (session.status == db::SessionStatus::ACTIVE || stopping_.count(sid) != 0) continue;

            if (session.status == db::SessionStatus::COMPLETED) {
                // The first sighting starts the close cap; later ones keep it.
                const double seen = completed_seen_.try_emplace(sid, now).first->second;
                if (pty->silent_for() < CLOSE_SILENCE && now - seen < CLOSE_CAP) continue;
            }

            stopping_[sid] = pool_.submit([pty, seconds = grace] { return pty->stop(seconds); });
            lines.push_back(label + ": closing (" + std::string(db::to_text(session.status)) + ")");
        }
    }

    // Conversation ids: reads the agent program's own folders, so outside
    // the mutex.
    for (const auto& [session, cwd] : unnamed) find_conversation(session, cwd);

    // What the start could not repair while another command held main.
    if (publication_left_) {
        try {
            if (std::optional<std::vector<std::string>> repaired = orchestrator::repair_publication(root)) {
                publication_left_ = false;
                for (std::string& line : *repaired) lines.push_back(std::move(line));
            }
        } catch (const std::exception& error) {
            if (!is_step_error(error)) throw;
            publication_left_ = false;
            lines.push_back(std::string("main checkout: repairing the publications failed \u2014 ") + error.what() +
                            "; restart the host to try again");
        }
    }

    // QA ends before the submissions of the same pass.  Each hand-off leaves
    // the pending list before it is handled: it is handed on exactly once.
    while (!pending_checked_.empty()) {
        const auto [qa_session, task_id] = pending_checked_.front();
        pending_checked_.erase(pending_checked_.begin());
        try {
            std::vector<std::string> more = after_qa(qa_session);
            lines.insert(lines.end(), more.begin(), more.end());
        } catch (const std::exception& error) {
            if (!is_step_error(error)) throw;
            lines.push_back(step_failed(task_id, "after QA", error));
        }
    }
    while (!pending_completed_.empty()) {
        const std::int64_t task_id = pending_completed_.front();
        pending_completed_.erase(pending_completed_.begin());
        try {
            lines.push_back(after_submit(task_id));
        } catch (const std::exception& error) {
            if (!is_step_error(error)) throw;
            lines.push_back(step_failed(task_id, "after its submission", error));
        }
    }

    {
        std::vector<std::string> more = launch_reviews();
        lines.insert(lines.end(), more.begin(), more.end());
    }

    // The tasks that still have a process here (a worker's or a QA's).
    std::set<std::int64_t> live_tasks;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        for (const auto& entry : ptys_) {
            if (const std::optional<std::int64_t> task = entry.second->spec().task()) live_tasks.insert(*task);
        }
    }

    // Cancelled tasks' worktrees, once every process of the task is gone.
    for (const db::Task& task : db::find_tasks_by_status(root, db::TaskStatus::CANCELLED)) {
        if (live_tasks.count(task.id) != 0) continue;
        if (!fs::exists(project::worktree_path(root, task.task_id()))) continue;
        try {
            orchestrator::cleanup_cancelled(root, task.id);
            lines.push_back(task.task_id() + ": removed the cancelled task's worktree and branch");
        } catch (const std::exception& error) {
            if (!is_step_error(error)) throw;
            lines.push_back(task.task_id() + ": removing its worktree failed \u2014 " + error.what());
        }
    }

    // Requests, each taken once, lowest task first.
    for (const db::Task& task : db::tasks_with_request(root)) {
        std::optional<std::string> line;
        try {
            line = take_request(task);
        } catch (const std::exception& error) {
            if (!is_step_error(error)) throw;
            line = task.task_id() + ": its request failed \u2014 " + error.what();
        }
        if (line) lines.push_back(std::move(*line));
    }

    {
        std::vector<std::string> more = auto_start();
        lines.insert(lines.end(), more.begin(), more.end());
    }
    for (std::string_view role : {db::ZUZ_ROLE, db::APM_ROLE}) {
        std::vector<std::string> more = type_to(role);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
}

void SessionManager::find_conversation(const db::Session& session, const fs::path& cwd) {
    const std::string cli = session.cli.value_or(std::string(db::LEGACY_CLI));
    // The programs in force: the registry, or a test's stand-ins.
    const adapters::Adapter* adapter = orchestrator::detail::programs().settings.find(cli);
    // A program that names its conversations at spawn has the id on the row.
    if (adapter == nullptr || adapter->names_conversation()) return;
    const std::optional<text::ParsedTime> since = text::parse_iso8601(session.started_at);
    if (!since) return;
    if (const std::optional<std::string> conversation = adapter->conversation_of(cwd, since->seconds)) {
        db::set_conversation(root, session.id, *conversation);
    }
}

}  // namespace zarv::host
