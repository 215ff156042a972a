// Repository, branch, worktree and commit operations against real git.

#include "git/git.hpp"

#include "support/git_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace zarv::git {
namespace {

namespace fs = std::filesystem;
using testing::GitRepoTest;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::shq;
using testing::write_file;

class GitRepoOpsTest : public GitRepoTest {
protected:
    fs::path add_worktree(const std::string& name, const std::string& branch) {
        fs::path wt = root() / name;
        git("worktree add -q -b " + shq(branch) + " " + shq(wt.string()) + " main");
        return wt;
    }
};

TEST_F(GitRepoOpsTest, OutsideARepositoryAnswersAreFalseAndQueriesRaise) {
    fs::path outside = root() / "plain";
    fs::create_directories(outside);
    // Setting GIT_CEILING_DIRECTORIES to the test root stops git's upward search there, so a
    // repository that encloses the test area cannot make `outside` look like part of one.
    ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", root().string());
    // Yes-or-no questions answer false outside a repository instead of throwing.
    EXPECT_FALSE(is_repo(outside));
    EXPECT_FALSE(has_commits(outside));
    EXPECT_FALSE(branch_exists("main", outside));
    EXPECT_FALSE(branch_delete("main", outside));

    // Each of these calls has no sensible false answer, so each must throw GitError; the name is
    // paired with the call so a failure says which one did not throw.
    const std::vector<std::pair<const char*, std::function<void()>>> raising = {
        {"repo_root", [&] { repo_root(outside); }},
        {"current_branch", [&] { current_branch(outside); }},
        {"worktree_list", [&] { worktree_list(outside); }},
        {"is_registered_worktree", [&] { is_registered_worktree(outside, outside); }},
        {"worktree_remove", [&] { worktree_remove(outside, outside); }},
    };
    for (const auto& [name, call] : raising) EXPECT_THROW(call(), GitError) << name;
    // A refused worktree_remove must leave the folder it was given in place.
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(GitRepoOpsTest, RepositoryQueries) {
    fs::path sub = repo() / "sub";
    fs::create_directories(sub);
    EXPECT_TRUE(is_repo(sub));
    // A subfolder counts as inside the repository, and repo_root climbs from it to the top folder.
    EXPECT_EQ(repo_root(sub), repo());
    EXPECT_EQ(current_branch(repo()), "main");
    EXPECT_EQ(rev_parse("HEAD", sub), head());

    git("checkout -q --detach");
    // A detached HEAD has no branch name, and current_branch then returns the literal "HEAD", so
    // callers must read that value as "no branch".
    EXPECT_EQ(current_branch(repo()), "HEAD");
}

TEST_F(GitRepoOpsTest, InitRepoMakesAnEmptyRepositoryOnTheGivenBranch) {
    // Two different names show that the branch comes from the argument and not from a fixed
    // default.
    for (const std::string branch : {"main", "trunk"}) {
        fs::path fresh = root() / ("fresh-" + branch);
        fs::create_directories(fresh);
        init_repo(fresh, branch);
        EXPECT_TRUE(is_repo(fresh));
        EXPECT_FALSE(has_commits(fresh));
        // The repository has no commits yet, but HEAD already names the unborn branch.
        EXPECT_EQ(git_line("symbolic-ref HEAD", fresh), "refs/heads/" + branch);
        git("commit -q --allow-empty -m first", fresh);
        EXPECT_TRUE(has_commits(fresh));
    }
    fs::path defaulted = root() / "defaulted";
    fs::create_directories(defaulted);
    // The global default is set to "other", so getting main here shows that init_repo without a
    // branch uses main rather than the user's configured default.
    testing::sh("git config --global init.defaultBranch other");
    init_repo(defaulted);
    EXPECT_EQ(git_line("symbolic-ref HEAD", defaulted), "refs/heads/main");
}

TEST_F(GitRepoOpsTest, BranchExistsCountsLocalBranchesOnly) {
    git("branch feature");
    // The remote-tracking ref is made without any remote; branch_exists must look only at local
    // branches, under either spelling of its name.
    git("update-ref refs/remotes/origin/remote-only HEAD");
    EXPECT_TRUE(branch_exists("feature", repo()));
    EXPECT_TRUE(branch_exists("main", repo()));
    EXPECT_FALSE(branch_exists("remote-only", repo()));
    EXPECT_FALSE(branch_exists("origin/remote-only", repo()));
    EXPECT_FALSE(branch_exists("missing", repo()));
}

TEST_F(GitRepoOpsTest, StatusKeepsTheFirstEntrysColumns) {
    commit_file("a.txt", "one\n", "a");
    // A clean tree gives an empty string.
    EXPECT_EQ(status_porcelain(repo()), "");
    EXPECT_TRUE(is_clean(repo()));

    write_file(repo() / "a.txt", "two\n");
    // An unstaged change: the index column is a blank.
    EXPECT_EQ(status_porcelain(repo()), " M a.txt");
    EXPECT_FALSE(is_clean(repo()));
    git("add a.txt");
    // Once the change is staged the letter moves to the index column, so the two status columns
    // come back untrimmed.
    EXPECT_EQ(status_porcelain(repo()), "M  a.txt");

    git("reset -q --hard");
    write_file(repo() / "new.txt", "x\n");
    // An untracked file alone is enough to make the tree unclean.
    EXPECT_EQ(status_porcelain(repo()), "?? new.txt");
    EXPECT_FALSE(is_clean(repo()));
}

TEST_F(GitRepoOpsTest, WorktreeLifecycle) {
    // Both checkouts start at this commit, because the new branch is cut from main.
    const std::string start = head();
    fs::path wt = root() / "wt";
    worktree_add(wt, "worker/TASK-001", "main", repo());
    EXPECT_EQ(current_branch(wt), "worker/TASK-001");

    // Each entry holds a path, a short branch name and a HEAD hash, with the main checkout first.
    const std::vector<Worktree> expected = {
        {repo(), "main", start},
        {wt, "worker/TASK-001", start},
    };
    EXPECT_EQ(worktree_list(repo()), expected);
    // Asking from inside the linked worktree gives the same list.
    EXPECT_EQ(worktree_list(wt), expected);

    // Listed and found through a symbolic link to the repository and to the
    // worktree.
    fs::path repo_link = root() / "repo-link";
    fs::path wt_link = root() / "wt-link";
    fs::create_directory_symlink(repo(), repo_link);
    fs::create_directory_symlink(wt, wt_link);
    // The listed paths are the real folders, not the link that was used to ask.
    EXPECT_EQ(worktree_list(repo_link), expected);
    EXPECT_TRUE(is_registered_worktree(wt_link, repo_link));

    // A worktree branch cannot be added twice.
    EXPECT_THROW(worktree_add(root() / "wt2", "worker/TASK-001", "main", repo()), GitError);

    // Removed through the link; then git knows it no more.
    EXPECT_TRUE(worktree_remove(wt_link, repo()));
    // Removal through the link deletes the worktree's real folder.
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_FALSE(is_registered_worktree(wt, repo()));
    // A second removal answers false instead of throwing.
    EXPECT_FALSE(worktree_remove(wt, repo()));
    EXPECT_EQ(worktree_list(repo()), std::vector<Worktree>{expected.front()});

    // The branch stays until deleted; it holds nothing unmerged.
    EXPECT_TRUE(branch_exists("worker/TASK-001", repo()));
    // No force is needed, because the branch has no commits beyond main; deleting it again answers
    // false.
    EXPECT_TRUE(branch_delete("worker/TASK-001", repo()));
    EXPECT_FALSE(branch_exists("worker/TASK-001", repo()));
    EXPECT_FALSE(branch_delete("worker/TASK-001", repo()));
}

TEST_F(GitRepoOpsTest, RegisteredWorktreeIsMatchedHoweverItsPathIsWritten) {
    fs::path wt = add_worktree("wt", "task");
    fs::create_directories(wt / "inner");
    fs::create_directory_symlink(wt, root() / "link");
    fs::create_directories(root() / "elsewhere");
    // Moving the working folder to `elsewhere` makes relative paths resolve from there, which the
    // relative cases below rely on.
    ScopedCwd cwd(root() / "elsewhere");

    struct Case {
        fs::path path;
        bool registered;
    };
    // For example, "../wt" from root/elsewhere reaches root/wt, which is registered, while "wt"
    // reaches root/elsewhere/wt, which is not.
    const std::vector<Case> cases = {
        {wt, true},
        {root() / "link", true},
        {fs::path(wt.string() + "/"), true},
        {wt / "." / "inner" / "..", true},
        {root() / "elsewhere" / ".." / "wt", true},
        {fs::path("../wt"), true},   // against this process's folder
        {fs::path("wt"), false},     // not against the repository's
        {wt / "inner", false},       // only a worktree's top folder
        {repo(), true},              // the main checkout is a worktree too
        {root() / "missing", false},
    };
    // The path is printed with any mismatch, so a failure names the form of path that broke.
    for (const Case& c : cases) EXPECT_EQ(is_registered_worktree(c.path, repo()), c.registered) << c.path;
}

TEST_F(GitRepoOpsTest, WorktreeRemoveTouchesOnlyWhatItChecked) {
    fs::path wt = add_worktree("wt", "task");
    // An ordinary folder that git does not list stays as it is.
    fs::path plain = root() / "plain";
    fs::create_directories(plain);
    write_file(plain / "keep.txt", "keep\n");
    // Even with force, a folder that git does not list is neither removed nor emptied.
    EXPECT_FALSE(worktree_remove(plain, repo(), true));
    EXPECT_TRUE(fs::exists(plain / "keep.txt"));

    // A relative path counts from this process's folder for both the check
    // and the removal: the worktree of the same name next to the
    // repository's own folder stays.
    git("worktree add -q -b other wt main");
    ASSERT_TRUE(fs::exists(repo() / "wt"));
    {
        // From root(), "wt" means root()/wt, the worktree made by add_worktree.
        ScopedCwd cwd(root());
        EXPECT_TRUE(worktree_remove("wt", repo(), true));
    }
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_TRUE(fs::exists(repo() / "wt"));
    // The same-named worktree inside the repository is untouched and still registered.
    EXPECT_TRUE(is_registered_worktree(repo() / "wt", repo()));
}

TEST_F(GitRepoOpsTest, RemovalRefusalsWithoutForce) {
    fs::path wt = add_worktree("wt", "task");
    commit_file("work.txt", "work\n", "work on task", wt);
    write_file(wt / "work.txt", "changed\n");

    // An uncommitted change makes a plain removal throw, and the changed file survives.
    EXPECT_THROW(worktree_remove(wt, repo()), GitError);
    EXPECT_TRUE(fs::exists(wt / "work.txt"));
    // With force the same worktree is removed, changes and all.
    EXPECT_TRUE(worktree_remove(wt, repo(), true));
    EXPECT_FALSE(fs::exists(wt));

    // The branch holds a commit that main does not.
    EXPECT_THROW(branch_delete("task", repo()), GitError);
    EXPECT_TRUE(branch_exists("task", repo()));
    // Force deletes the branch even though its commit is not on main.
    EXPECT_TRUE(branch_delete("task", repo(), true));
    EXPECT_FALSE(branch_exists("task", repo()));
}

TEST_F(GitRepoOpsTest, DiscardRemovesWhatAWorktreeAddCutShortLeft) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"complete, with changes", [](const fs::path& wt) { write_file(wt / "new.txt", "x\n"); }},
        // git locks a worktree while it makes it; a plain forced removal
        // refuses a locked one.
        {"still locked", [this](const fs::path& wt) { git("worktree lock --reason initializing " + shq(wt.string())); }},
        // Its link to the repository not written yet: git cannot remove it.
        {"without its link file", [](const fs::path& wt) { fs::remove(wt / ".git"); }},
    };
    // The counter gives each case its own folder and branch, because add_worktree uses -b, which
    // fails on a branch that already exists; the first case gets wt1 and task1.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string branch = "task" + std::to_string(++n);
        fs::path wt = add_worktree("wt" + std::to_string(n), branch);
        c.damage(wt);
        EXPECT_TRUE(worktree_discard(wt, repo()));
        EXPECT_FALSE(fs::exists(wt));
        EXPECT_FALSE(is_registered_worktree(wt, repo()));
        // Only the main checkout is left after each case, so leftovers do not pile up across
        // cases.
        EXPECT_EQ(worktree_list(repo()).size(), 1u);
        EXPECT_TRUE(branch_exists(branch, repo())) << "the branch is not the worktree's to remove";
    }
    // A folder git does not list is left alone.
    fs::path plain = root() / "plain";
    fs::create_directories(plain);
    // worktree_discard answers false for a folder git does not list, and leaves it in place.
    EXPECT_FALSE(worktree_discard(plain, repo()));
    EXPECT_TRUE(fs::exists(plain));
}

