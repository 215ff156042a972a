// Project layout: names, the link rule over a real tree, the project lookup
// and the matchers of names that carry used numbers.

#include "project/project.hpp"

#include "db/db.hpp"
#include "git/git.hpp"
#include "support/project_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

namespace zarv::project {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::InFolder;
using testing::IsolatedTest;
using testing::sh;
using testing::write_file;

const std::string BEHIND =
    " lies behind a link; zarv writes only into real folders inside the project, so nothing was written.";

TEST(ProjectLayoutTest, NamesAndConstants) {
    // branch_name joins role and id with one slash, and worktree_path puts the id under
    // ".zarv/worktrees" of the given root, keeping a relative root relative and an id with a space
    // exactly as given.
    EXPECT_EQ(branch_name("worker", "TASK-001"), "worker/TASK-001");
    EXPECT_EQ(worktree_path("/p", "TASK-001"), fs::path("/p/.zarv/worktrees/TASK-001"));
    EXPECT_EQ(worktree_path("rel", "odd id"), fs::path("rel/.zarv/worktrees/odd id"));
    // The project's hidden folder and the database folder are compared as constants, so a change
    // to either name breaks this test instead of splitting them apart.
    EXPECT_EQ(ZARV_DIRNAME, db::DB_DIRNAME);
    // The text is compared byte for byte, including the escaped bytes and the one trailing
    // newline.
    EXPECT_EQ(BACKLOG_DONE_TEXT,
              "# Backlog \xE2\x80\x94 done\n\n"
              "One line per idea moved here from `docs/BACKLOG/`: its file and where it went\n"
              "(a task, a plan, or rejected with the reason).\n");
}

// ---- the link rule ---------------------------------------------------------------------

class LinkErrorTest : public IsolatedTest {
protected:
    // Each test gets an empty "proj" folder and a sibling "outside/TASKS" tree, so a link can
    // point out of the project at a folder that really exists.
    void SetUp() override {
        IsolatedTest::SetUp();
        project_ = root() / "proj";
        fs::create_directories(project_);
        fs::create_directories(root() / "outside" / "TASKS");
    }
    // The project folder that the rows rebuild; it sits directly under the isolated root.
    fs::path project_;
};

// Each row gives a base, a target and the expected result: nullopt means writing there is allowed,
// and a string is the exact refusal, which is the target relative to the base followed by BEHIND.
TEST_F(LinkErrorTest, Table) {
    const fs::path p = project_;
    const fs::path card = "docs/TASKS/TASK-001.md";
    struct Case {
        std::string what;
        std::function<void()> arrange;
        fs::path base;
        fs::path target;
        std::optional<std::string> message;
    };
    // The rows pin down this rule: a link at or above the base is accepted ("via"), but a link
    // anywhere between the base and the target refuses the write, wherever it points. Dot-dot
    // steps are folded before the target is compared with the base.
    const std::vector<Case> cases = {
        {"nothing exists yet", [] {}, p, p / card, std::nullopt},
        {"real folders and file", [&] { write_file(p / card, "x"); }, p, p / card, std::nullopt},
        {"root reached through a link", [&] { fs::create_symlink(p, root() / "via"); }, root() / "via",
         root() / "via" / card, std::nullopt},
        {"docs links outside the project", [&] { fs::create_symlink(root() / "outside", p / "docs"); }, p, p / card,
         card.string() + BEHIND},
        {"docs links to a folder inside", [&] {
             fs::create_directories(p / "real-docs" / "TASKS");
             // A relative link target such as "real-docs" resolves from the folder holding the
             // link, so this link stays inside the project and is still refused.
             fs::create_symlink("real-docs", p / "docs");
         },
         p, p / card, card.string() + BEHIND},
        {"a deeper folder is a link", [&] {
             fs::create_directories(p / "docs" / "elsewhere");
             // The link is one level below "docs", so the check has to examine every folder on the
             // path, not only the first one.
             fs::create_symlink("elsewhere", p / "docs" / "TASKS");
         },
         p, p / card, card.string() + BEHIND},
        {"the file links to a file inside", [&] {
             write_file(p / "README.md", "x");
             fs::create_directories(p / "docs" / "TASKS");
             // Even a file that links to another file inside the project is refused, because the
             // last path element is checked too.
             fs::create_symlink(p / "README.md", p / card);
         },
         p, p / card, card.string() + BEHIND},
        {"the file is a dangling link", [&] {
             fs::create_directories(p / "docs" / "TASKS");
             // A dangling link is still a link, so the target's not existing does not make it a
             // plain new file.
             fs::create_symlink(root() / "nowhere" / "x.md", p / card);
         },
         p, p / card, card.string() + BEHIND},
        {"the file is a dangling relative link", [&] {
             fs::create_directories(p / "docs" / "TASKS");
             fs::create_symlink("missing.md", p / card);
         },
         p, p / card, card.string() + BEHIND},
        {"a link to a missing folder on the way", [&] {
             fs::create_directories(p / "docs");
             // The missing folder beyond the link would never be created, because the link itself
             // already refuses the write.
             fs::create_symlink("gone", p / "docs" / "TASKS");
         },
         p, p / card, card.string() + BEHIND},
        {"a link that leads back to the same place", [&] {
             fs::create_directories(p / "docs" / "TASKS");
             // With "." as its target, "docs/same" resolves back to "docs". The refusal keeps the
             // path as it was given, "docs/same/TASKS/TASK-001.md", not the resolved one.
             fs::create_symlink(".", p / "docs" / "same");
         },
         p, p / "docs" / "same" / "TASKS" / "TASK-001.md", "docs/same/TASKS/TASK-001.md" + BEHIND},
        {"the file is a link that loops", [&] {
             fs::create_directories(p / "docs" / "TASKS");
             // A link to its own name never resolves, so link_error must return the refusal
             // instead of looping or throwing.
             fs::create_symlink("TASK-001.md", p / card);
         },
         p, p / card, card.string() + BEHIND},
        {"a target outside the base", [] {}, p, root() / "outside" / "x.md", "../outside/x.md" + BEHIND},
        {"a target outside through dot-dot", [] {}, p, p / "docs" / ".." / ".." / "outside" / "x.md",
         "../outside/x.md" + BEHIND},
        {"names are folded before they are compared", [] {}, p / "." / "", p / "docs" / ".." / "docs" / "x.md",
         std::nullopt},
    };
    // Every row starts from an empty project with no "via" link, because a link left by one row
    // would change the result of the next.
    for (const Case& c : cases) {
        fs::remove_all(p);
        fs::remove(root() / "via");
        fs::create_directories(p);
        c.arrange();
        // The row's description is streamed into the failure message so a failing row can be
        // identified.
        EXPECT_EQ(link_error(c.base, c.target), c.message) << c.what;
    }
}

TEST_F(LinkErrorTest, RelativePathsResolveAgainstTheCurrentFolder) {
    // For the scope of this object the current folder is root(), so relative bases and targets
    // resolve against it.
    InFolder here(root());
    EXPECT_EQ(link_error("proj", "proj/docs/TASKS/TASK-001.md"), std::nullopt);
    fs::create_symlink(root() / "outside", project_ / "docs");
    EXPECT_EQ(link_error("proj", "proj/docs/TASKS/TASK-001.md"), "docs/TASKS/TASK-001.md" + BEHIND);
    // An absolute base with a relative target still gives a message relative to the base, because
    // both sides resolve to the same place.
    EXPECT_EQ(link_error(project_, "proj/docs/x.md"), "docs/x.md" + BEHIND);
    // README.md is not under the linked "docs" folder, so that link does not matter here.
    EXPECT_EQ(link_error("proj", "proj/README.md"), std::nullopt);
}

// ---- finding the project -------------------------------------------------------------------

class FindProjectTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        repo_ = root() / "repo";
        fs::create_directories(repo_ / "sub" / "deeper");
        // A real repository with nested folders but no database, so find_project_root succeeds
        // while require_project refuses.
        sh("git init -q -b main", repo_);
    }
    fs::path repo_;
};

