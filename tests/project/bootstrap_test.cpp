// Bootstrap: the steps on an empty folder and on projects in every state
// between, the default ignore entries, number seeding, the backlog and the
// agent programs' lines.

#include "project/project.hpp"

#include "adapters/base.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "git/git.hpp"
#include "support/fake_adapter.hpp"
#include "support/project_fixtures.hpp"
#include "support/testenv.hpp"
#include "project/task_card.hpp"

#include <gtest/gtest.h>

namespace zarv::project {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::FakeAdapter;
using testing::InFolder;
using testing::IsolatedTest;
using testing::read_file;
using testing::sh;
using testing::write_file;
using Lines = std::vector<std::string>;

// The exact text that bootstrap writes to a missing or empty .gitignore; entries that are already
// present are skipped, and the missing ones are appended in this order.
const std::string DEFAULT_GITIGNORE = ".zarv/\n.DS_Store\n**/__pycache__/\n*.pyc\n.venv/\n";

// Each test gets a fresh, empty project folder under the isolated root(); tests that need a
// repository create it themselves.
class BootstrapTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        project_ = root() / "proj";
        fs::create_directories(project_);
    }

    // git's output in `dir` without its final line end.
    static std::string git(const std::string& args, const fs::path& dir) {
        // Trailing line ends are stripped so that multi-line output can be compared with only its
        // inner "\n" separators.
        std::string out = sh("git " + args, dir);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // The load_review marker of the project's database.
    static std::int64_t first_start_mark(const fs::path& root) {
        // Reads load_review from project_state; the tests expect 2 after a fresh bootstrap and
        // expect a later run to leave any stored value unchanged.
        auto conn = db::Connection::open(db::db_path(root));
        return conn.query_one("SELECT load_review FROM project_state")->integer("load_review");
    }

    BootstrapResult run(std::vector<const adapters::base::Adapter*> programs = {}) {
        // Runs bootstrap on project_ with the given agent programs, in the order given; the
        // default is none.
        return bootstrap(project_, programs);
    }

    fs::path project_;
};

TEST_F(BootstrapTest, AnEmptyFolderBecomesAProject) {
    // The first branch is main whatever git's own default is.
    sh("git config --global init.defaultBranch trunk");
    FakeAdapter fake;
    // Lines returned by an adapter's connect step appear verbatim among the steps, between the
    // backlog step and the trust line.
    fake.connect_lines = {"Fake is not signed in: run `fake login` in a terminal."};
    BootstrapResult result = run({&fake});

    EXPECT_EQ(result.project_root, project_);
    EXPECT_EQ(result.steps, (Lines{
                                "Initialized a git repository at " + project_.string(),
                                "Created the initial commit with .gitignore",
                                "Created .zarv/zarv.db",
                                "Created docs/BACKLOG/",
                                "Fake is not signed in: run `fake login` in a terminal.",
                                "Trusted the project workspace for Fake",
                            }));
    EXPECT_FALSE(result.already_initialized());
    EXPECT_EQ(read_file(project_ / ".gitignore"), DEFAULT_GITIGNORE);
    EXPECT_EQ(read_file(project_ / "docs/BACKLOG/done/README.md"), std::string(BACKLOG_DONE_TEXT));

    EXPECT_EQ(git("rev-parse --abbrev-ref HEAD", project_), "main");
    // Two commits are expected, newest first: the backlog README on top of the initial .gitignore
    // commit.
    EXPECT_EQ(git("log --format=%s main", project_), "chore: add the ZUZ backlog\nchore: initialize zarv project");
    EXPECT_EQ(git("show --format= --name-only main~1", project_), ".gitignore");
    EXPECT_EQ(git("show --format= --name-only main", project_), "docs/BACKLOG/done/README.md");
    EXPECT_EQ(git("status --porcelain", project_), "");

    // A fresh database has task and report counters starting at 1, because nothing in the project
    // used a number before.
    EXPECT_EQ(first_start_mark(project_), 2);
    EXPECT_EQ(db::insert_task(project_, "t", "worker", "b"), 1);
    EXPECT_EQ(db::next_report_number(project_), 1);
    // Each installed program is asked, in order, whether it is available, then to connect, then to
    // trust the project root.
    EXPECT_EQ(fake.calls, (Lines{"available", "connect", "trust " + project_.string()}));
}