TEST_F(GitRepoOpsTest, BranchHeadsListsEveryLocalBranch) {
    const std::string start = head();
    git("branch worker/TASK-001");
    // commit_file returns the new tip, so main moves to `tip` while worker/TASK-001 stays at
    // `start`.
    const std::string tip = commit_file("a.txt", "a\n", "on main");
    // A name holding non-ASCII bytes must come back byte-for-byte, neither escaped nor quoted.
    git("branch 'r\xc3\xa9sum\xc3\xa9/TASK-002'");
    // A remote-tracking ref at an older commit must not show up among local heads.
    git("update-ref refs/remotes/origin/main " + start);  // not a local branch
    const std::map<std::string, std::string> expected{
        {"main", tip}, {"worker/TASK-001", start}, {"r\xc3\xa9sum\xc3\xa9/TASK-002", tip}};
    EXPECT_EQ(branch_heads(repo()), expected);
}

TEST_F(GitRepoOpsTest, WorktreeListParsesEveryKindOfEntry) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<Worktree> expected;
    };
    // The cases fix these parsing rules: refs/heads/ is stripped and any other ref is kept whole;
    // detached leaves no branch; bare leaves neither branch nor HEAD; locked and prunable lines
    // are ignored; a final record without a closing empty line still counts; the path keeps its
    // blanks; leading empty lines are skipped; empty input gives an empty list.
    const std::vector<Case> cases = {
        {"main and linked",
         "worktree /r\nHEAD aaa\nbranch refs/heads/main\n\nworktree /w\nHEAD bbb\nbranch refs/heads/worker/TASK-001\n\n",
         {{"/r", "main", "aaa"}, {"/w", "worker/TASK-001", "bbb"}}},
        {"detached", "worktree /r\nHEAD aaa\ndetached\n\n", {{"/r", std::nullopt, "aaa"}}},
        {"bare", "worktree /r.git\nbare\n\n", {{"/r.git", std::nullopt, std::nullopt}}},
        {"branch outside heads", "worktree /r\nHEAD aaa\nbranch refs/remotes/o/x\n\n", {{"/r", "refs/remotes/o/x", "aaa"}}},
        {"locked and prunable lines",
         "worktree /w\nHEAD bbb\nbranch refs/heads/t\nlocked reason\nprunable gitdir file points to non-existent "
         "location\n\n",
         {{"/w", "t", "bbb"}}},
        {"no closing empty line", "worktree /r\nHEAD aaa\nbranch refs/heads/main", {{"/r", "main", "aaa"}}},
        {"path with blanks", "worktree /a b/c d\nHEAD aaa\n\n", {{"/a b/c d", std::nullopt, "aaa"}}},
        {"empty lines before any path", "\n\nworktree /r\nHEAD aaa\n\n", {{"/r", std::nullopt, "aaa"}}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::parse_worktree_list(c.output), c.expected) << c.name;
}