TEST_F(FindProjectTest, EnvironmentValueIsTakenUnchanged) {
    // When set, the variable's value is returned as written. It is not made absolute or checked,
    // and it wins over any start folder.
    EnvVar env(std::string(PROJECT_ROOT_ENV), "some/where");
    EXPECT_EQ(find_project_root(), fs::path("some/where"));
    EXPECT_EQ(find_project_root(repo_), fs::path("some/where"));
    try {
        require_project(repo_);
        // This line is reached only if require_project did not throw, and it marks the test as
        // failed.
        ADD_FAILURE();
    } catch (const ProjectError& e) {
        EXPECT_STREQ(e.what(), "No zarv project at some/where. Run 'zarv start' first.");
    }
}

TEST_F(FindProjectTest, StartFolderFindsTheTopLevel) {
    // An empty value counts as unset, so the search asks git for the top level of the start
    // folder.
    EnvVar env(std::string(PROJECT_ROOT_ENV), "");
    EXPECT_EQ(find_project_root(repo_ / "sub" / "deeper"), repo_);
    InFolder here(repo_ / "sub");
    // With no argument, the search starts from the current folder.
    EXPECT_EQ(find_project_root(), repo_);
}

TEST_F(FindProjectTest, OutsideARepositoryTheStartFolderIsNamed) {
    fs::create_directories(root() / "plain");
    try {
        // Outside any repository the error names the start folder. The same text comes from
        // require_project when that folder is the current one.
        find_project_root(root() / "plain");
        ADD_FAILURE();
    } catch (const ProjectError& e) {
        EXPECT_EQ(e.what(), (root() / "plain").string() +
                                " is not inside a git repository. Run 'zarv start' here to initialize a project.");
    }
    InFolder here(root() / "plain");
    try {
        require_project();
        ADD_FAILURE();
    } catch (const ProjectError& e) {
        EXPECT_EQ(e.what(), (root() / "plain").string() +
                                " is not inside a git repository. Run 'zarv start' here to initialize a project.");
    }
}

