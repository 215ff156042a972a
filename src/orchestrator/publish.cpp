// Approve and publication: a finished task's submission, with its completion
// report and its card, merged into main, and the clean-up after it.
#include "orchestrator/publish.hpp"

#include "git/git.hpp"
#include "project/project.hpp"
#include "project/report.hpp"
#include "project/task_card.hpp"
#include "text.hpp"

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace zarv::orchestrator {

namespace fs = std::filesystem;

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string short_hash(const std::string& hash) { return hash.substr(0, 8); }

// The whole file as bytes; the file system's error when it cannot be read.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    return buffer.str();
}

// Puts a task that this run claimed for its merge back to waiting when the
// merge did not happen; guarded, so a move by another process stays.
class Claim {
public:
    Claim(const fs::path& root, std::int64_t task_id) : root_(root), task_id_(task_id) {}
    ~Claim() {
        if (!held_) return;
        try {
            db::revert_status(root_, task_id_, db::TaskStatus::DONE, db::TaskStatus::AWAITING_PUBLICATION);
        } catch (...) {
            // The refusal already on its way says more than this; the task
            // then stays done without a merge commit, which approve finishes.
        }
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    void hold() { held_ = true; }
    void keep() { held_ = false; }

private:
    fs::path root_;
    std::int64_t task_id_;
    bool held_ = false;
};

std::string changed_while_approving(const std::string& id_text) {
    return id_text + " changed while it was being approved; check its status.";
}

// A merge into main that git refused, in git's own words: the advice to
// commit or stash only when local changes were git's reason.
std::string merge_refusal(const std::string& id_text, const std::string& branch, const git::GitError& error) {
    const std::string said = error.stderr.empty() ? std::string(error.what()) : error.stderr;
    if (said.find("would be overwritten") != std::string::npos) {
        return "git refused to merge into main because local changes would be overwritten. Commit or stash the "
               "affected files, then re-run 'zarv approve " +
               id_text + "'.\n\n" + said;
    }
    return "git could not merge " + branch + " into main; main is unchanged. Re-run 'zarv approve " + id_text +
           "' once git's reason below is settled.\n\n" + said;
}

// Settles approve's own merge after git failed it: made (main holds the
// branch) it stays, and git's leftover merge state goes; not made, the
// merge is undone, so main's checkout is as before.  `foreign` is an
// unfinished merge that was there before approve's: it is never touched.
// Returns when the merge was made; otherwise refuses with git's reason, or
// with the conflict when git stopped on one.
void settle_failed_merge(const fs::path& root, const std::string& id_text, const std::string& branch, bool foreign,
                         const git::GitError& error) {
    const bool ours = !foreign && git::merge_state(root).has_value();
    if (git::is_ancestor(branch, "main", root)) {
        if (ours) git::merge_quit(root);
        return;
    }
    std::vector<std::string> conflicts;
    if (ours) {
        conflicts = git::unmerged(root);
        try {
            git::merge_abort(root);
        } catch (const git::GitError& abort) {
            throw OrchestratorError("git could not merge " + branch + " into main, and undoing the merge failed: " +
                                        abort.what() + "\nRun 'git merge --abort' in the project folder, then "
                                        "re-run 'zarv approve " + id_text + "'.",
                                    std::current_exception());
        }
    }
    if (!conflicts.empty()) throw MergeConflictError(id_text, branch, std::move(conflicts));
    throw OrchestratorError(merge_refusal(id_text, branch, error), std::make_exception_ptr(error));
}

}  // namespace

