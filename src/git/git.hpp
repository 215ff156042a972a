// Git access: the one runner through which the system runs every git command
// with an effect, and the named git operations built on it (repositories,
// worktrees, branches, commits, merges, merge checks, history and path
// queries, clean-up).
//
// Every command runs without the repository's hooks, waits out an index lock
// that another git process holds for up to LOCK_WAIT seconds (never touching
// the lock file), and reports a failure as GitError, a run past its time
// limit as GitTimeoutError.  Nothing here keeps state between calls except the
// process-wide cache of git's version.
//
// Text that may come from a task card or a database row (branch names, commit
// names, paths) is never read by git as an option: it follows
// "--end-of-options" or "--", or is joined into a larger argument, or, where
// git does not honour "--end-of-options", a name that begins with "-" is
// refused with a GitError before git runs.
#pragma once

#include "system/system.hpp"

// GitError has a field named `stderr`.  Some C libraries define `stderr` as a
// macro; including <cstdio> here keeps the field's spelling the same in every
// file that sees this header.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zarv::git {

// ---- the runner -------------------------------------------------------------------

// Put between "git" and every caller's arguments: git then looks for hooks
// under the null device, where none can exist.
inline const std::vector<std::string> NO_HOOKS = {"-c", "core.hooksPath=/dev/null"};

// The longest wait, in seconds, for an index lock held by another git process
// within one call, counted from the first attempt that found the lock.
inline constexpr double LOCK_WAIT = 10.0;

// A git command failed.  `args_run` are the arguments as the caller gave them
// (no "git", no hooks option), `returncode` git's exit code (-1 for a time-out)
// and `stderr` git's error output with white space removed at both ends.  The
// message is "git <args joined by blanks> failed (<code>): <stderr>".
class GitError : public std::runtime_error {
public:
    GitError(std::vector<std::string> args, int returncode, const std::string& stderr_text);

    std::vector<std::string> args_run;
    int returncode;
    std::string stderr;
};

// A git command ran past its time limit and was ended: exit code -1 and the
// error text "timed out after <limit> s".
class GitTimeoutError : public GitError {
public:
    GitTimeoutError(std::vector<std::string> args, double timeout);
};

// The completed-run record, always with text outputs ("\n" line ends).
using CompletedRun = system::CompletedRun;

// Variables laid over this process's environment for one command.
using Env = std::map<std::string, std::string>;

struct RunOptions {
    // The folder git runs in; required.
    std::filesystem::path cwd = {};
    // A non-zero exit raises GitError; off: the record is returned whatever
    // the exit code.
    bool check = true;
    // One limit, in seconds, for the whole call: every attempt and pause.
    std::optional<double> timeout = std::nullopt;
    // Variables git sees in addition to this process's environment.
    std::optional<Env> env = std::nullopt;
    // Written to git's standard input as UTF-8, line ends unchanged.
    std::optional<std::string> input = std::nullopt;
};

// Runs git with NO_HOOKS and `args` (the first is git's command word).
// Raises GitError (check on and a non-zero exit, also the end of a lock wait)
// and GitTimeoutError (the limit passed, whatever `check` says); the operating
// system's error when git cannot be started passes through unchanged.
CompletedRun run(const std::vector<std::string>& args, const RunOptions& options);

// ---- repositories, worktrees and commits --------------------------------------------

// One entry of git's worktree list.
struct Worktree {
    std::filesystem::path path;
    std::optional<std::string> branch;  // without "refs/heads/"; absent when detached or bare
    std::optional<std::string> head;    // absent for a bare repository

    bool operator==(const Worktree&) const = default;
};

// Shown when git has no committer identity (used by the callers that make a
// new project).
inline const std::string NO_IDENTITY =
    "Git needs your name and email before zarv can make a project. Run git config --global user.name "
    "\"Your Name\" and git config --global user.email \"you@example.com\", then try again.";