TEST_F(FindProjectTest, RequireProjectWantsTheDatabaseFile) {
    const std::string refused = "No zarv project at " + repo_.string() + ". Run 'zarv start' first.";
    // The lambda returns an empty string when require_project accepts and the error text when it
    // refuses.
    auto message = [&] {
        try {
            require_project(repo_ / "sub");
            return std::string();
        } catch (const ProjectError& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(message(), refused);
    // A folder at the database path does not count as a project.
    fs::create_directories(db::db_path(repo_));  // a folder in its place
    EXPECT_EQ(message(), refused);
    fs::remove(db::db_path(repo_));
    write_file(root() / "real.db", "");
    // A link to a real file is accepted, so the check follows links to the file.
    fs::create_symlink(root() / "real.db", db::db_path(repo_));  // a link to a file counts
    EXPECT_EQ(message(), "");
    // It returns the repository top level, not the "sub" folder it started from.
    EXPECT_EQ(require_project(repo_ / "sub"), repo_);
}

// ---- names that carry used numbers ----------------------------------------------------------

TEST(UsedNumberNamesTest, Table) {
    using Matcher = std::optional<std::int64_t> (*)(std::string_view);
    // Each row runs one matcher on one name. nullopt means the name is not recognised, and
    // otherwise the row gives the number the name carries.
    struct Case {
        Matcher match;
        std::string name;
        std::optional<std::int64_t> number;
    };
    // The table pins these rules: prefixes are case sensitive, and the whole name must match with
    // nothing before or after it. At least one digit is needed, and leading zeros are dropped. A
    // number too large for int64 gives nullopt. A branch has exactly one non-empty part before the
    // slash. A report may add "-" and any text without a newline before a lowercase ".md".
    const std::vector<Case> cases = {
        {detail::card_name, "TASK-012.md", 12},
        {detail::card_name, "TASK-0.md", 0},
        {detail::card_name, "TASK-1234.md", 1234},
        {detail::card_name, "TASK-\xD9\xA1\xD9\xA2.md", 12},  // Arabic-Indic digits
        {detail::card_name, "task-030.md", std::nullopt},
        {detail::card_name, "TASK-12.md.bak", std::nullopt},
        {detail::card_name, "TASK-.md", std::nullopt},
        {detail::card_name, "TASK-12", std::nullopt},
        {detail::card_name, "TASK-1x.md", std::nullopt},
        {detail::card_name, "xTASK-1.md", std::nullopt},
        {detail::card_name, "TASK-99999999999999999999999.md", std::nullopt},
        {detail::task_name, "TASK-014", 14},
        {detail::task_name, "TASK-014.md", std::nullopt},
        {detail::task_name, "TASK-", std::nullopt},
        {detail::task_branch, "worker/TASK-015", 15},
        {detail::task_branch, "qa/TASK-000123", 123},
        {detail::task_branch, "a/b/TASK-020", std::nullopt},
        {detail::task_branch, "TASK-021", std::nullopt},
        {detail::task_branch, "/TASK-022", std::nullopt},
        {detail::task_branch, "w/TASK-023.md", std::nullopt},
        {detail::task_branch, "w/task-024", std::nullopt},
        {detail::report_name, "REPORT-007-notes.md", 7},
        {detail::report_name, "REPORT-7.md", 7},
        {detail::report_name, "REPORT-7-.md", 7},
        {detail::report_name, "REPORT-7-a-b.c.md", 7},
        {detail::report_name, "REPORT-7-a\nb.md", std::nullopt},
        {detail::report_name, "REPORT-7x.md", std::nullopt},
        {detail::report_name, "REPORT-.md", std::nullopt},
        {detail::report_name, "REPORT--7.md", std::nullopt},
        {detail::report_name, "REPORT-7-x.md.txt", std::nullopt},
        {detail::report_name, "report-7.md", std::nullopt},
        {detail::report_name, "REPORT-7.MD", std::nullopt},
    };
    // The name goes into the failure message through testing::shq, so a row with a newline in its
    // name can still be found.
    for (const Case& c : cases) EXPECT_EQ(c.match(c.name), c.number) << testing::shq(c.name);
}

}  // namespace
}  // namespace zarv::project
