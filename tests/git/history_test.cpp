// Merge checks, history and path queries, the version check and the
// clean-up steps, against real git.

#include "git/git.hpp"

#include "support/git_fixtures.hpp"

#include <gtest/gtest.h>

#include "text.hpp"

#include <algorithm>
#include <thread>

namespace zarv::git {
namespace {

namespace fs = std::filesystem;
using testing::GitRepoTest;
using testing::read_file;
using testing::ScopedEnv;
using testing::shq;
using testing::write_file;

// git normally prints such names quoted and escaped. Getting this name back byte for byte shows
// the path lists avoid or undo that quoting.
const std::string ODD_NAME = "d\xc3\xa4ta \"q\" 'x'.txt";  // non-ASCII, blanks and quotes

class GitHistoryTest : public GitRepoTest {
protected:
    // The state of the checkout that a merge check must leave alone.
    struct Snapshot {
        // Any write to HEAD, the index, the working files or the merge state changes one of these
        // fields.
        std::string head, status, index, files;
        bool merge_head;
        bool operator==(const Snapshot&) const = default;
    };
    // Only regular files at the top of the checkout are read. `ls-files -s` includes stage
    // numbers, so conflict entries left in the index would show.
    Snapshot snapshot() {
        std::string files;
        for (const auto& entry : fs::directory_iterator(repo()))
            if (entry.is_regular_file()) files += entry.path().filename().string() + "=" + read_file(entry.path()) + ";";
        return {head(), git("status --porcelain"), git("ls-files -s"), files,
                fs::exists(repo() / ".git" / "MERGE_HEAD")};
    }

