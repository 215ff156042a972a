// `zarv start` and `zarv` alone through the built program, on a machine
// without the desktop app: start bootstraps the folder and prints its steps,
// then both report that the app cannot be found.  And the commands whose
// handlers are not part of this build yet.
#include "cli_fixture.hpp"

#include "git/git.hpp"
#include "support/project_fixtures.hpp"
#include "text.hpp"

#include <algorithm>

namespace zarv::testing {
namespace {

// The development app's folder of the program under test: ui/ at the root
// of the repository it was built from.
std::string app_not_found() {
    fs::path ui = source_dir() / "ui";
    return "zarv: The app is not found at " + ui.string() +
           ". zarv start opens the app from a development install of the repository: clone it, then run 'npm run "
           "setup' and 'npm run build' in its ui/ folder.\n";
}

class CliStartTest : public IsolatedTest {};

TEST_F(CliStartTest, StartInAnEmptyFolderBootstrapsItThenReportsTheMissingApp) {
    ASSERT_FALSE(fs::exists(source_dir() / "ui")) << "this test expects no desktop app in the repository";
    fs::path folder = root() / "fresh";
    fs::create_directories(folder);

    ZarvRun r = run_zarv({"start"}, folder);

    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, app_not_found());
    std::vector<std::string> lines = text::splitlines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "Bootstrapped " + folder.string() + ":");
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("  - ", 0), 0u) << lines[i];
    EXPECT_TRUE(fs::exists(folder / ".zarv"));
    EXPECT_TRUE(fs::exists(folder / ".git"));

    // Again: nothing to set up, so no line before the refusal.
    ZarvRun again = run_zarv({"start"}, folder);
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, app_not_found());
}

TEST_F(CliStartTest, ZarvAloneOpensTheAppOnItsStartScreen) {
    ZarvRun r = run_zarv({}, root());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, app_not_found());
}

TEST_F(CliStartTest, TheProgramsOwnWordsAndExitCodes) {
    ZarvRun version = run_zarv({"--version"}, root());
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "zarv 0.8.6\n");
    ZarvRun help = run_zarv({"--help"}, root());
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: zarv"), std::string::npos);
    ZarvRun removed = run_zarv({"summon-worker", "3"}, root());
    EXPECT_EQ(removed.code, 2);
    EXPECT_EQ(removed.err,
              "zarv: 'summon-worker' was removed in v0.2.0; summon from the zarv host: run 'zarv start', select the "
              "task, press s.\n");
    ZarvRun usage = run_zarv({"MCP"}, root());
    EXPECT_EQ(usage.code, 2);
    EXPECT_EQ(usage.out, "");
}