TEST_F(BootstrapTest, ARunOnAFinishedProjectHasNothingToDo) {
    FakeAdapter fake;
    run({&fake});
    const std::string head = git("rev-parse HEAD", project_);
    // A second run on a finished project reports no steps, makes no commit, and leaves the
    // load_review mark as it was.
    BootstrapResult again = run({&fake});
    EXPECT_TRUE(again.steps.empty());
    EXPECT_TRUE(again.already_initialized());
    EXPECT_EQ(git("rev-parse HEAD", project_), head);
    EXPECT_EQ(first_start_mark(project_), 2);

    // Lines the programs' connect step reports still come through.
    fake.connect_lines = {"connected"};
    EXPECT_EQ(run({&fake}).steps, (Lines{"connected"}));
}

TEST_F(BootstrapTest, ASubfolderOfARepositoryBootstrapsItsTopLevel) {
    sh("git init -q -b main && git commit -q --allow-empty -m start", project_);
    fs::create_directories(project_ / "a" / "b");
    // Starting from a nested folder resolves to the repository's top level; because commits
    // already exist, there is no init or initial commit, only an uncommitted .gitignore update.
    BootstrapResult result = bootstrap(project_ / "a" / "b", {});
    EXPECT_EQ(result.project_root, project_);
    EXPECT_EQ(result.steps,
              (Lines{"Updated .gitignore with the default ignore entries", "Created .zarv/zarv.db", "Created docs/BACKLOG/"}));
    // Nothing is written into the folder the run was started from.
    EXPECT_TRUE(testing::names_in(project_ / "a" / "b").empty());
}

TEST_F(BootstrapTest, ARepositoryWithCommitsGetsMissingEntriesWithoutACommit) {
    write_file(project_ / ".gitignore", ".zarv/\n**/__pycache__\n*.pyc\n");
    sh("git init -q -b main && git add .gitignore && git commit -q -m start", project_);
    BootstrapResult result = run();
    EXPECT_EQ(result.steps.front(), "Updated .gitignore with the default ignore entries");
    EXPECT_EQ(read_file(project_ / ".gitignore"), ".zarv/\n**/__pycache__\n*.pyc\n.DS_Store\n.venv/\n");
    // When commits already exist, the ignore update is left as an unstaged change, and only the
    // backlog commit is added.
    EXPECT_EQ(git("status --porcelain", project_), " M .gitignore");
    EXPECT_EQ(git("log --format=%s", project_), "chore: add the ZUZ backlog\nstart");
}

// The user's staged files go into neither bootstrap commit and are still staged afterwards.
TEST_F(BootstrapTest, FilesTheUserStagedStayStaged) {
    sh("git init -q -b main", project_);
    write_file(project_ / "a.txt", "mine");
    write_file(project_ / "notes" / "b.txt", "mine too");
    sh("git add a.txt notes/b.txt", project_);
    run();
    EXPECT_EQ(git("show --format= --name-only main~1", project_), ".gitignore");
    EXPECT_EQ(git("show --format= --name-only main", project_), "docs/BACKLOG/done/README.md");
    EXPECT_EQ(git("diff --cached --name-only", project_), "a.txt\nnotes/b.txt");
}