    // "main" and "task" both change each of `names` from a common start;
    // the checkout is left on "main".
    void conflict_on(const std::vector<std::string>& names) {
        // Every name gets different content on both branches from a common base, so each one
        // conflicts when task is merged into main.
        for (const std::string& name : names) write_file(repo() / name, "base\n");
        // The `&&` chain shows the helper hands its string to a shell.
        git("add -A && git commit -q -m base && git branch task");
        for (const std::string& name : names) write_file(repo() / name, "main side\n");
        git("commit -q -a -m main-side");
        git("checkout -q task");
        for (const std::string& name : names) write_file(repo() / name, "task side\n");
        git("commit -q -a -m task-side");
        git("checkout -q main");
    }
};

// ---- merge check ---------------------------------------------------------------------

TEST_F(GitHistoryTest, MergeCheckOfACleanBranchIsEmptyAndTouchesNothing) {
    commit_file("shared.txt", "one\n", "shared");
    git("checkout -q -b task");
    commit_file("task.txt", "task\n", "task");
    git("checkout -q main");
    commit_file("main.txt", "main\n", "main");
    // This uncommitted edit must survive, which shows the check never touches the working tree.
    write_file(repo() / "shared.txt", "local edit\n");

    Snapshot before = snapshot();
    // An empty list means the merge would be clean.
    EXPECT_EQ(merge_check("task", repo()), std::vector<std::string>{});
    EXPECT_EQ(snapshot(), before);
}

TEST_F(GitHistoryTest, MergeCheckListsConflictedPathsExactlyAndTouchesNothing) {
    conflict_on({ODD_NAME, "plain.txt"});
    Snapshot before = snapshot();
    // Sorting makes the comparison independent of git's output order.
    std::vector<std::string> paths = merge_check("task", repo());
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> expected{ODD_NAME, "plain.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(snapshot(), before);

    // The base may be any branch; against itself nothing conflicts.
    EXPECT_EQ(merge_check("task", repo(), "task"), std::vector<std::string>{});
}

TEST_F(GitHistoryTest, MergeCheckOfANameGitCannotResolveRaises) {
    // git 2.39 answers such a name with exit code 1 and no tree; that is no
    // clean merge.
    for (const std::string& name : std::vector<std::string>{"no-such-branch", "--help", "--output=" + (root() / "leak").string()}) {
        EXPECT_THROW(merge_check(name, repo()), GitError) << name;
        EXPECT_THROW(merge_check("main", repo(), name), GitError) << name;
    }
    EXPECT_FALSE(fs::exists(root() / "leak"));
}

// ---- version -----------------------------------------------------------------------------

TEST(GitVersionTest, FirstNumberPairOfTheAnswer) {
    const std::vector<std::pair<std::string, Version>> cases = {
        {"git version 2.50.1\n", {2, 50}},
        {"git version 2.38.0", {2, 38}},
        {"git version 2.39.5 (Apple Git-154)", {2, 39}},
        {"git version 3.0.windows.1", {3, 0}},
        {"git 12a3.4", {3, 4}},
        {"1. 2.10", {2, 10}},
        {"no digits at all", {0, 0}},
        {"2.", {0, 0}},
        {"", {0, 0}},
    };
    // The first "digits.digits" pair wins. In "12a3.4", the 12 has no point after it, so 3.4 is
    // taken. In "1. 2.10", a space follows the point, so 2.10 is taken. "2." has no second number,
    // and a missing pair gives {0, 0}.
    for (const auto& [answer, expected] : cases) EXPECT_EQ(detail::parse_version(answer), expected) << answer;
}

// A `git` earlier on the search path that logs its arguments, answers
// "--version" with `answer` and hands everything else to the real git.
class FakeGitTest : public GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        // The real git is located before PATH is changed and its trailing newline stripped, so the
        // fake can exec it by full path.
        real_git_ = testing::sh("command -v git");
        while (!real_git_.empty() && real_git_.back() == '\n') real_git_.pop_back();
        bin_ = root() / "bin";
        fs::create_directories(bin_);
        // The version cache is cleared so that a version cached by an earlier test cannot hide the
        // fake's answer.
        detail::clear_version_cache();
    }
    void TearDown() override {
        // The PATH override is ended before the cache is cleared, so later tests ask the real git.
        path_.reset();
        detail::clear_version_cache();
        GitRepoTest::TearDown();
    }
    void install(const std::string& answer, const std::string& before_real = "") {
        fs::path script = bin_ / "git";
        // The script logs each argument line, answers `--version` itself, runs the before_real
        // shell text, and then execs the real git with the same arguments.
        write_file(script, "#!/bin/sh\n"
                           "echo \"$*\" >> " + shq(log().string()) + "\n"
                           "if [ \"$1\" = --version ]; then printf '%s\\n' " + shq(answer) + "; exit 0; fi\n" +
                               before_real + "exec " + shq(real_git_) + " \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all);
        const char* old = std::getenv("PATH");
        // The fake's directory goes at the front of PATH, so every `git` lookup finds it first.
        path_.emplace("PATH", bin_.string() + ":" + (old ? old : ""));
    }
    fs::path log() const { return root() / "git-calls.log"; }
    std::vector<std::string> calls() { return text::splitlines(read_file(log())); }

private:
    std::string real_git_;
    fs::path bin_;
    std::optional<ScopedEnv> path_;
};

TEST_F(FakeGitTest, OlderGitIsRefusedBeforeAnyMergeIsComputed) {
    struct Case {
        std::string answer;
        std::string found;
    };
    // The unreadable answer parses to 0.0, which is also too old.
    for (const Case& c : {Case{"git version 2.30.2", "2.30"}, Case{"no version here", "0.0"},
                          Case{"git version 1.99.9", "1.99"}}) {
        // The cache and the log are reset for each case, so each case triggers its own version
        // query.
        detail::clear_version_cache();
        fs::remove(log());
        install(c.answer);
        try {
            merge_check("main", repo());
            ADD_FAILURE() << "no refusal for " << c.answer;
        } catch (const GitError& e) {
            EXPECT_EQ(e.what(), "git --version failed (1): git 2.38 or newer is required; found " + c.found + ".");
            EXPECT_EQ(e.args_run, std::vector<std::string>{"--version"});
            EXPECT_EQ(e.returncode, 1);
        }
        // The log holds nothing but the version query, so the refusal came before any merge
        // command ran.
        EXPECT_EQ(calls(), std::vector<std::string>{"--version"});
    }
}

TEST_F(FakeGitTest, VersionIsAskedOncePerProcess) {
    install("git version 2.38.0");
    EXPECT_EQ(version(), (Version{2, 38}));
    std::vector<std::thread> threads;
    // Four threads plus the calls below all read the cached version. The single logged query shows
    // the value is computed once, even under concurrent first use.
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { EXPECT_EQ(version(), (Version{2, 38})); });
    for (auto& t : threads) t.join();
    // With no argument the minimum is 2.38, so 2.38 passes while 2.39 and 3.0 are refused.
    EXPECT_NO_THROW(require_version());
    EXPECT_NO_THROW(merge_check("main", repo()));
    EXPECT_THROW(require_version({2, 39}), GitError);
    EXPECT_THROW(require_version({3, 0}), GitError);
    EXPECT_NO_THROW(require_version({1, 99}));
    std::vector<std::string> asked = calls();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "--version"), 1);
}