TEST_F(GitRepoOpsTest, CommitPathsCommitsExactlyThosePaths) {
    commit_file("a.txt", "a1\n", "a");
    commit_file("b.txt", "b1\n", "b");
    write_file(repo() / "a.txt", "a2\n");
    write_file(repo() / "b.txt", "b2\n");
    // Both files are staged, so the test can show that only the listed path goes into the commit.
    git("add a.txt b.txt");

    const std::string message = "Card TASK-001\n\nwith a body line\n";
    std::string hash = commit_paths(message, {"a.txt"}, repo());
    EXPECT_EQ(hash, head());
    EXPECT_EQ(git_line("show --name-only --format= HEAD"), "a.txt");
    // log prints the stored message plus one newline, so an equal result shows the message, body
    // line included, was stored unaltered.
    EXPECT_EQ(git("log -1 --format=%B"), message + "\n");
    // The other staged change stays staged and uncommitted.
    EXPECT_EQ(git_line("diff --cached --name-only"), "b.txt");

    // Nothing to commit in the listed paths: refused, no new commit.
    EXPECT_THROW(commit_paths("again", {"a.txt"}, repo()), GitError);
    // A refused commit leaves HEAD where it was.
    EXPECT_EQ(head(), hash);
}

TEST_F(GitRepoOpsTest, MergeNoFastForwardMakesAMergeCommit) {
    git("checkout -q -b task");
    const std::string task_tip = commit_file("t.txt", "t\n", "task work");
    git("checkout -q main");
    const std::string before = head();

    std::string merged = merge_no_ff("task", "Merge branch 'task'\n\nTASK-001 [worker]: name", repo());
    EXPECT_EQ(merged, head());
    // First parent is main's old tip and second is the task tip, which proves a true merge commit
    // rather than a fast-forward.
    EXPECT_EQ(git_line("rev-parse HEAD^1"), before);
    EXPECT_EQ(git_line("rev-parse HEAD^2"), task_tip);
    // The subject is the first line of the given message.
    EXPECT_EQ(git_line("log -1 --format=%s"), "Merge branch 'task'");

    // Already contained: git makes no commit and HEAD stays.
    EXPECT_EQ(merge_no_ff("task", "again", repo()), merged);
    // The second merge returns the current HEAD, and no commit is added.
    EXPECT_EQ(head(), merged);
}