TEST_F(BootstrapTest, ANewDatabaseNeverHandsOutUsedNumbers) {
    sh("git init -q -b main && git commit -q --allow-empty -m start", project_);
    // Used task numbers come from TASK-NNN cards, agent-session folders and branches; the expected
    // 15 shows that lowercase names and the a/b/ and bare TASK-021 branches are not counted.
    write_file(project_ / "docs/TASKS/TASK-012.md", "card");
    write_file(project_ / "docs/TASKS/task-030.md", "not a card name");
    fs::create_directories(project_ / "agent-sessions/TASK-014");
    // A report name may carry a suffix after its number, but "9x" is not a number, so the highest
    // report is 7.
    write_file(project_ / "docs/REPORTS/REPORT-007-notes.md", "r");
    write_file(project_ / "docs/REPORTS/REPORT-9x.md", "not a report name");
    sh("git branch worker/TASK-015 && git branch a/b/TASK-020 && git branch TASK-021", project_);
    EXPECT_EQ(highest_task_number(project_), 15);
    EXPECT_EQ(highest_report_number(project_), 7);
    run();
    // The new database hands out one above the highest used number in each series.
    EXPECT_EQ(db::insert_task(project_, "t", "worker", "b"), 16);
    EXPECT_EQ(db::next_report_number(project_), 8);
}

TEST_F(BootstrapTest, UsedNumbersWithoutFoldersOrCommits) {
    sh("git init -q -b main", project_);
    EXPECT_EQ(highest_task_number(project_), 0);
    EXPECT_EQ(highest_report_number(project_), 0);
    // A plain file where a folder is expected counts as no used numbers.
    write_file(project_ / "docs/REPORTS", "a file, not a folder");
    write_file(project_ / "docs/TASKS", "a file, not a folder");
    EXPECT_EQ(highest_task_number(project_), 0);
    EXPECT_EQ(highest_report_number(project_), 0);
    // A linked folder is followed.
    fs::remove(project_ / "docs/REPORTS");
    fs::create_directories(root() / "elsewhere");
    write_file(root() / "elsewhere/REPORT-041.md", "r");
    // A symlinked reports folder is read through its link, so the report in the folder it points
    // to counts.
    fs::create_symlink(root() / "elsewhere", project_ / "docs/REPORTS");
    EXPECT_EQ(highest_report_number(project_), 41);
}

TEST_F(BootstrapTest, AnExistingDatabaseIsOnlyUpgraded) {
    run();
    db::insert_task(project_, "t", "worker", "b");
    auto conn = db::Connection::open(db::db_path(project_));
    // load_review is zeroed by hand so the test can see that a rerun does not reset it.
    conn.execute("UPDATE project_state SET load_review = 0");
    conn.commit();
    conn.close();
    write_file(project_ / "docs/TASKS/TASK-050.md", "card");
    // An existing database is not reseeded: TASK-050 is ignored and the next task is 2.
    BootstrapResult result = run();
    EXPECT_TRUE(result.steps.empty());
    EXPECT_EQ(first_start_mark(project_), 0);
    EXPECT_EQ(db::insert_task(project_, "t2", "worker", "b"), 2);
}

TEST_F(BootstrapTest, ALegacyDatabaseStopsTheBootstrap) {
    sh("git init -q -b main && git commit -q --allow-empty -m start", project_);
    fs::create_directories(project_ / ".zarv");
    {
        auto conn = db::Connection::open(db::db_path(project_));
        // A sessions table is what makes this database count as legacy here; the inner scope
        // closes the connection before the file is read.
        conn.execute("CREATE TABLE sessions (id INTEGER PRIMARY KEY, task_id INTEGER)");
        conn.commit();
    }
    // A byte snapshot of the file lets the test confirm that the refusal changes nothing in the
    // database.
    const std::string before = read_file(db::db_path(project_));
    EXPECT_THROW(run(), db::LegacyDatabaseError);
    EXPECT_EQ(read_file(db::db_path(project_)), before);
}

TEST_F(BootstrapTest, ALinkedBacklogIsRefusedAndNothingOfItIsWritten) {
    fs::create_directories(root() / "outside");
    fs::create_directories(project_ / "docs");
    // docs/BACKLOG is a link to a folder outside the project, so writing the README would land
    // outside it.
    fs::create_symlink(root() / "outside", project_ / "docs" / "BACKLOG");
    try {
        run();
        ADD_FAILURE() << "wrote behind a link";
    } catch (const ProjectError& e) {
        EXPECT_STREQ(e.what(),
                     "docs/BACKLOG/done/README.md lies behind a link; zarv writes only into real folders inside the "
                     "project, so nothing was written.");
    }
    EXPECT_TRUE(testing::names_in(root() / "outside").empty());
    // What was made before stays.
    EXPECT_EQ(git("log --format=%s", project_), "chore: initialize zarv project");
    EXPECT_TRUE(fs::is_regular_file(db::db_path(project_)));

    // A dangling link in the README's own place is refused too.
    fs::remove(project_ / "docs" / "BACKLOG");
    fs::create_directories(project_ / "docs/BACKLOG/done");
    // A dangling link at the README's own path is refused too, so the file it points to is never
    // created.
    fs::create_symlink(root() / "outside" / "README.md", project_ / "docs/BACKLOG/done/README.md");
    EXPECT_THROW(run(), ProjectError);
    EXPECT_FALSE(fs::exists(root() / "outside" / "README.md"));
}

