// The worker's submission: everything in the task's worktree committed to
// the task branch and recorded in one transaction, or a refusal the worker
// can act on, or the task suspended through the operator's stop.
#include "tools/internal.hpp"

#include "git/git.hpp"
#include "orchestrator/ends.hpp"
#include "project/project.hpp"
#include "text.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

namespace zarv::tools {

namespace {

// The cause followed by what became of the task.  The stop is the operator's
// own guarded stop, so a stop or cancel that already happened shows here.
SubmissionSuspended suspend(const fs::path& root, std::int64_t task_id, const std::string& cause) {
    const std::string id = db::format_task_id(task_id);
    std::string ending;
    try {
        orchestrator::stop(root, task_id);
        ending = "The submission was not accepted and " + id +
                 " is suspended; your work is kept in the worktree. Stop here.";
    } catch (const orchestrator::OrchestratorError&) {
        ending = "The submission was not accepted; " + id + " was stopped or cancelled meanwhile. Stop here.";
    } catch (const std::exception&) {
        ending = "The submission was not accepted. Stop here.";
    }
    return SubmissionSuspended(cause + "\n" + ending);
}

std::string stopped_meanwhile(const std::string& id) { return id + " was stopped or cancelled; nothing was submitted."; }

// The worktree and whether a merge is unfinished in it; a worktree that
// cannot take the submission suspends the task.
std::pair<fs::path, bool> check_worktree(const fs::path& root, const db::Task& task, const std::string& start_commit) {
    const std::string id = task.task_id();
    const fs::path worktree = project::worktree_path(root, id);
    const std::string branch = project::branch_name(task.assigned_agent, id);
    if (!fs::is_directory(worktree) || !git::is_registered_worktree(worktree, root))
        throw suspend(root, task.id, "The task worktree is missing: " + worktree.string() + ".");
    const std::string current = git::current_branch(worktree);
    if (current != branch)
        throw suspend(root, task.id,
                      "The worktree is on '" + current + "', not the task branch '" + branch + "'.");
    const std::optional<std::string> operation = git::operation_in_progress(worktree);
    if (operation == "rebase")
        throw suspend(root, task.id, "A git " + *operation + " is in progress in the worktree.");
    if (!git::is_ancestor(start_commit, "HEAD", worktree))
        throw suspend(root, task.id,
                      "The task's start commit " + start_commit.substr(0, 8) + " is not in its branch.");
    return {worktree, operation == "merge"};
}

// A git failure of the submission's steps: counted on the session, the
// third suspends the task.
[[noreturn]] void count_failure(const fs::path& root, std::int64_t task_id, std::int64_t session_id,
                                const git::GitError& error, const std::string& step) {
    const std::string id = db::format_task_id(task_id);
    std::optional<std::int64_t> count;
    try {
        count = db::count_submission_failure(root, session_id);
    } catch (const std::exception& e) {
        throw suspend(root, task_id, std::string("Unexpected zarv error: ") + e.what());
    }
    if (!count) throw ToolError(stopped_meanwhile(id));
    if (*count >= SUBMISSION_FAILURES)
        throw suspend(root, task_id,
                      "Git failed " + std::to_string(*count) + " times. Last error: " + text::strip(error.stderr));
    const std::int64_t left = SUBMISSION_FAILURES - *count;
    throw ToolError("The submission was not accepted: git " + step + " failed: " + error.stderr +
                    "\nFix the cause and call complete_task again (" + std::to_string(left) + " attempt" +
                    (left == 1 ? "" : "s") + " left).");
}

}  // namespace

namespace detail {

std::vector<std::string> left_markers(const fs::path& worktree) {
    std::vector<std::string> found;
    for (const std::string& path : git::unmerged(worktree)) {
        const fs::path file = worktree / path;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(file, ec);
        // Never follow a link; a file deleted in the merge has nothing to read.
        if (ec || !fs::is_regular_file(status)) continue;
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string content = text::unify_line_ends(text::to_valid_utf8(data));
        bool marked = false;
        std::size_t start = 0;
        while (!marked && start <= content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            const std::string_view line(content.data() + start, end - start);
            for (std::string_view marker : CONFLICT_MARKERS) marked = marked || line.starts_with(marker);
            start = end + 1;
        }
        if (marked) found.push_back(path);
    }
    return found;
}

}  // namespace detail

CompletedTask complete_task(const fs::path& project_root, std::int64_t task_id, const std::string& changes_applied,
                            const std::string& notes, const std::optional<Env>& env) {
    // Only the role is read: a worker without ZARV_ROLE is still a worker.
    if (auto role = detail::variable(env, ROLE_ENV); role && *role != "worker")
        throw ToolError("complete_task is for worker sessions only.");
    const std::string changes = text::strip(changes_applied);
    if (changes.empty()) throw ToolError("'changes_applied' must not be empty.");

    const fs::path root(project_root);
    db::Task task;
    try {
        task = db::get_task(root, task_id);
    } catch (const db::TaskNotFoundError& e) {
        std::throw_with_nested(ToolError(e.what()));
    }
    const std::string id = task.task_id();

    // An accepted submission is answered again, whatever became of the task.
    const std::optional<db::Session> latest = db::latest_session_for_task(root, task_id);
    if (latest && latest->submission_hash &&
        (latest->status == db::SessionStatus::COMPLETED || latest->status == db::SessionStatus::CLOSED))
        return CompletedTask{id, std::string(db::to_text(task.status)), latest->duration, *latest->submission_hash,
                             true};

    if (task.status != db::TaskStatus::RUNNING)
        throw ToolError(id + " is '" + std::string(db::to_text(task.status)) +
                        "', not 'running'. complete_task rejected; nothing was changed.");
    if (!latest || latest->status != db::SessionStatus::ACTIVE) throw ToolError(id + " has no active session.");

    fs::path worktree;
    bool merging = false;
    std::vector<std::string> markers;
    try {
        std::tie(worktree, merging) = check_worktree(root, task, latest->start_commit.value_or(""));
        if (merging) markers = detail::left_markers(worktree);
    } catch (const SubmissionSuspended&) {
        throw;
    } catch (const git::GitError& e) {
        throw suspend(root, task_id, std::string("The task worktree could not be checked: ") + e.what());
    } catch (const std::system_error& e) {
        throw suspend(root, task_id, std::string("The task worktree could not be checked: ") + e.what());
    }
    if (!markers.empty()) {
        std::string list;
        for (const std::string& path : markers) list += (list.empty() ? "" : ", ") + path;
        throw ToolError("Conflict markers remain in: " + list + ". Resolve them and call complete_task again.");
    }

    const db::Session session = db::get_session(root, latest->id);
    if (session.status != db::SessionStatus::ACTIVE) throw ToolError(stopped_meanwhile(id));

    // One budget for every git step of this call; a step started late still
    // gets a tenth of a second.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(detail::limits().submit_git_seconds);
    auto left = [&] { return std::max(std::chrono::duration<double>(deadline - Clock::now()).count(), 0.1); };

    std::string step;
    std::string hash;
    try {
        step = "add";
        git::run({"add", "-A"}, {.cwd = worktree, .timeout = left()});
        // An unfinished merge is concluded by a commit even with nothing new
        // staged.
        bool commit = merging;
        if (!merging) {
            step = "diff";
            commit = git::has_staged_changes(worktree, left());
        }
        if (commit) {
            step = "commit";
            git::run({"commit", "-F", "-"},
                     {.cwd = worktree, .timeout = left(),
                      .input = id + " [" + task.assigned_agent + "]: " + task.name + "\n\n" + changes});
        }
        step = "rev-parse";
        hash = text::strip(git::run({"rev-parse", "HEAD"}, {.cwd = worktree, .timeout = left()}).out);
    } catch (const git::GitTimeoutError&) {
        throw suspend(root, task_id,
                      "git " + step + " took longer than " + text::seconds_text(SUBMIT_GIT_SECONDS) + " s.");
    } catch (const git::GitError& e) {
        count_failure(root, task_id, session.id, e, step);
    } catch (const std::exception& e) {
        throw suspend(root, task_id, std::string("Unexpected zarv error: ") + e.what());
    }

    bool recorded = false;
    try {
        recorded = db::record_submission(root, session.id, hash, changes, text::strip(notes));
    } catch (const std::exception& e) {
        throw suspend(root, task_id, std::string("Unexpected zarv error: ") + e.what());
    }
    // A stop or cancel won the race: the commit stays on the branch.
    if (!recorded) throw ToolError(stopped_meanwhile(id));

    const db::Session done = db::get_session(root, session.id);
    return CompletedTask{id, std::string(db::to_text(db::TaskStatus::AWAITING_PUBLICATION)), done.duration, hash};
}

}  // namespace zarv::tools
