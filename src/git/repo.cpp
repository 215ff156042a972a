// Repository, branch, worktree and commit operations.  Each turns one git
// command (two for a few) into a typed answer or an effect, through run().

#include "git/git.hpp"

#include "text.hpp"

#include <system_error>

namespace zarv::git {

namespace fs = std::filesystem;

namespace {

// A yes-or-no question: answered by git's exit code alone.
bool answer(const std::vector<std::string>& args, const fs::path& cwd) {
    return run(args, {.cwd = cwd, .check = false}).returncode == 0;
}

// `path` made absolute against this process's folder, links followed and
// "." and ".." dropped as far as it exists, without a trailing separator.
fs::path resolved(const fs::path& path) {
    fs::path p = fs::absolute(path);
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(p, ec);
    if (ec) return p.lexically_normal();
    while (!canonical.has_filename() && canonical.has_relative_path()) canonical = canonical.parent_path();
    return canonical;
}

}  // namespace

fs::path repo_root(const fs::path& cwd) {
    return fs::path(detail::out({"rev-parse", "--show-toplevel"}, cwd));
}

bool is_repo(const fs::path& cwd) {
    return answer({"rev-parse", "--is-inside-work-tree"}, cwd);
}

bool has_commits(const fs::path& cwd) {
    return answer({"rev-parse", "--verify", "HEAD"}, cwd);
}

std::string current_branch(const fs::path& cwd) {
    return detail::out({"rev-parse", "--abbrev-ref", "HEAD"}, cwd);
}

std::string rev_parse(const std::string& ref, const fs::path& cwd) {
    // Plain rev-parse prints "--end-of-options" back as a revision, so the
    // name is checked here instead.
    std::vector<std::string> args{"rev-parse", ref};
    detail::refuse_option_like(args, ref);
    return detail::out(args, cwd);
}

std::string status_porcelain(const fs::path& cwd) {
    // Only the end is trimmed: a leading blank is the first entry's index
    // column (" M" is an unstaged change, "M " a staged one).
    return text::rstrip(run({"status", "--porcelain"}, {.cwd = cwd}).out);
}

bool is_clean(const fs::path& cwd) {
    return status_porcelain(cwd).empty();
}

bool branch_exists(const std::string& name, const fs::path& cwd) {
    return answer({"show-ref", "--verify", "--quiet", "refs/heads/" + name}, cwd);
}

void init_repo(const fs::path& path, const std::string& initial_branch) {
    run({"init", "--initial-branch=" + initial_branch}, {.cwd = path});
}

void worktree_add(const fs::path& path, const std::string& branch, const std::string& base, const fs::path& cwd) {
    run({"worktree", "add", "-b", branch, "--end-of-options", path.string(), base}, {.cwd = cwd});
}

void worktree_prune(const fs::path& cwd) {
    run({"worktree", "prune"}, {.cwd = cwd});
}

namespace {
// Asked the strict way a commit asks it.
bool committer_ident(const RunOptions& options) {
    return run({"var", "GIT_COMMITTER_IDENT"}, options).returncode == 0;
}
}  // namespace

bool has_identity() {
    // From a folder outside any repository, so that only the user's and the
    // system's configuration and the environment answer.
    fs::path tmp = fs::temp_directory_path();
    return committer_ident({.cwd = tmp, .check = false, .env = Env{{"GIT_CEILING_DIRECTORIES", tmp.string()}}});
}

bool has_identity_in(const fs::path& repo) { return committer_ident({.cwd = repo, .check = false}); }

namespace detail {

std::vector<Worktree> parse_worktree_list(std::string_view output) {
    std::vector<Worktree> list;
    std::optional<fs::path> path;
    std::optional<std::string> head;
    std::optional<std::string> branch;
    auto take = [&](std::string_view line) {
        if (text::starts_with(line, "worktree ")) {
            path = fs::path(std::string(line.substr(9)));
        } else if (text::starts_with(line, "HEAD ")) {
            head = std::string(line.substr(5));
        } else if (text::starts_with(line, "branch ")) {
            std::string_view name = line.substr(7);
            if (text::starts_with(name, "refs/heads/")) name.remove_prefix(11);
            branch = std::string(name);
        } else if (line.empty() && path) {
            list.push_back(Worktree{*path, branch, head});
            path.reset();
            head.reset();
            branch.reset();
        }
    };
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        take(output.substr(start, end - start));
        start = end + 1;
    }
    if (path) list.push_back(Worktree{*path, branch, head});
    return list;
}

}  // namespace detail

std::vector<Worktree> worktree_list(const fs::path& cwd) {
    return detail::parse_worktree_list(run({"worktree", "list", "--porcelain"}, {.cwd = cwd}).out);
}

bool is_registered_worktree(const fs::path& path, const fs::path& cwd) {
    const fs::path wanted = resolved(path);
    for (const Worktree& entry : worktree_list(cwd))
        if (resolved(entry.path) == wanted) return true;
    return false;
}

bool worktree_remove(const fs::path& path, const fs::path& cwd, bool force) {
    if (!is_registered_worktree(path, cwd)) return false;
    // git gets the folder that was checked: a relative `path` counts from
    // this process's folder, not from `cwd`.
    std::vector<std::string> args{"worktree", "remove"};
    if (force) args.push_back("--force");
    args.push_back("--end-of-options");
    args.push_back(fs::absolute(path).string());
    run(args, {.cwd = cwd});
    return true;
}

bool worktree_discard(const fs::path& path, const fs::path& cwd) {
    if (!is_registered_worktree(path, cwd)) return false;
    const fs::path absolute = fs::absolute(path);
    // Forced twice: git locks a worktree while it makes it.
    const CompletedRun removal =
        run({"worktree", "remove", "--force", "--force", "--end-of-options", absolute.string()},
            {.cwd = cwd, .check = false});
    if (removal.returncode != 0) {
        // Not a worktree git can remove (made only in part): the folder
        // goes, then git's record of a worktree whose folder is gone.
        fs::remove_all(absolute);
        worktree_prune(cwd);
    }
    return true;
}

bool branch_delete(const std::string& name, const fs::path& cwd, bool force) {
    if (!branch_exists(name, cwd)) return false;
    run({"branch", force ? "-D" : "-d", "--end-of-options", name}, {.cwd = cwd});
    return true;
}

std::string commit_paths(const std::string& message, const std::vector<std::string>& paths, const fs::path& cwd) {
    std::vector<std::string> args{"commit", "-m", message, "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    run(args, {.cwd = cwd});
    return rev_parse("HEAD", cwd);
}

std::string merge_no_ff(const std::string& branch, const std::string& message, const fs::path& cwd) {
    run({"merge", "--no-ff", "--quiet", "--no-stat", "-m", message, "--end-of-options", branch}, {.cwd = cwd});
    return rev_parse("HEAD", cwd);
}

std::map<std::string, std::string> branch_heads(const fs::path& cwd) {
    std::map<std::string, std::string> heads;
    const std::string listing =
        run({"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/"}, {.cwd = cwd}).out;
    // One line per branch; a name never holds a line feed, though it may
    // hold other characters that some line splitters break at.
    for (const std::string& entry : text::split(listing, "\n")) {
        const std::string_view line = entry;
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        std::string_view ref = line.substr(blank + 1);
        if (!text::starts_with(ref, "refs/heads/")) continue;
        ref.remove_prefix(11);
        heads.emplace(std::string(ref), std::string(line.substr(0, blank)));
    }
    return heads;
}

}  // namespace zarv::git
