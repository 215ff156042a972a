// The repair a starting host runs over what a host that ended without
// cleaning up left: a merge of approve's cut short in the main checkout, a
// publication claimed and never recorded, sessions still marked active, QA
// checks cut short, the worktrees of cancelled tasks, and the worktree and
// branch of a start cut short before its attempt was recorded.
#include "orchestrator/ends.hpp"

#include "git/git.hpp"
#include "project/main_lock.hpp"
#include "project/project.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <map>

namespace zarv::orchestrator {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;

namespace {

// The task whose publication began the unfinished merge `state` of the
// main checkout, or absent when the merge is not approve's.  Approve merges
// one task branch into main with its own message; git writes MERGE_HEAD
// before MERGE_MSG, so a git killed in between leaves no message, which
// still counts.  A merge that an operator began by hand (as a conflict's
// message invites) carries git's message and is never taken for approve's.
std::optional<db::Task> merging_task(const fs::path& root, const git::MergeState& state) {
    if (state.heads.size() != 1 || git::current_branch(root) != "main") return std::nullopt;
    const std::string& head = state.heads.front();
    const std::map<std::string, std::string> heads = git::branch_heads(root);
    for (const db::Task& task : db::list_tasks(root)) {
        const std::string branch = detail::worktree_and_branch(root, task).second;
        const auto found = heads.find(branch);
        if (found == heads.end() || found->second != head) continue;
        if (state.message && !text::starts_with(*state.message, detail::merge_message(task, branch))) continue;
        return task;
    }
    return std::nullopt;
}

// The commit a task's latest attempt started from, when recorded.
std::optional<std::string> start_commit(const fs::path& root, std::int64_t task_id) {
    const std::optional<db::Session> latest = db::latest_session_for_task(root, task_id);
    return latest ? latest->start_commit : std::nullopt;
}

// Runs one repair item on its own: when it fails, one line says what failed,
// of what, and what to do, and the repair goes on with the next item.
template <class Item>
void attempt(std::vector<std::string>& lines, const std::string& subject, const std::string& what,
             const std::string& advice, Item&& item) {
    try {
        item();
    } catch (const system::Interrupted&) {
        throw;
    } catch (const std::exception& error) {
        std::string said;
        for (const std::string& line : text::splitlines(error.what())) {
            if (text::strip(line).empty()) continue;
            said += (said.empty() ? "" : " ") + text::strip(line);
        }
        lines.push_back(subject + ": " + what + " failed \u2014 " + said + "; " + advice);
    }
}

// A task that approve claimed (done) and never recorded, with no approve
// alive: recorded when main holds its branch's merge, else given back.
std::optional<std::string> settle_claim(const fs::path& root, const db::Task& task) {
    const std::string id = task.task_id();
    const std::string branch = detail::worktree_and_branch(root, task).second;
    // Approve commits the report on the branch before it claims the task,
    // so a branch it merged holds commits of its own; a branch still at its
    // start commit is part of main without any merge.
    std::optional<std::string> merge;
    const std::optional<std::string> start = start_commit(root, task.id);
    if (start && git::branch_exists(branch, root) && git::rev_parse(branch, root) != *start &&
        git::is_ancestor(branch, "main", root)) {
        merge = git::find_merge_commit(branch, "main", root);
    }
    if (merge) {
        if (db::record_publication(root, task.id, *merge))
            return id + ": approve was cut short after its merge into main; recorded the publication";
        return std::nullopt;
    }
    // Not on main: the claim goes back and the task waits for the operator's
    // approve again.  A record made in the meantime stays.
    const db::Task now = db::get_task(root, task.id);
    if (now.status != TaskStatus::DONE || now.merge_commit_hash) return std::nullopt;
    if (db::revert_status(root, task.id, TaskStatus::DONE, TaskStatus::AWAITING_PUBLICATION))
        return id + ": approve was cut short before its merge into main; waiting for you";
    return std::nullopt;
}

// A shell word for `path`, between single quotes.
std::string shell_word(const fs::path& path) {
    std::string word = "'";
    for (char c : path.string()) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

}  // namespace

namespace detail {

std::vector<std::string> settle_merge(const fs::path& root) {
    const std::optional<git::MergeState> state = git::merge_state(root);
    if (!state) return {};
    const std::optional<db::Task> task = merging_task(root, *state);
    if (!task) {
        const std::string head = state->heads.empty() ? std::string("none") : state->heads.front().substr(0, 8);
        return {"main checkout: an unfinished merge that zarv did not start (MERGE_HEAD " + head + "); left alone"};
    }
    // Made before the kill, the merge commit is on main and only git's
    // bookkeeping is left: dropping it keeps the index and working tree,
    // which already match the commit.  Without the commit the merge never
    // happened: undone, main is as it was before the approve.
    if (git::is_ancestor(state->heads.front(), "main", root)) {
        git::merge_quit(root);
        return {task->task_id() + ": approve's merge into main was cut short after its commit; cleared the merge state"};
    }
    git::merge_abort(root);
    return {task->task_id() + ": approve's merge into main was cut short before its commit; aborted the merge"};
}

std::vector<std::string> settle_claims(const fs::path& root) {
    std::vector<std::string> lines;
    for (const db::Task& task : db::find_tasks_by_status(root, TaskStatus::DONE)) {
        if (task.merge_commit_hash) continue;
        const std::string id = task.task_id();
        attempt(lines, id, "settling approve's claim", "approve it again", [&] {
            if (auto line = settle_claim(root, task)) lines.push_back(std::move(*line));
        });
    }
    return lines;
}

std::vector<std::string> suspend_orphans(const fs::path& root) {
    std::vector<std::string> lines;
    for (const db::Task& task : db::find_tasks_by_status(root, TaskStatus::RUNNING)) {
        attempt(lines, task.task_id(), "suspending it", "stop it from the host", [&] {
            const std::optional<db::Session> latest = db::latest_session_for_task(root, task.id);
            if (latest && latest->status == SessionStatus::ACTIVE) return;
            if (db::update_task_status_if(root, task.id, TaskStatus::RUNNING, TaskStatus::SUSPENDED))
                lines.push_back(task.task_id() + ": running without a live session; suspended");
        });
    }
    return lines;
}

std::vector<std::string> remove_cut_short_starts(const fs::path& root) {
    std::vector<std::string> lines;
    const std::map<std::string, std::string> heads = git::branch_heads(root);
    for (const db::Task& task : db::list_tasks(root)) {
        if (task.status == TaskStatus::RUNNING) continue;
        // Named, not bound: the item's lambda captures them.
        const std::pair<fs::path, std::string> names = worktree_and_branch(root, task);
        const fs::path& worktree = names.first;
        const std::string& branch = names.second;
        if (!heads.count(branch)) continue;
        const std::string id = task.task_id();
        attempt(lines, id, "removing the worktree and branch of a start that was cut short",
                "remove them by hand (git worktree remove --force, git branch -D)", [&] {
                    // Every attempt runs on the branch of the agent it was
                    // started for.
                    for (const db::Session& attempt : db::list_sessions_for_task(root, task.id))
                        if (project::branch_name(attempt.role, id) == branch) return;
                    // Cut from main, the branch holds commits of its own
                    // exactly when main does not contain it: work that
                    // someone made there by hand.
                    if (!git::is_ancestor(branch, "main", root)) {
                        lines.push_back(id + ": kept branch " + branch +
                                        ", left by a start that was cut short: it holds commits of its own");
                        return;
                    }
                    // No agent was ever given this worktree, so nothing in it
                    // counts.
                    git::worktree_discard(worktree, root);
                    git::branch_delete(branch, root, true);
                    lines.push_back(id + ": removed the worktree and branch of a start that was cut short");
                });
    }
    return lines;
}

}  // namespace detail

std::optional<std::vector<std::string>> repair_publication(const fs::path& project_root) {
    const fs::path root = project_root;
    // A live approve, card commit or git merge of a killed host holds the
    // lock: its merge and its claim are its own until it ends.
    project::MainLock lock(root);
    if (!lock.acquire(0)) return std::nullopt;
    std::vector<std::string> lines;
    // The merge first: an approve's merge left unfinished wedges every later
    // merge and commit in the main checkout, and once it is settled the
    // claims can be judged by what main holds.
    attempt(lines, "main checkout", "settling an unfinished merge",
            "finish or undo it by hand (git merge --abort), then restart the host",
            [&] { for (std::string& line : detail::settle_merge(root)) lines.push_back(std::move(line)); });
    for (std::string& line : detail::settle_claims(root)) lines.push_back(std::move(line));
    // A git that died holding one of its locks leaves its file behind, and
    // every later merge or commit in main's checkout fails on it.  Under
    // main's lock no zarv git runs there, but only the operator can know
    // that no git of their own does: the file is named, never removed.
    attempt(lines, "main checkout", "looking for git's lock files", "look in the repository's git folder", [&] {
        for (const fs::path& file : git::lock_files(root)) {
            lines.push_back("main checkout: git's lock file " + file.string() +
                            " is there; if no git command runs in the project, remove it: rm " + shell_word(file));
        }
    });
    return lines;
}

StartupRepair reconcile_at_start(const fs::path& project_root) {
    const fs::path root = project_root;
    StartupRepair repair;
    std::vector<std::string>& lines = repair.lines;
    auto add = [&lines](std::vector<std::string> more) {
        for (std::string& line : more) lines.push_back(std::move(line));
    };

    if (std::optional<std::vector<std::string>> published = repair_publication(root)) {
        add(std::move(*published));
    } else {
        repair.publication_left = true;
        lines.push_back("main checkout: another zarv command is changing main; its publications are settled once "
                        "it ends");
    }

    // A starting host owns no agent process: every active session is dead.
    for (const db::Session& session : db::active_sessions(root)) {
        attempt(lines, session.label(), "aborting its session", "restart the host to try again", [&] {
            if (!db::set_session_status_if(root, session.id, SessionStatus::ACTIVE, SessionStatus::ABORTED)) return;
            std::string line = session.label() + ": process gone, session aborted";
            if (session.task_id &&
                db::update_task_status_if(root, *session.task_id, TaskStatus::RUNNING, TaskStatus::SUSPENDED))
                line += "; " + db::format_task_id(*session.task_id) + " suspended";
            lines.push_back(std::move(line));
        });
    }
    // A writer that ended an attempt and died before it moved the task left
    // it running with no live session; nothing else would ever move it.
    add(detail::suspend_orphans(root));

    for (const db::Task& task : db::find_tasks_by_status(root, TaskStatus::CHECKING)) {
        attempt(lines, task.task_id(), "settling its QA check", "restart the host to try again", [&] {
            const std::vector<db::Session> rows = db::qa_rows(root, task.id);
            if (!rows.empty()) {
                const QaEnd end = finish_qa(root, rows.back().id, true);
                lines.push_back(task.task_id() + ": QA was cut short; " + end.line());
            } else if (db::update_task_status_if(root, task.id, TaskStatus::CHECKING,
                                                 TaskStatus::AWAITING_PUBLICATION)) {
                lines.push_back(task.task_id() + ": QA never started; waiting for you");
            }
        });
    }

    for (const db::Task& task : db::find_tasks_by_status(root, TaskStatus::CANCELLED)) {
        attempt(lines, task.task_id(), "removing the cancelled task's worktree and branch",
                "the next start tries again", [&] {
                    if (cleanup_cancelled(root, task.id))
                        lines.push_back(task.task_id() + ": removed the cancelled task's worktree and branch");
                });
    }

    // Last, once every session of the project is known dead: what a start
    // cut short between its branch and its attempt left.
    attempt(lines, "task branches", "looking for starts that were cut short", "restart the host to try again",
            [&] { add(detail::remove_cut_short_starts(root)); });
    return repair;
}

std::vector<std::string> reconcile(const fs::path& project_root) { return reconcile_at_start(project_root).lines; }

}  // namespace zarv::orchestrator