TEST_F(GitRepoOpsTest, MergeNoFastForwardPrintsNothing) {
    // A summary or a diffstat written after the merge commit, to a reader
    // that is gone, could end git before it clears its merge state: the
    // merge writes nothing at all, however much it brings in.
    git("checkout -q -b task");
    // Twenty new files give the merge enough to report, so a summary or diffstat would show up.
    for (int i = 0; i < 20; ++i) write_file(repo() / ("f" + std::to_string(i) + ".txt"), "line\n");
    git("add -A && git commit -q -m 'many files'");
    git("checkout -q main");
    // The shell answer ends with a newline, which is why the substr calls below drop the last
    // character.
    const std::string real = testing::sh("command -v git");
    const fs::path bin = root() / "bin";
    fs::create_directories(bin);
    const fs::path log = root() / "merge-output";
    // The wrapper hands any call without a "merge" word straight to the real git; a merge runs
    // with all its output sent to the log, then the log is echoed and the real exit status
    // returned.
    write_file(bin / "git",
               "#!/bin/sh\n"
               "case \" $* \" in *\" merge \"*) ;; *) exec " + shq(real.substr(0, real.size() - 1)) + " \"$@\";; esac\n" +
                   shq(real.substr(0, real.size() - 1)) + " \"$@\" > " + shq(log.string()) + " 2>&1\n"
                   "status=$?\ncat " + shq(log.string()) + "\nexit $status\n");
    // owner_all makes the wrapper executable.
    fs::permissions(bin / "git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Putting bin first on PATH makes the library's git calls resolve to the wrapper.
    ScopedEnv on_path("PATH", bin.string() + ":" + (path ? path : ""));

    merge_no_ff("task", "Merge branch 'task'\n\nTASK-001 [worker]: many", repo());
    ASSERT_TRUE(fs::exists(log)) << "the merge did not go through the recording git";
    // An empty log means the merge wrote nothing to stdout or stderr.
    EXPECT_EQ(testing::read_file(log), "");
    EXPECT_EQ(git_line("rev-list --merges --count main"), "1");
}

TEST_F(GitRepoOpsTest, HasIdentityAsksOutsideAnyRepository) {
    ScopedEnv no_email("EMAIL", std::nullopt);
    ScopedEnv no_author("GIT_AUTHOR_EMAIL", std::nullopt);
    ScopedEnv no_committer("GIT_COMMITTER_EMAIL", std::nullopt);
    ScopedEnv no_committer_name("GIT_COMMITTER_NAME", std::nullopt);
    // With these variables unset, the answer can come only from configuration, which here supplies
    // an identity.
    EXPECT_TRUE(has_identity());

    // A user configuration without identity; the repository the process
    // runs in has one of its own, which must not answer for a new project.
    fs::path config = root() / "no-identity.gitconfig";
    // useConfigOnly stops git from guessing an identity, so this file supplies none.
    write_file(config, "[user]\n\tuseConfigOnly = true\n[init]\n\tdefaultBranch = main\n");
    // GIT_CONFIG_GLOBAL makes git read this file in place of the user's own.
    ScopedEnv global("GIT_CONFIG_GLOBAL", config.string());
    git("config user.name Local");
    git("config user.email local@example.invalid");
    ScopedCwd cwd(repo());
    // The process now runs inside a repository that has a local identity, yet the answer is false,
    // so has_identity does not consult repository configuration.
    EXPECT_FALSE(has_identity());
}

TEST_F(GitRepoOpsTest, OptionLikeNamesNeverBecomeOptions) {
    git("branch task");
    fs::path leak = root() / "leak.txt";
    // rev-parse would print its own answers for these instead of failing.
    for (const std::string name : {"--git-dir", "--show-toplevel", "-q"})
        EXPECT_THROW(rev_parse(name, repo()), GitError) << name;
    // As a branch name, "--abort" would abort a merge; it must be refused instead.
    EXPECT_THROW(merge_no_ff("--abort", "m", repo()), GitError);
    // This option would write a file; the check on `leak` below shows it was never passed on as an
    // option.
    EXPECT_THROW(merge_no_ff("--output=" + leak.string(), "m", repo()), GitError);
    // "-D" is looked up as a branch name and answers false; it is never taken as the force flag.
    EXPECT_FALSE(branch_delete("-D", repo()));
    // A start point of "--detach" must throw and leave no worktree folder.
    EXPECT_THROW(worktree_add(root() / "wt", "t2", "--detach", repo()), GitError);
    EXPECT_FALSE(fs::exists(root() / "wt"));
    EXPECT_FALSE(fs::exists(leak));
    // The task branch survives, so nothing above deleted it.
    EXPECT_TRUE(branch_exists("task", repo()));
}

}  // namespace
}  // namespace zarv::git