TEST_F(BootstrapTest, AnUncommittedReadmeIsLeftAlone) {
    sh("git init -q -b main && git commit -q --allow-empty -m start", project_);
    // A README that exists but is not committed is kept as it is, with no "Created docs/BACKLOG/"
    // step and no backlog commit.
    write_file(project_ / "docs/BACKLOG/done/README.md", "my own words\n");
    BootstrapResult result = run();
    EXPECT_EQ(result.steps, (Lines{"Updated .gitignore with the default ignore entries", "Created .zarv/zarv.db"}));
    EXPECT_EQ(read_file(project_ / "docs/BACKLOG/done/README.md"), "my own words\n");
    EXPECT_EQ(git("log --format=%s", project_), "start");
}

TEST_F(BootstrapTest, AGitFailureEndsTheBootstrapAndARerunResumes) {
    // The project's own ignore rules exclude the backlog, so adding it fails.
    write_file(project_ / ".gitignore", "docs/\n");
    sh("git init -q -b main && git add .gitignore && git commit -q -m start", project_);
    EXPECT_THROW(run(), git::GitError);
    EXPECT_TRUE(fs::is_regular_file(project_ / "docs/BACKLOG/done/README.md"));
    EXPECT_TRUE(fs::is_regular_file(db::db_path(project_)));
    // The README exists now, so it is not touched or committed again.
    EXPECT_TRUE(run().steps.empty());
    EXPECT_EQ(git("log --format=%s", project_), "start");
}

// Without a committer identity nothing is started that would need one: no
// repository, no ignore file, nothing staged, no database.
TEST_F(BootstrapTest, WithoutACommitterIdentityNothingIsChanged) {
    // useConfigOnly stops git from making up an identity, and the global config is replaced with
    // this file; EMAIL is cleared for the same reason.
    write_file(root() / "bare.gitconfig", "[user]\n\tuseConfigOnly = true\n[init]\n\tdefaultBranch = master\n");
    EnvVar config("GIT_CONFIG_GLOBAL", (root() / "bare.gitconfig").string());
    EnvVar email("EMAIL", std::nullopt);
    if (git::has_identity()) GTEST_SKIP() << "git makes an identity from this machine's names";
    // Returns the ProjectError message, or "no refusal" if bootstrap finishes; any other exception
    // fails the test.
    auto refusal = [this] {
        try {
            run();
        } catch (const ProjectError& e) {
            return std::string(e.what());
        }
        return std::string("no refusal");
    };

    // An empty folder stays empty.
    EXPECT_EQ(refusal(), git::NO_IDENTITY);
    // The identity check comes before git init, so the empty folder gets not even a repository.
    EXPECT_TRUE(testing::names_in(project_).empty());

    // A repository without commits: nothing written, nothing staged, the
    // branch as it was.
    sh("git init -q", project_);
    EXPECT_EQ(refusal(), git::NO_IDENTITY);
    EXPECT_EQ(testing::names_in(project_), (std::set<std::string>{".git"}));
    EXPECT_EQ(git("status --porcelain --untracked-files=all", project_), "");
    // The unborn branch keeps its name, master; it is renamed to main only by a run that commits.
    EXPECT_EQ(git("symbolic-ref HEAD", project_), "refs/heads/master");

    // The repository's own identity counts.
    sh("git config user.name Local && git config user.email local@example.invalid", project_);
    EXPECT_EQ(run().steps.front(), "Created the initial commit with .gitignore");
    sh("git config --unset user.name && git config --unset user.email", project_);

    // A project with nothing left to commit starts without one.
    EXPECT_TRUE(run().steps.empty());
    // One that still needs its backlog commit does not, and is left as it was.
    sh("git rm -q -r docs && git -c user.name=X -c user.email=x@example.invalid commit -q -m gone", project_);
    EXPECT_EQ(refusal(), git::NO_IDENTITY);
    // The backlog files are not written before the identity check.
    EXPECT_FALSE(fs::exists(project_ / "docs"));
    EXPECT_EQ(git("status --porcelain --untracked-files=all", project_), "");
}