TEST_F(FakeGitTest, StagedChangesQueryPassesItsTimeLimitOn) {
    // The fake sleeps only when its arguments contain `--cached`, so other commands reach the real
    // git without delay.
    install("git version 2.39.5", "case \"$*\" in *--cached*) sleep 30;; esac\n");
    git("branch unused");  // the fake passes other commands through
    try {
        has_staged_changes(repo(), 0.5);
        ADD_FAILURE() << "no time-out";
    } catch (const GitTimeoutError& e) {
        EXPECT_EQ(e.stderr, "timed out after 0.5 s");
        // The 0.5 s limit was passed through to the run, and the exact `diff --cached --quiet`
        // command appears in the error.
        EXPECT_EQ(e.args_run, (std::vector<std::string>{"diff", "--cached", "--quiet"}));
    }
}

// ---- unfinished operations and the fork point ------------------------------------------

TEST_F(GitHistoryTest, UnfinishedMergeAndItsConflictedPaths) {
    conflict_on({ODD_NAME, "plain.txt"});
    EXPECT_EQ(operation_in_progress(repo()), std::nullopt);
    EXPECT_EQ(unmerged(repo()), std::vector<std::string>{});

    // The merge stops on the conflicts and leaves a merge in progress.
    EXPECT_NE(testing::sh_status("git merge -q task", repo()).status, 0);
    EXPECT_EQ(operation_in_progress(repo()), "merge");
    fs::create_directories(repo() / "sub" / "dir");
    // A merge is still found from a subdirectory, so the lookup goes through the git directory
    // rather than looking for `.git` in the given folder.
    EXPECT_EQ(operation_in_progress(repo() / "sub" / "dir"), "merge");
    std::vector<std::string> paths = unmerged(repo());
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> expected{ODD_NAME, "plain.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);

    // A linked worktree has markers of its own.
    fs::path wt = root() / "wt";
    git("worktree add -q --detach " + shq(wt.string()) + " HEAD");
    // The main checkout's MERGE_HEAD does not show up in the linked worktree.
    EXPECT_EQ(operation_in_progress(wt), std::nullopt);

    git("merge --abort");
    EXPECT_EQ(operation_in_progress(repo()), std::nullopt);
}

TEST_F(GitHistoryTest, UnfinishedOperationMarkers) {
    const fs::path dot_git = repo() / ".git";
    struct Case {
        std::vector<std::string> files, folders;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{}, {}, std::nullopt},
        {{"MERGE_HEAD"}, {}, "merge"},
        {{}, {"rebase-merge"}, "rebase"},
        {{}, {"rebase-apply"}, "rebase"},
        {{"MERGE_HEAD"}, {"rebase-merge"}, "merge"},  // a merge wins over a rebase
        {{}, {"rebase-merge", "rebase-apply"}, "rebase"},
    };
    for (const Case& c : cases) {
        // MERGE_HEAD is given the current HEAD hash as its content.
        for (const auto& f : c.files) write_file(dot_git / f, head() + "\n");
        for (const auto& d : c.folders) fs::create_directories(dot_git / d);
        EXPECT_EQ(operation_in_progress(repo()), c.expected);
        // Each case removes its markers, so the cases stay independent.
        for (const auto& f : c.files) fs::remove(dot_git / f);
        for (const auto& d : c.folders) fs::remove_all(dot_git / d);
    }
}