namespace detail {

std::string report_commit_message(const std::string& task_id_text) {
    return task_id_text + " [orchestrator]: report and card";
}

void guard_submission(const fs::path& worktree, const db::Task& task, const std::optional<std::string>& submission) {
    const std::string id_text = task.task_id();
    if (!submission) {
        throw OrchestratorError(id_text +
                                " has no recorded submission (finished before v0.3.2). Reject and retry it, or "
                                "cancel it.");
    }
    const std::string recovery = "Nothing was published. Reject and retry " + id_text +
                                 " so the worker submits the changes for review, or undo them by hand and approve "
                                 "again.";
    if (!git::is_ancestor(*submission, "HEAD", worktree)) {
        throw OrchestratorError(id_text + "'s submission " + short_hash(*submission) + " is no longer in its branch. " +
                                recovery);
    }
    const std::set<std::string> allowed{report::report_relpath(id_text), task_card::card_relpath(task.id)};
    // A set: each path once, in code-point order (UTF-8 bytes compare so).
    std::set<std::string> changed;
    for (auto& path : git::diff_names(*submission, worktree))
        if (!allowed.count(path)) changed.insert(std::move(path));
    for (auto& path : git::untracked(worktree))
        if (!allowed.count(path)) changed.insert(std::move(path));
    if (!changed.empty()) {
        throw OrchestratorError(id_text + " changed after its submission " + short_hash(*submission) + ": " +
                                join(std::vector<std::string>(changed.begin(), changed.end()), ", ") + ". " +
                                recovery);
    }
}

std::optional<std::string> reusable_report(const fs::path& path, const std::string& submission) {
    if (!fs::is_regular_file(path)) return std::nullopt;
    const std::string bytes = read_bytes(path);
    // A file that is not UTF-8 was not written by approve: render anew.
    if (!text::valid_utf8(bytes)) return std::nullopt;
    std::string content = text::unify_line_ends(bytes);
    if (content.rfind(report::TITLE_PREFIX, 0) != 0) return std::nullopt;
    const std::string marker = report::submission_marker(submission);
    for (const auto& line : text::splitlines(content))
        if (line == marker) return content;
    return std::nullopt;
}

ApproveResult approve_with(const fs::path& project_root, std::int64_t task_id, const ApproveSeams& seams) {
    const fs::path root = project_root;
    // Taken before the task is read and held to the end of the clean-up, so
    // a second approve finds the first one's record, and no other change of
    // main meets this one.  git children share it: a merge that outlives
    // this process still holds it.
    project::MainLock lock(root);
    if (!lock.acquire(seams.lock_wait)) throw OrchestratorError(std::string(project::MAIN_BUSY));
    const auto shared = lock.share();

    const db::Task task = get_task(root, task_id);
    const std::string id_text = task.task_id();
    const auto [worktree, branch] = worktree_and_branch(root, task);

    ApproveResult result;
    result.task_id = id_text;
    result.name = task.name;
    result.phase_one_skipped = task.status == db::TaskStatus::DONE && task.merge_commit_hash.has_value();

    if (result.phase_one_skipped) {
        result.merge_commit = *task.merge_commit_hash;
    } else {
        if (task.status != db::TaskStatus::AWAITING_PUBLICATION && task.status != db::TaskStatus::DONE) {
            throw OrchestratorError(id_text + " is '" + std::string(db::to_text(task.status)) +
                                    "'; only 'awaiting_publication' tasks can be approved.");
        }
        if (git::current_branch(root) != "main") throw OrchestratorError("Switch to main before approving.");

        const std::vector<db::Session> attempts = db::list_sessions_for_task(root, task.id);
        if (attempts.empty() ||
            (attempts.back().status != db::SessionStatus::COMPLETED &&
             attempts.back().status != db::SessionStatus::CLOSED) ||
            !attempts.back().changes_applied || !attempts.back().start_commit) {
            throw OrchestratorError(id_text + " has no completed worker session.");
        }
        const db::Session& latest = attempts.back();
        if (!fs::is_directory(worktree)) throw OrchestratorError("Worktree is missing: " + worktree.string());

        const std::optional<std::string> submission = latest.submission_hash;
        // An operator resolves a conflict by merging the branch in the main
        // checkout; a branch without commits of its own is always in main,
        // so only a branch that moved past its start counts.
        const bool merged_by_hand =
            git::rev_parse("HEAD", worktree) != *latest.start_commit && git::is_ancestor(branch, "main", root);
        if (!merged_by_hand) guard_submission(worktree, task, submission);

        const fs::path report_file = report::report_path(worktree, id_text);
        const fs::path card_file = task_card::card_path(worktree, task.id);
        for (const fs::path& file : {report_file, card_file}) {
            if (auto error = project::link_error(worktree, file)) throw OrchestratorError(*error);
        }

        std::optional<std::string> reused;
        if (submission) reused = reusable_report(report_file, *submission);
        if (reused) {
            result.report_text = *reused;
        } else {
            const std::string head = submission ? *submission : git::rev_parse("HEAD", worktree);
            const std::string fork = git::fork_point(head, worktree);
            std::optional<double> total;
            for (const auto& attempt : attempts) {
                if (attempt.duration) total = total.value_or(0.0) + static_cast<double>(*attempt.duration);
            }
            result.report_text = report::render_report(id_text, *latest.changes_applied, latest.notes, total,
                                                       git::diff_names(fork, worktree, head),
                                                       git::diff_shortstat(fork, head, worktree),
                                                       static_cast<std::int64_t>(attempts.size()), submission);
            report::write_report_atomic(report_file, result.report_text);
        }

        if (fs::exists(card_file)) task_card::update_status(card_file, db::TaskStatus::DONE);

        std::vector<std::string> paths;
        for (const std::string& rel : {report::report_relpath(id_text), task_card::card_relpath(task.id)}) {
            if (fs::exists(worktree / rel)) paths.push_back(rel);
        }
        std::vector<std::string> add{"add", "--"};
        add.insert(add.end(), paths.begin(), paths.end());
        git::run(add, {.cwd = worktree});
        if (git::has_staged_changes(worktree, std::nullopt, paths)) {
            std::vector<std::string> commit{"commit", "-m", report_commit_message(id_text), "--"};
            commit.insert(commit.end(), paths.begin(), paths.end());
            git::run(commit, {.cwd = worktree});
        }

        std::string merge_commit;
        if (git::is_ancestor(branch, "main", root)) {
            // Merged before: by an earlier run that stopped before the
            // record, or by hand.  Record that merge; never merge again.
            auto found = git::find_merge_commit(branch, "main", root);
            if (!found) {
                throw OrchestratorError(branch + " is already merged into main but its merge commit could not be "
                                                 "found.");
            }
            merge_commit = *found;
        } else {
            std::vector<std::string> conflicts;
            try {
                conflicts = git::merge_check(branch, root);
            } catch (const git::GitError& e) {
                throw OrchestratorError("Could not check the merge: " + std::string(e.what()), std::current_exception());
            }
            if (!conflicts.empty()) throw MergeConflictError(id_text, branch, std::move(conflicts));

            // A reject or cancel that landed after the checks above must not
            // find its task's work on main: claim the task (awaiting -> done,
            // guarded) before merging, and refuse with nothing merged when
            // it moved.  A task left done without its merge commit by an
            // earlier run is already claimed.
            if (seams.before_claim) seams.before_claim();
            Claim claim(root, task.id);
            if (task.status == db::TaskStatus::AWAITING_PUBLICATION) {
                if (!db::update_task_status_if(root, task.id, db::TaskStatus::AWAITING_PUBLICATION,
                                               db::TaskStatus::DONE)) {
                    throw OrchestratorError(changed_while_approving(id_text));
                }
                claim.hold();
                // A reject, retry and new submission in between would leave
                // the task waiting again, with another submission.
                const auto now_latest = db::latest_session_for_task(root, task.id);
                if (!now_latest || now_latest->id != latest.id) throw OrchestratorError(changed_while_approving(id_text));
            } else {
                const db::Task now = db::get_task(root, task.id);
                if (now.status != db::TaskStatus::DONE || now.merge_commit_hash)
                    throw OrchestratorError(changed_while_approving(id_text));
            }

            if (seams.before_merge) seams.before_merge();
            const bool foreign_merge = git::merge_state(root).has_value();
            std::optional<std::string> new_head;
            try {
                new_head = git::merge_no_ff(branch, merge_message(task, branch), root);
            } catch (const git::GitError& e) {
                settle_failed_merge(root, id_text, branch, foreign_merge, e);
            }
            claim.keep();
            auto found = git::find_merge_commit(branch, "main", root);
            if (!found && !new_head) {
                throw OrchestratorError(branch + " is already merged into main but its merge commit could not be "
                                                 "found.");
            }
            merge_commit = found ? *found : *new_head;
            if (seams.before_record) seams.before_record();
        }

        // A record made by another process with this very merge is this
        // approve's success as well.
        if (!db::record_publication(root, task.id, merge_commit)) {
            const db::Task now = db::get_task(root, task.id);
            if (now.status != db::TaskStatus::DONE || now.merge_commit_hash != merge_commit)
                throw OrchestratorError(changed_while_approving(id_text));
        }
        result.merge_commit = merge_commit;
    }

    // Phase 2: the clean-up.  No agent of the task may still run in the
    // worktree; the callers see to that.
    const bool removed = git::worktree_remove(worktree, root);
    untrust(worktree);
    const bool deleted = git::branch_delete(branch, root);
    if (result.phase_one_skipped)
        result.report_text = git::show_file(result.merge_commit, report::report_relpath(id_text), root);
    result.cleaned_up = removed || deleted;
    return result;
}

}  // namespace detail

ApproveResult approve(const fs::path& project_root, std::int64_t task_id) {
    return detail::approve_with(project_root, task_id, detail::ApproveSeams{});
}

}  // namespace zarv::orchestrator