// The project's branch is main: a repository without commits gets its first
// commit there, one with commits and no main is refused untouched.
TEST_F(BootstrapTest, AnUnbornBranchBecomesMainAndItsStagedFilesStayStaged) {
    // The repository starts on an unborn master branch with a file already staged.
    sh("git init -q -b master", project_);
    write_file(project_ / "notes.txt", "mine\n");
    sh("git add notes.txt", project_);
    BootstrapResult result = run();
    EXPECT_EQ(result.steps.front(), "Created the initial commit with .gitignore");
    EXPECT_EQ(git("symbolic-ref HEAD", project_), "refs/heads/main");
    // Only main exists afterwards: master never had a commit, so it is moved rather than left
    // behind.
    EXPECT_EQ(git("for-each-ref --format='%(refname:short)' refs/heads/", project_), "main");
    EXPECT_EQ(git("log --reverse --format=%s main", project_),
              "chore: initialize zarv project\nchore: add the ZUZ backlog");
    // The user's staged file is still staged and is in neither bootstrap commit.
    EXPECT_EQ(git("status --porcelain", project_), "A  notes.txt");
}

// Bootstrap commits onto the checkout's branch, which must be main: a
// repository without main, and a checkout off main while main exists (on
// another branch or a detached HEAD), are refused before anything is
// written, every branch staying as it was; done as the message says, the
// start goes through.
TEST_F(BootstrapTest, ACheckoutThatIsNotOnMainIsRefusedUntouched) {
    // Each case has a shell setup, the exact refusal message, and the command from that message
    // that makes a rerun succeed.
    struct Case {
        std::string setup;
        std::string message;
        std::string fix;
    };
    // Prefix for the cases where main exists with one commit before the checkout moves away from
    // it.
    const std::string made = "git init -q -b main && git commit -q --allow-empty -m start && ";
    const std::vector<Case> cases = {
        {"git init -q -b master && git commit -q --allow-empty -m start",
         "zarv works on a branch named main, and this repository has none (it is on master). Rename it with 'git "
         "branch -m master main' and run zarv start again.",
         "git branch -m master main"},
        {"git init -q -b trunk && git commit -q --allow-empty -m start && git checkout -q --detach",
         "zarv works on a branch named main, and this repository has none (its HEAD is detached). Make one with "
         "'git switch -c main' and run zarv start again.",
         "git switch -q -c main"},
        {made + "git switch -q -c feature && git commit -q --allow-empty -m mine",
         "zarv works on the branch main, and this checkout is not on it (it is on feature). Switch to it with 'git "
         "switch main' and run zarv start again.",
         "git switch -q main"},
        {made + "git checkout -q --detach",
         "zarv works on the branch main, and this checkout is not on it (its HEAD is detached). Switch to it with "
         "'git switch main' and run zarv start again.",
         "git switch -q main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        // Each case rebuilds the project from scratch so that no earlier case's commits or refs
        // carry over.
        fs::remove_all(project_);
        fs::create_directories(project_);
        sh(c.setup, project_);
        // A snapshot of every ref with its object, compared after the refusal to show that no
        // branch moved.
        const std::string heads = git("for-each-ref --format='%(refname) %(objectname)'", project_);
        const std::string head = git("rev-parse HEAD", project_);
        try {
            run();
            ADD_FAILURE() << "no refusal";
        } catch (const ProjectError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // After the refusal nothing but .git is present and the working tree is clean, so the
        // refusal came before any write.
        EXPECT_EQ(testing::names_in(project_), (std::set<std::string>{".git"}));
        EXPECT_EQ(git("for-each-ref --format='%(refname) %(objectname)'", project_), heads);
        EXPECT_EQ(git("rev-parse HEAD", project_), head);
        EXPECT_EQ(git("status --porcelain --untracked-files=all", project_), "");

        // After the message's own fix, a run succeeds and puts the backlog commit on main.
        sh(c.fix, project_);
        run();
        EXPECT_EQ(git("log -1 --format=%s main", project_), "chore: add the ZUZ backlog");
    }
}

// A task's worktree belongs to its project: zarv start there would make a
// second database that the task would carry into main.
TEST_F(BootstrapTest, AFolderInATasksWorktreeIsRefusedNamingItsProject) {
    // The project is bootstrapped first, so the worktree under .zarv/worktrees belongs to a
    // finished project.
    run();
    const fs::path worktree = project_ / ".zarv" / "worktrees" / "TASK-001";
    // shq quotes the path for the shell so that spaces in the root do not split it.
    sh("git worktree add -q " + testing::shq(worktree.string()) + " -b worker/TASK-001", project_);
    fs::create_directories(worktree / "src");
    // Both the worktree's root and a folder inside it are refused, and each message names the
    // owning project.
    for (const fs::path& start : {worktree, worktree / "src"}) {
        try {
            bootstrap(start, {});
            ADD_FAILURE() << "no refusal in " << start;
        } catch (const ProjectError& e) {
            EXPECT_EQ(std::string(e.what()), start.string() + " lies in a task's worktree of the zarv project at " +
                                                 project_.string() + "; run zarv start in " + project_.string() +
                                                 " instead.");
        }
    }
    // Neither refusal created a database in the worktree or left changes in its checkout.
    EXPECT_FALSE(fs::exists(worktree / ".zarv"));
    EXPECT_EQ(git("status --porcelain --untracked-files=all", worktree), "");
}

TEST_F(BootstrapTest, TheProjectOfAWorktreeFolderIsFoundByItsNames) {
    // Ownership comes from the path's names alone: the owner is the part before the last
    // "/.zarv/worktrees/<name>", a nested match takes the innermost, and no name, a ".." after the
    // name, or another folder name gives none.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/p/.zarv/worktrees/TASK-001", "/p"},
        {"/p/.zarv/worktrees/TASK-001/src/", "/p"},
        {"/a b/.zarv/worktrees/x", "/a b"},
        {"/.zarv/worktrees/TASK-001", "/"},
        {"/a/.zarv/worktrees/T/b/.zarv/worktrees/U", "/a/.zarv/worktrees/T/b"},
        {"/p/.zarv/worktrees", std::nullopt},
        {"/p/.zarv/worktrees/", std::nullopt},
        {"/p/.zarv/worktrees/TASK-001/..", std::nullopt},
        {"/p/.zarv/other/TASK-001", std::nullopt},
        {"/p/zarv/worktrees/TASK-001", std::nullopt},
        {"/p/.zarv/zarv.db", std::nullopt},
    };
    for (const auto& [folder, owner] : cases) {
        std::optional<fs::path> found = worktree_owner(folder);
        // The presence of a result is compared first, and values only when both exist, so a
        // mismatch is never dereferenced.
        EXPECT_EQ(found.has_value(), owner.has_value()) << folder;
        if (found && owner) {
            EXPECT_EQ(found->string(), *owner) << folder;
        }
    }
}

TEST_F(BootstrapTest, TheProjectRootVariableIsNotConsulted) {
    fs::create_directories(root() / "other");
    // The project-root variable points elsewhere, yet bootstrap with no folder uses the current
    // folder set by InFolder and writes nothing into other.
    EnvVar env(std::string(PROJECT_ROOT_ENV), (root() / "other").string());
    InFolder here(project_);
    BootstrapResult result = bootstrap(std::nullopt, {});
    EXPECT_EQ(result.project_root, project_);
    EXPECT_TRUE(testing::names_in(root() / "other").empty());
}

// ---- agent programs ------------------------------------------------------------------------

TEST_F(BootstrapTest, EachInstalledProgramConnectsAndTrustsInOrder) {
    // missing reports that it is unavailable, so it is asked nothing after that.
    FakeAdapter missing("one", "One");
    missing.is_available = false;
    FakeAdapter broken("two", "Two");
    broken.connect_lines = {"two: step a", "two: step b"};
    // broken's trust step throws AdapterError, which becomes a step line, and the run goes on to
    // the next program.
    broken.on_trust = [](const fs::path&) -> bool {
        throw adapters::base::AdapterError("Two's state file is not valid JSON.");
    };
    FakeAdapter fine("three", "Three");
    BootstrapResult result = run({&missing, &broken, &fine});
    // The last four steps hold the program lines; the project steps come before them.
    const Lines tail(result.steps.end() - 4, result.steps.end());
    EXPECT_EQ(tail, (Lines{
                        "two: step a",
                        "two: step b",
                        "Could not trust the project workspace for Two: Two's state file is not valid JSON.",
                        "Trusted the project workspace for Three",
                    }));
    EXPECT_EQ(missing.calls, (Lines{"available"}));
    EXPECT_EQ(fine.calls, (Lines{"available", "connect", "trust " + project_.string()}));

    // Trust already recorded: no line.
    EXPECT_TRUE(run({&missing, &fine}).already_initialized());
}

TEST_F(BootstrapTest, OtherFailuresOfAProgramEndTheBootstrap) {
    // A trust failure that is not an AdapterError ends the run, and programs after it are never
    // called.
    FakeAdapter failing;
    failing.on_trust = [](const fs::path&) -> bool { throw std::runtime_error("disk on fire"); };
    FakeAdapter after("after", "After");
    EXPECT_THROW(run({&failing, &after}), std::runtime_error);
    EXPECT_TRUE(after.calls.empty());
}

// ---- default ignore entries -------------------------------------------------------------------

TEST_F(BootstrapTest, EnsureGitignoreTable) {
    struct Case {
        // std::nullopt means no file exists before the call; changed is what ensure_gitignore
        // returns.
        std::optional<std::string> before;  // none: no file
        std::string after;
        bool changed;
    };
    // The cases show that entries match despite trailing slashes, surrounding spaces or a missing
    // final newline, and that "/.zarv/", "!.DS_Store" and ".zarv/x" do not match. A missing final
    // newline is added before appending, and CRLF lines become LF when the file is rewritten.
    const std::vector<Case> cases = {
        {std::nullopt, DEFAULT_GITIGNORE, true},
        {"", DEFAULT_GITIGNORE, true},
        {"node_modules", "node_modules\n" + DEFAULT_GITIGNORE, true},
        {"node_modules\n", "node_modules\n" + DEFAULT_GITIGNORE, true},
        {".zarv\n.DS_Store\n**/__pycache__\n*.pyc\n.venv///\n", ".zarv\n.DS_Store\n**/__pycache__\n*.pyc\n.venv///\n",
         false},
        {"  .zarv/  \n\t.DS_Store\n**/__pycache__/ \n*.pyc\n.venv/", "  .zarv/  \n\t.DS_Store\n**/__pycache__/ \n*.pyc\n.venv/",
         false},
        {"/.zarv/\n!.DS_Store\n.zarv/x\n", "/.zarv/\n!.DS_Store\n.zarv/x\n" + DEFAULT_GITIGNORE, true},
        {".zarv/\r\n.DS_Store\r\n*.pyc", ".zarv/\n.DS_Store\n*.pyc\n**/__pycache__/\n.venv/\n", true},
        {".DS_Store\n.venv\n", ".DS_Store\n.venv\n.zarv/\n**/__pycache__/\n*.pyc\n", true},
    };
    const fs::path file = project_ / ".gitignore";
    for (const Case& c : cases) {
        fs::remove(file);
        if (c.before) write_file(file, *c.before);
        // shq shows the input quoted, so that whitespace and empty input stay visible in a
        // failure.
        EXPECT_EQ(ensure_gitignore(project_), c.changed) << testing::shq(c.before.value_or("(none)"));
        EXPECT_EQ(read_file(file), c.after) << testing::shq(c.before.value_or("(none)"));
    }
}

TEST_F(BootstrapTest, EnsureGitignoreRefusesInvalidUtf8AndLeavesTheFile) {
    // A lone high byte makes the file invalid UTF-8, so it is refused rather than rewritten.
    const std::string bad = "caf\xe9\n";
    write_file(project_ / ".gitignore", bad);
    EXPECT_THROW(ensure_gitignore(project_), std::invalid_argument);
    EXPECT_EQ(read_file(project_ / ".gitignore"), bad);
}

TEST_F(BootstrapTest, EnsureGitignoreWritesThroughALinkedFile) {
    write_file(root() / "shared.gitignore", "shared\n");
    // The linked file is written through: the link stays a link, and its target gets the entries.
    fs::create_symlink(root() / "shared.gitignore", project_ / ".gitignore");
    EXPECT_TRUE(ensure_gitignore(project_));
    EXPECT_TRUE(fs::is_symlink(project_ / ".gitignore"));
    EXPECT_EQ(read_file(root() / "shared.gitignore"), "shared\n" + DEFAULT_GITIGNORE);
}

TEST_F(BootstrapTest, AFailedIgnoreWriteLeavesTheFileAsItWas) {
    // A file over 16 KiB cannot be rewritten under the 4096-byte write cap set by
    // run_with_file_limit.
    const std::string before = "# a long ignore file\n" + std::string(16 * 1024, '#') + "\n";
    write_file(project_ / ".gitignore", before);
    EXPECT_EQ(testing::run_with_file_limit(4096, [&] { ensure_gitignore(project_); }), 1);
    EXPECT_EQ(read_file(project_ / ".gitignore"), before);
    // After the failed write, the original file is intact and no other file was left in the
    // project.
    EXPECT_EQ(testing::names_in(project_), (std::set<std::string>{".gitignore"}));
}

// A whole-file write cut short by a crash leaves its temporary file behind;
// the project's ignore entries must keep it out of `git add -A`.
TEST_F(BootstrapTest, ALeftoverOfACrashedWriteIsNeverPickedUpByGit) {
    run();
    const fs::path committed = task_card::card_path(project_, 1);
    task_card::write_card(committed, "Committed", "worker", "body", "pending");
    // The user's ignore file is large and lacks entries, so ensure_gitignore
    // rewrites it whole.
    write_file(project_ / ".gitignore", "# " + std::string(6000, 'x') + "\n.zarv/\n");
    sh("git add -A && git commit -q -m cards", project_);

    // A 64 KiB body is far past the 4096-byte cap, so each write below is cut short.
    const std::string big(64 * 1024, 'y');
    const struct {
        const char* what;
        std::function<void()> write;
    } cases[] = {
        {"a new card", [&] { task_card::write_card(task_card::card_path(project_, 2), "New", "worker", big, "pending"); }},
        {"a card's status", [&] {
             task_card::write_card(committed, "Committed", "worker", big, "pending");
         }},
        {"the ignore file", [&] { ensure_gitignore(project_); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With crash set, run_with_file_limit returns nonzero, and the interrupted write must
        // leave its temporary file behind.
        ASSERT_NE(testing::run_with_file_limit(4096, c.write, /*crash=*/true), 0);
        std::string leftovers = sh("find . -path ./.git -prune -o -name '*.tmp' -print", project_);
        EXPECT_NE(leftovers, "") << "the crash left no temporary file";
        // The status must stay clean: the committed card and the ignore file are unchanged, and
        // each leftover temporary is ignored.
        EXPECT_EQ(git("status --porcelain --untracked-files=all", project_), "");
        // Leftovers are removed so that the next case's find sees only what its own crash left.
        sh("find . -path ./.git -prune -o -name '*.tmp' -exec rm {} +", project_);
    }
}

}  // namespace
}  // namespace zarv::project