TEST_F(GitHistoryTest, MergeStateIsReadAndQuitOrAbortEndsIt) {
    commit_file("base.txt", "base\n", "base");
    git("checkout -q -b task");
    const std::string tip = commit_file("task.txt", "task\n", "task work");
    git("checkout -q main");
    const std::string before = head();
    EXPECT_EQ(merge_state(repo()), std::nullopt);

    // Stopped before its commit, as a killed git leaves it.
    auto start_merge = [&] { git("merge -q --no-ff --no-commit -m 'Merge branch task' task"); };
    // `--no-commit` halts the merge with MERGE_HEAD and MERGE_MSG written, but no commit made.
    start_merge();
    std::optional<MergeState> state = merge_state(repo());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->heads, std::vector<std::string>{tip});
    ASSERT_TRUE(state->message.has_value());
    // `rfind` with position 0 tests that the message starts with the given text.
    EXPECT_EQ(state->message->rfind("Merge branch task", 0), 0u) << *state->message;

    // Quit forgets the merge and keeps what it staged.
    merge_quit(repo());
    EXPECT_EQ(merge_state(repo()), std::nullopt);
    EXPECT_EQ(operation_in_progress(repo()), std::nullopt);
    // Quit keeps the staged task.txt and leaves HEAD where it was. The hard reset afterwards
    // cleans up for the next step.
    EXPECT_EQ(git_line("diff --cached --name-only"), "task.txt");
    EXPECT_EQ(head(), before);
    git("reset -q --hard");

    // Abort puts index and working tree back to HEAD; a change made before
    // the merge stays.
    write_file(repo() / "base.txt", "local\n");
    start_merge();
    fs::remove(repo() / ".git" / "MERGE_MSG");  // git killed before it wrote the message
    state = merge_state(repo());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->heads, std::vector<std::string>{tip});
    // The state still exists without MERGE_MSG; only its message is absent.
    EXPECT_EQ(state->message, std::nullopt);
    merge_abort(repo());
    EXPECT_EQ(merge_state(repo()), std::nullopt);
    // Abort undoes only the merge: the earlier local edit to base.txt is kept, and task.txt is
    // gone.
    EXPECT_EQ(git_line("status --porcelain"), " M base.txt");
    EXPECT_FALSE(fs::exists(repo() / "task.txt"));
    EXPECT_EQ(head(), before);

    // A linked worktree has a merge state of its own.
    fs::path wt = root() / "wt";
    git("worktree add -q --detach " + shq(wt.string()) + " main");
    git("merge -q --no-ff --no-commit task", wt);
    // The merge started in the worktree does not show in the main checkout.
    EXPECT_EQ(merge_state(repo()), std::nullopt);
    ASSERT_TRUE(merge_state(wt).has_value());
    EXPECT_EQ(merge_state(wt)->heads, std::vector<std::string>{tip});
}

TEST_F(GitHistoryTest, StoppedRebaseIsARebase) {
    conflict_on({"plain.txt"});
    git("checkout -q task");
    // The rebase of task onto main stops on the conflict; its error output is discarded.
    EXPECT_NE(testing::sh_status("git rebase -q main 2>/dev/null", repo()).status, 0);
    EXPECT_EQ(operation_in_progress(repo()), "rebase");
    git("rebase --abort");
    EXPECT_EQ(operation_in_progress(repo()), std::nullopt);
}

TEST_F(GitHistoryTest, ForkPointFollowsMergesOfMain) {
    const std::string cut = commit_file("base.txt", "base\n", "base");
    fs::path wt = root() / "wt";
    git("worktree add -q -b task " + shq(wt.string()) + " main");
    const std::string task_tip = commit_file("task.txt", "task\n", "task work", wt);
    const std::string main_1 = commit_file("main1.txt", "m1\n", "main 1");
    // Before main is merged in, the fork point is where task left main, whether task is named by
    // hash or by HEAD.
    EXPECT_EQ(fork_point(task_tip, wt), cut);
    EXPECT_EQ(fork_point("HEAD", wt), cut);

    git("merge -q --no-edit main", wt);
    // After main is merged into task, the fork point moves to the main commit that was merged.
    EXPECT_EQ(fork_point(head(wt), wt), main_1);

    // While a merge of main is unfinished, the commit being merged.
    commit_file("clash.txt", "main\n", "main clash");
    commit_file("clash.txt", "task\n", "task clash", wt);
    const std::string main_2 = head();
    EXPECT_NE(testing::sh_status("git merge -q --no-edit main", wt).status, 0);
    // During an unfinished merge of main, the fork point is main's new tip, the commit being
    // merged.
    EXPECT_EQ(fork_point(head(wt), wt), main_2);

    // No common ancestor with main.
    git("merge --abort", wt);
    git("checkout -q --orphan lonely", wt);
    commit_file("lonely.txt", "x\n", "lonely", wt);
    // An orphan branch shares no history with main, so there is no fork point and the call throws.
    EXPECT_THROW(fork_point(head(wt), wt), GitError);
}

// ---- finding the merge commit ---------------------------------------------------------------