// The top folder of the repository or worktree that holds `cwd`.
std::filesystem::path repo_root(const std::filesystem::path& cwd);
// Whether `cwd` lies inside a work tree (false outside any repository).
bool is_repo(const std::filesystem::path& cwd);
// Whether HEAD names a commit.
bool has_commits(const std::filesystem::path& cwd);
// The current branch's name, or "HEAD" when HEAD is detached.
std::string current_branch(const std::filesystem::path& cwd);
// The full object name of `ref`.
std::string rev_parse(const std::string& ref, const std::filesystem::path& cwd);
// git's short status in porcelain form; trailing white space removed, the
// first entry's status columns kept.
std::string status_porcelain(const std::filesystem::path& cwd);
// No change to a tracked file and no untracked file.
bool is_clean(const std::filesystem::path& cwd);
// Whether the local branch `name` exists.
bool branch_exists(const std::string& name, const std::filesystem::path& cwd);
// Initialises a repository in the existing folder `path`.
void init_repo(const std::filesystem::path& path, const std::string& initial_branch = "main");
// Makes a worktree at `path` on the new branch `branch` cut from `base`.
void worktree_add(const std::filesystem::path& path, const std::string& branch, const std::string& base,
                  const std::filesystem::path& cwd);
// Drops the records of worktrees whose folders are gone.
void worktree_prune(const std::filesystem::path& cwd);
// Whether git can make a committer identity for a new repository, asked
// outside any repository.
bool has_identity();
// Whether git can make a committer identity for a commit in the repository
// at `repo`: the repository's own configuration counts too.
bool has_identity_in(const std::filesystem::path& repo);
// The worktrees git knows in the repository of `cwd`, in git's order.
std::vector<Worktree> worktree_list(const std::filesystem::path& cwd);
// Whether `path` (resolved against the process's folder, links followed) is
// the top folder of a worktree git knows.
bool is_registered_worktree(const std::filesystem::path& path, const std::filesystem::path& cwd);
// Removes the worktree at `path`; false when git knows none there.
bool worktree_remove(const std::filesystem::path& path, const std::filesystem::path& cwd, bool force = false);
// Removes the worktree at `path` whatever it holds, also one that git still
// locks because its `worktree add` was cut short.  A registered folder that
// git cannot remove as a worktree (its link file missing) is deleted and
// git's record of it dropped.  False when git knows no worktree there.
bool worktree_discard(const std::filesystem::path& path, const std::filesystem::path& cwd);
// Deletes the local branch `name`; false when it does not exist.
bool branch_delete(const std::string& name, const std::filesystem::path& cwd, bool force = false);
// Commits exactly `paths` (relative to `cwd`) with `message`; the new hash.
std::string commit_paths(const std::string& message, const std::vector<std::string>& paths,
                         const std::filesystem::path& cwd);
// Merges `branch` into the current branch without fast-forward; HEAD's hash.
// git prints nothing: a summary written after the merge commit, to a reader
// that is gone, could end git before it clears its merge state.
std::string merge_no_ff(const std::string& branch, const std::string& message, const std::filesystem::path& cwd);
// The local branches and the commit each points at.
std::map<std::string, std::string> branch_heads(const std::filesystem::path& cwd);

// ---- merge checks, history queries and clean-up ----------------------------------

// A git version: (major, minor).  (0, 0) when git's answer showed none.
using Version = std::pair<int, int>;

// The oldest git that the merge check accepts.
inline constexpr Version MIN_VERSION{2, 38};

// Paths that an unfinished merge in `cwd` left conflicted.
std::vector<std::string> unmerged(const std::filesystem::path& cwd);
// Whether `ref` is already contained in `base`.
bool is_ancestor(const std::string& ref, const std::string& base, const std::filesystem::path& cwd);
// Whether `spec` names an object ("main:" and a path names a committed file).
bool object_exists(const std::string& spec, const std::filesystem::path& cwd);
// Paths changed from `base` to `head`, or to the working tree when `head` is
// absent; a moved file gives both its paths.
std::vector<std::string> diff_names(const std::string& base, const std::filesystem::path& cwd,
                                    const std::optional<std::string>& head = std::nullopt);
// git's one-line summary of the difference; empty when nothing differs.
std::string diff_shortstat(const std::string& base, const std::string& head, const std::filesystem::path& cwd);
// Untracked files that are not ignored, relative to `cwd`.
std::vector<std::string> untracked(const std::filesystem::path& cwd);
// Puts `branch` at `ref`, checks it out and makes index and working tree
// match `ref`; untracked files stay.
void reset_branch(const std::string& branch, const std::string& ref, const std::filesystem::path& cwd);
// Removes untracked files and folders that are not ignored.
void clean_untracked(const std::filesystem::path& cwd);
// The content of `path` at `ref`, untrimmed.
std::string show_file(const std::string& ref, const std::string& path, const std::filesystem::path& cwd);