// The refusals of `zarv start` that leave the folder as it was.
TEST_F(CliStartTest, StartRefusesWhatCouldNeverRunATaskAndChangesNothing) {
    // A repository whose work is on master, and a checkout on another
    // branch while main exists: nothing is committed on any branch.
    struct Case {
        const char* folder;
        const char* setup;
        const char* err;
    };
    const Case cases[] = {
        {"on-master", "git init -q -b master && git commit -q --allow-empty -m start",
         "zarv: zarv works on a branch named main, and this repository has none (it is on master). Rename it with "
         "'git branch -m master main' and run zarv start again.\n"},
        {"on-feature", "git init -q -b main && git commit -q --allow-empty -m start && git switch -q -c feature",
         "zarv: zarv works on the branch main, and this checkout is not on it (it is on feature). Switch to it "
         "with 'git switch main' and run zarv start again.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path folder = root() / c.folder;
        fs::create_directories(folder);
        sh(c.setup, folder);
        const std::string refs = sh("git for-each-ref --format='%(refname) %(objectname)'", folder);
        ZarvRun r = run_zarv({"start"}, folder);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(names_in(folder), (std::set<std::string>{".git"}));
        EXPECT_EQ(sh("git for-each-ref --format='%(refname) %(objectname)'", folder), refs);
        EXPECT_EQ(sh("git status --porcelain --untracked-files=all", folder), "");
    }

    // A fresh account without a git identity, in a new repository.
    fs::path fresh = root() / "fresh";
    fs::create_directories(fresh);
    sh("git init -q", fresh);
    write_file(root() / "bare.gitconfig", "[user]\n\tuseConfigOnly = true\n");
    {
        ScopedEnv config("GIT_CONFIG_GLOBAL", (root() / "bare.gitconfig").string());
        ScopedEnv email("EMAIL", std::nullopt);
        if (!git::has_identity()) {
            ZarvRun none = run_zarv({"start"}, fresh);
            EXPECT_EQ(none.code, 1);
            EXPECT_EQ(none.out, "");
            EXPECT_EQ(none.err, "zarv: " + git::NO_IDENTITY + "\n");
            EXPECT_EQ(names_in(fresh), (std::set<std::string>{".git"}));
            EXPECT_EQ(sh("git status --porcelain --untracked-files=all", fresh), "");
        }
    }
}

// What git or the system refuses while a command runs reaches the operator
// as one "zarv:" refusal with exit 1, like the command's own refusals, never
// as an unexpected error.
TEST_F(CliStartTest, ErrorsOfGitAndOfTheSystemAreRefusals) {
    // git refuses to add the backlog README under an ignored folder.
    fs::path ignored = root() / "ignored";
    fs::create_directories(ignored);
    sh("git init -q -b main && printf 'docs/\\n' > .gitignore && git add .gitignore && git commit -q -m start",
       ignored);
    ZarvRun by_git = run_zarv({"start"}, ignored);
    EXPECT_EQ(by_git.code, 1);
    EXPECT_EQ(by_git.err.rfind("zarv: git ", 0), 0u) << by_git.err;
    EXPECT_NE(by_git.err.find(" add -- docs/BACKLOG/done/README.md failed (1): "), std::string::npos) << by_git.err;

    // The system refuses to make the backlog's folder below a file.
    fs::path blocked = root() / "blocked";
    fs::create_directories(blocked);
    sh("git init -q -b main && mkdir docs && echo x > docs/BACKLOG && git add docs && git commit -q -m start",
       blocked);
    ZarvRun by_system = run_zarv({"start"}, blocked);
    EXPECT_EQ(by_system.code, 1);
    EXPECT_EQ(by_system.err.rfind("zarv: filesystem error: ", 0), 0u) << by_system.err;
    EXPECT_NE(by_system.err.find((blocked / "docs" / "BACKLOG").string()), std::string::npos) << by_system.err;
    EXPECT_EQ(std::count(by_system.err.begin(), by_system.err.end(), '\n'), 1) << by_system.err;

    for (const ZarvRun* r : {&by_git, &by_system}) EXPECT_EQ(r->err.find("unexpected"), std::string::npos) << r->err;
}

TEST_F(CliProjectTest, StartInATasksWorktreeNamesTheProjectToUse) {
    MadeTask task = start_task("Hello");
    for (const fs::path& folder : {task.worktree, task.worktree / "src"}) {
        fs::create_directories(folder);
        ZarvRun r = zarv({"start"}, folder);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zarv: " + folder.string() + " lies in a task's worktree of the zarv project at " +
                             project().string() + "; run zarv start in " + project().string() + " instead.\n");
    }
    EXPECT_FALSE(fs::exists(task.worktree / ".zarv"));
}

TEST_F(CliProjectTest, ServeOfWhatIsNoFolderIsRefusedNamingIt) {
    write_file(root() / "a-file", "text\n");
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {root() / "no" / "such" / "folder", " does not exist; zarv serve runs the host of a project's folder.\n"},
        {root() / "a-file", " is not a folder; zarv serve runs the host of a project's folder.\n"},
    };
    for (const auto& [folder, rest] : cases) {
        ZarvRun r = zarv({"serve", folder.string()});
        EXPECT_EQ(r.code, 1) << folder;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zarv: " + folder.string() + rest);
    }
}

TEST_F(CliProjectTest, ServeFindsItsProjectFirst) {
    fs::create_directories(root() / "nowhere");
    ZarvRun r = zarv({"serve", (root() / "nowhere").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zarv: " + (root() / "nowhere").string() +
                         " is not inside a git repository. Run 'zarv start' here to initialize a project.\n");
}

}  // namespace
}  // namespace zarv::testing