class MergeCommitTest : public GitHistoryTest {
protected:
    // A branch with one commit of its own; the checkout stays on main.
    std::string branch_with_commit(const std::string& branch, const std::string& file) {
        // The branch always starts from main, whichever branch is checked out.
        git("checkout -q -b " + shq(branch) + " main");
        std::string tip = commit_file(file, branch + "\n", "work on " + branch);
        git("checkout -q main");
        return tip;
    }
    std::string merge(const std::string& branch, const std::string& message) {
        // `--no-ff` forces a merge commit even where a fast-forward would do, so every merge gives
        // a commit to find.
        git("merge -q --no-ff -m " + shq(message) + " " + shq(branch));
        return head();
    }
};

TEST_F(MergeCommitTest, ByAncestryWhateverTheMessage) {
    branch_with_commit("worker/TASK-001", "a.txt");
    const std::string by_hand = merge("worker/TASK-001", "resolved by the operator");
    branch_with_commit("other", "b.txt");
    merge("other", "Merge branch 'other'");  // a later merge that also descends from the tip
    // Both merges descend from the branch tip, and the earlier one is returned, so the oldest such
    // merge wins whatever its message says.
    EXPECT_EQ(find_merge_commit("worker/TASK-001", "main", repo()), by_hand);
}

TEST_F(MergeCommitTest, BranchMergedTwiceGivesTheOldestMergeOfItsCurrentTip) {
    branch_with_commit("worker/TASK-002", "a.txt");
    merge("worker/TASK-002", "first");
    git("checkout -q worker/TASK-002");
    commit_file("a2.txt", "more\n", "more work");
    git("checkout -q main");
    const std::string second = merge("worker/TASK-002", "second");
    branch_with_commit("other", "b.txt");
    merge("other", "Merge branch 'other'");
    // The first merge does not contain the branch's current tip, so only the second one counts.
    EXPECT_EQ(find_merge_commit("worker/TASK-002", "main", repo()), second);
}

TEST_F(MergeCommitTest, AfterTheBranchIsDeletedByItsNameAsAWholeWord) {
    branch_with_commit("worker/TASK-100", "a.txt");
    const std::string merge_100 =
        merge("worker/TASK-100", "Merge branch 'worker/TASK-100'\n\nTASK-100 [worker]: first");
    branch_with_commit("worker/TASK-1000", "b.txt");
    const std::string merge_1000 =
        merge("worker/TASK-1000", "Merge branch 'worker/TASK-1000'\n\nTASK-1000 [worker]: later");
    branch_with_commit("worker/TASK-7", "c.txt");
    const std::string merge_7 = merge("worker/TASK-7", "Operator merge\n\nThis brings in worker/TASK-7.");
    // Once the branches are deleted, the tips can no longer be named, so merges are found by the
    // branch name in their messages.
    git("branch -D worker/TASK-100 worker/TASK-1000 worker/TASK-7");

    // TASK-100 and TASK-1000 are told apart, and the shorter names TASK-10 and TASK match nothing.
    EXPECT_EQ(find_merge_commit("worker/TASK-100", "main", repo()), merge_100);
    EXPECT_EQ(find_merge_commit("worker/TASK-1000", "main", repo()), merge_1000);
    EXPECT_EQ(find_merge_commit("worker/TASK-7", "main", repo()), merge_7);  // named in the body
    EXPECT_EQ(find_merge_commit("worker/TASK-10", "main", repo()), std::nullopt);
    EXPECT_EQ(find_merge_commit("worker/TASK", "main", repo()), std::nullopt);
    // The body's "TASK-100 [worker]" names that shorter name too.
    EXPECT_EQ(find_merge_commit("TASK-100", "main", repo()), merge_100);
}

TEST_F(MergeCommitTest, AbsentWhenBaseHasNoSuchMergeAndRaisesForAnUnknownBase) {
    branch_with_commit("worker/TASK-003", "a.txt");
    EXPECT_EQ(find_merge_commit("worker/TASK-003", "main", repo()), std::nullopt);
    // An unknown branch, or an option-looking name, gives no result rather than an error. Only an
    // unknown base raises.
    EXPECT_EQ(find_merge_commit("gone", "main", repo()), std::nullopt);
    EXPECT_EQ(find_merge_commit("--all", "main", repo()), std::nullopt);
    EXPECT_THROW(find_merge_commit("worker/TASK-003", "no-such-base", repo()), GitError);
}