// The installed git's version, asked once per process.
Version version();
// Raises GitError when the installed git is older than `minimum`.
void require_version(Version minimum = MIN_VERSION);
// The paths on which merging `branch` into `base` would conflict; empty when
// the merge is clean.  Touches no working tree, index or merge state.
std::vector<std::string> merge_check(const std::string& branch, const std::filesystem::path& cwd,
                                     const std::string& base = "main");
// Whether the index differs from HEAD (within `paths` when some are given).
bool has_staged_changes(const std::filesystem::path& cwd, std::optional<double> timeout = std::nullopt,
                        const std::vector<std::string>& paths = {});
// "merge" or "rebase" when one is unfinished in the worktree `cwd`.
std::optional<std::string> operation_in_progress(const std::filesystem::path& cwd);
// An unfinished merge as git's files record it.
struct MergeState {
    // The commits being merged (MERGE_HEAD), one per line of the file.
    std::vector<std::string> heads;
    // The prepared commit message (MERGE_MSG); absent when git had not
    // written it yet.
    std::optional<std::string> message;

    bool operator==(const MergeState&) const = default;
};
// The unfinished merge of the worktree `cwd`, or absent.
std::optional<MergeState> merge_state(const std::filesystem::path& cwd);
// git's lock files of the checkout `cwd` (its index, HEAD and main's ref)
// that exist now: held by a git that runs, or left by one that died.
std::vector<std::filesystem::path> lock_files(const std::filesystem::path& cwd);
// Forgets the unfinished merge of `cwd`; index and working tree stay as
// they are.
void merge_quit(const std::filesystem::path& cwd);
// Undoes the unfinished merge of `cwd`: index and working tree go back to
// HEAD, keeping changes that were there before the merge began.
void merge_abort(const std::filesystem::path& cwd);
// Where a task's own changes start: MERGE_HEAD during an unfinished merge,
// else the best common ancestor of "main" and `head`.
std::string fork_point(const std::string& head, const std::filesystem::path& cwd);
// The merge commit on `base` that brought in `branch`: by ancestry from the
// branch's tip, else the newest merge whose message names the branch as a
// whole word; absent when none is found.
std::optional<std::string> find_merge_commit(const std::string& branch, const std::string& base,
                                             const std::filesystem::path& cwd);

// ---- internals, open to the tests -----------------------------------------------

namespace detail {

// The clock and pause of the index-lock wait (seconds on a monotonic clock).
struct WaitClock {
    std::function<double()> now;
    std::function<void(double)> sleep;
};
const WaitClock& steady_wait_clock();

// run() with the given clock.
CompletedRun run_with(const WaitClock& clock, const std::vector<std::string>& args, const RunOptions& options);

// One attempt: `timeout` is the caller's limit (used only to word a time-out),
// `deadline` the clock reading at which the call's limit ends, or absent.
CompletedRun run_once(const WaitClock& clock, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, std::optional<double> timeout,
                      std::optional<double> deadline, const std::optional<Env>& env,
                      const std::optional<std::string>& input = std::nullopt);

// Bytes as UTF-8 text with replacement, every "\r\n" and lone "\r" made "\n".
std::string text(std::string_view data);

// The index lock file of the worktree of `cwd`, when it exists.
std::optional<std::filesystem::path> index_lock(const std::filesystem::path& cwd);

// run() with check on; standard output with white space removed at both ends.
std::string out(const std::vector<std::string>& args, const std::filesystem::path& cwd);

// The worktree records of `worktree list --porcelain` output.
std::vector<Worktree> parse_worktree_list(std::string_view output);

// The first "<digits>.<digits>" of git's version answer; (0, 0) when none.
Version parse_version(std::string_view output);

// Refuses, with a GitError of `args` before git runs, a name that git would
// read as an option (one that begins with "-").  For the commands that do not
// honour "--end-of-options" before their names.
void refuse_option_like(const std::vector<std::string>& args, const std::string& name);

// Forgets the cached version (tests only).
void clear_version_cache();

// Whether `message` names `branch` as a whole word: not as part of a longer
// name (TASK-100 is not named by TASK-1000).
bool names_branch(std::string_view message, std::string_view branch);

// The shortest general form of a number with up to six significant digits
// ("60", "0.5", "1e+06").
std::string general_number(double value);

}  // namespace detail

}  // namespace zarv::git