TEST(BranchNamedTest, WholeWordMatches) {
    const std::string b = "worker/TASK-100";
    struct Case {
        std::string message;
        bool named;
    };
    // A letter, digit, '-', '_', '/' or non-ASCII bytes on either side continue the name, as does
    // a '.' followed by a digit. A quote, parenthesis, unit separator, newline, a final full stop
    // or the em space end it. A failed match earlier in the text does not stop a later one from
    // counting.
    const std::vector<Case> cases = {
        {"Merge branch 'worker/TASK-100'", true},
        {"Merge branch 'worker/TASK-1000'", false},
        {"worker/TASK-100", true},
        {"Brings in worker/TASK-100.", true},
        {"(worker/TASK-100)", true},
        {"subject\x1fworker/TASK-100\n", true},
        {"worker/TASK-100\x1f", true},
        {"worker/TASK-100-fix", false},
        {"worker/TASK-100_b", false},
        {"worker/TASK-100.1", false},
        {"worker/TASK-100/sub", false},
        {"coworker/TASK-100", false},
        {"old.worker/TASK-100", false},
        {"x/worker/TASK-100", false},
        {"worker/TASK-100\xc3\xa9", false},
        {"worker/TASK-100\xe2\x80\x83" "done", true},  // an em space ends the name
        {"worker/TASK-1000 then worker/TASK-100", true},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::names_branch(c.message, b), c.named) << c.message;
    // An empty branch name is never found in any message.
    EXPECT_FALSE(detail::names_branch("anything", ""));
}

// ---- path lists and other queries ----------------------------------------------------------

TEST_F(GitHistoryTest, PathListsGivePathsExactly) {
    const std::string base = commit_file("old name.txt", "x\n", "base");
    commit_file("kept.txt", "k\n", "kept");
    const std::string start = head();
    EXPECT_EQ(diff_names(start, repo()), std::vector<std::string>{});
    EXPECT_EQ(untracked(repo()), std::vector<std::string>{});

    git("mv 'old name.txt' " + shq(ODD_NAME));
    write_file(repo() / "kept.txt", "changed, unstaged\n");
    write_file(repo() / "new \"file\".txt", "u\n");
    write_file(repo() / ".gitignore", "*.log\n");
    write_file(repo() / "ignored.log", "i\n");

    // Against the working tree: staged and unstaged changes of tracked files,
    // a move under both paths, no untracked file.
    std::vector<std::string> changed = diff_names(start, repo());
    std::sort(changed.begin(), changed.end());
    std::vector<std::string> expected{ODD_NAME, "kept.txt", "old name.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(changed, expected);

    std::vector<std::string> loose = untracked(repo());
    std::sort(loose.begin(), loose.end());
    // The untracked list includes the new .gitignore but skips the file it ignores.
    EXPECT_EQ(loose, (std::vector<std::string>{".gitignore", "new \"file\".txt"}));

    git("add -A && git commit -q -m moved");
    // Between two commits, only kept.txt changed from base to start.
    EXPECT_EQ(diff_names(base, repo(), start), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(diff_shortstat(start, start, repo()), "");
    // Two identical commits give an empty summary; otherwise the summary is git's single line with
    // no trailing newline.
    EXPECT_EQ(diff_shortstat(base, start, repo()), "1 file changed, 1 insertion(+)");
}

TEST_F(GitHistoryTest, ShowFileKeepsTheContentUntrimmed) {
    commit_file("notes.md", "\n  first\nlast\n\n", "notes");
    const std::string hash = head();
    write_file(repo() / "notes.md", "changed\n");
    // The committed content comes back, not the working copy, with its leading blank line and
    // indentation intact.
    EXPECT_EQ(show_file(hash, "notes.md", repo()), "\n  first\nlast\n\n");
    EXPECT_EQ(show_file("main", "notes.md", repo()), "\n  first\nlast\n\n");
    EXPECT_THROW(show_file("main", "missing.md", repo()), GitError);
}

TEST_F(GitHistoryTest, YesOrNoQueriesNeverRaiseForUnknownNames) {
    const std::string first = head();
    commit_file("a.txt", "a\n", "a");
    EXPECT_TRUE(is_ancestor(first, "main", repo()));
    EXPECT_FALSE(is_ancestor("main", first, repo()));
    EXPECT_TRUE(object_exists("main:a.txt", repo()));
    EXPECT_FALSE(object_exists("main:b.txt", repo()));
    // Unknown names, option-looking names and "main:" all give false instead of raising.
    for (const std::string name : {"no-such", "--all", "-p", "main:"}) {
        EXPECT_FALSE(is_ancestor(name, "main", repo())) << name;
        EXPECT_FALSE(is_ancestor("main", name, repo())) << name;
    }
    EXPECT_FALSE(object_exists("no-such", repo()));
    EXPECT_FALSE(object_exists("-p", repo()));
}

TEST_F(GitHistoryTest, StagedChanges) {
    commit_file("a.txt", "a\n", "a");
    commit_file("b.txt", "b\n", "b");
    EXPECT_FALSE(has_staged_changes(repo()));
    write_file(repo() / "a.txt", "a2\n");
    // Only the index is compared with HEAD, so an unstaged edit does not count.
    EXPECT_FALSE(has_staged_changes(repo()));  // changed, not staged
    git("add a.txt");
    EXPECT_TRUE(has_staged_changes(repo()));
    // The second argument is a time limit, given here or left out. The path list limits the check
    // to those paths.
    EXPECT_TRUE(has_staged_changes(repo(), 60.0, {"a.txt", "b.txt"}));
    EXPECT_FALSE(has_staged_changes(repo(), std::nullopt, {"b.txt"}));
    // The test's root directory is not a repository, so the query raises.
    EXPECT_THROW(has_staged_changes(root()), GitError);
}

TEST_F(GitHistoryTest, ResetBranchAndCleanPutAWorktreeBackToACommit) {
    write_file(repo() / ".gitignore", "*.log\n");
    git("add .gitignore");
    const std::string submitted = commit_file("a.txt", "submitted\n", "submission");
    git("checkout -q -b task");
    commit_file("a.txt", "later\n", "later work");
    commit_file("extra.txt", "extra\n", "extra");
    git("branch other");
    const std::string other_tip = head();
    write_file(repo() / "a.txt", "local edit\n");
    write_file(repo() / "loose.txt", "untracked\n");
    write_file(repo() / "build.log", "ignored\n");

    // The reset is tried from three starting points: on task, detached, and on another branch.
    for (const char* from : {"task", "detached", "other"}) {
        if (std::string(from) == "detached") git("checkout -q -f --detach other");
        if (std::string(from) == "other") git("checkout -q -f other");
        // Whichever the start, the result is task checked out at the submitted commit, with
        // tracked files forced back and the committed extra.txt removed. The untracked loose.txt
        // stays, and the other branch does not move.
        reset_branch("task", submitted, repo());
        EXPECT_EQ(current_branch(repo()), "task") << from;
        EXPECT_EQ(head(), submitted) << from;
        EXPECT_EQ(read_file(repo() / "a.txt"), "submitted\n") << from;
        EXPECT_FALSE(fs::exists(repo() / "extra.txt")) << from;
        EXPECT_EQ(git("status --porcelain --untracked-files=no"), "") << from;
        EXPECT_TRUE(fs::exists(repo() / "loose.txt")) << from;
        EXPECT_EQ(git_line("rev-parse other"), other_tip) << from;
    }

    clean_untracked(repo());
    EXPECT_FALSE(fs::exists(repo() / "loose.txt"));
    // Untracked files are deleted, but ignored ones such as build.log are kept.
    EXPECT_TRUE(fs::exists(repo() / "build.log"));

    EXPECT_THROW(reset_branch("task", "--orphan", repo()), GitError);
    EXPECT_THROW(reset_branch("task", "no-such", repo()), GitError);
    // Both refused resets left HEAD where it was.
    EXPECT_EQ(head(), submitted);
}

TEST_F(GitHistoryTest, OptionLikeNamesNeverBecomeOptions) {
    commit_file("a.txt", "a\n", "a");
    const fs::path leak = root() / "leak.txt";
    const std::string output = "--output=" + leak.string();
    // Each call receives `--output=` in a revision position, must raise, and must never create the
    // leak file.
    EXPECT_THROW(diff_names(output, repo()), GitError);
    EXPECT_THROW(diff_names("HEAD", repo(), output), GitError);
    EXPECT_THROW(diff_shortstat(output, "HEAD", repo()), GitError);
    EXPECT_THROW(show_file(output, "a.txt", repo()), GitError);
    EXPECT_THROW(fork_point(output, repo()), GitError);
    EXPECT_THROW(find_merge_commit("main", output, repo()), GitError);
    EXPECT_FALSE(fs::exists(leak));
}

}  // namespace
}  // namespace zarv::git
