// Load: the check of a source folder, and the Load of a plain folder or a
// repository into a new project, cancelled or failed at any stage without a
// trace.

#include "projects/load.hpp"

#include "adapters/base.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "project/project.hpp"
#include "projects/projects.hpp"
#include "support/fake_adapter.hpp"
#include "support/project_fixtures.hpp"
#include "support/messages.hpp"
#include "support/testenv.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zarv::load {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using project::ProjectError;
using testing::EnvVar;
using testing::FakeAdapter;
using testing::IsolatedTest;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::sh;
using testing::shq;
using testing::write_file;
using Steps = std::vector<std::string>;

const std::string ARROW = " \xE2\x86\x92 ";

template <typename F>
std::string refusal(F&& work) {
    return testing::message_of<ProjectError>(std::forward<F>(work));
}

// An adapter that records the folders whose trust it drops and can run
// something while it does.
class TrustAdapter : public FakeAdapter {
public:
    mutable std::vector<fs::path> untrusted;
    std::function<void()> on_untrust;
    void untrust_under(const fs::path& root) const override {
        untrusted.push_back(root);
        if (on_untrust) on_untrust();
    }
};

class LoadTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        system::posix::detail::reset_stop();
        source_ = root() / "src" / "app";
        fs::create_directories(source_);
    }
    void TearDown() override {
        system::posix::detail::reset_stop();
        IsolatedTest::TearDown();
    }

    fs::path dir() const { return root() / "home" / "zarv"; }
    const fs::path& source() const { return source_; }

    std::string git(const std::string& args, const fs::path& where) {
        std::string out = sh("git " + args, where);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Runs a Load with no agent programs; the steps it emitted are kept.
    json run(const std::optional<std::string>& name = std::nullopt,
             std::function<void(const std::string&)> on_step = {},
             std::vector<const adapters::base::Adapter*> programs = {}, const std::string& from = {}) {
        steps_.clear();
        Emit emit = [&](const json& line) {
            steps_.push_back(line.at("step").get<std::string>());
            if (on_step) on_step(steps_.back());
        };
        return load(from.empty() ? source_.string() : from, name, emit, false, programs);
    }

    // The entries of the projects folder besides the Load's lock file.
    std::set<std::string> left() {
        if (!fs::exists(dir())) return {};
        std::set<std::string> names = names_in(dir());
        names.erase(std::string(LOAD_LOCK_NAME));
        return names;
    }

    // Commit subjects of `ref` in `repo`, newest first.
    std::vector<std::string> subjects(const fs::path& repo, const std::string& ref = "HEAD") {
        return text_lines(git("log --format=%s " + ref, repo));
    }

    static std::vector<std::string> text_lines(const std::string& s) {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < s.size()) {
            std::size_t nl = s.find('\n', at);
            out.push_back(s.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        return out;
    }

    static std::int64_t load_review_mark(const fs::path& project) {
        auto conn = db::Connection::open(db::db_path(project));
        return conn.query_one("SELECT load_review FROM project_state")->integer("load_review");
    }

    void make_repo(const fs::path& where) {
        fs::create_directories(where);
        sh("git init -q -b main && echo one > a.txt && git add a.txt && git commit -q -m first", where);
    }

    Steps steps_;
    fs::path source_;
};

// ---- the check of a plain folder ---------------------------------------------------

TEST_F(LoadTest, APlainSourceIsCountedWithoutOpeningOrFollowingAnything) {
    write_file(source() / "top.txt", "12345");
    write_file(source() / "big" / "a.bin", std::string(100, 'a'));
    write_file(source() / "big" / "deep" / "b.bin", std::string(50, 'b'));
    write_file(source() / "small" / "c.txt", "c");
    write_file(source() / ".zarv" / "zarv.db", std::string(1000, 'z'));     // left out
    write_file(source() / "small" / ".zarv" / "kept", "kk");                  // counted
    write_file(source() / "small" / "inner" / ".git" / "HEAD", "ref: x\n");  // a nested repository
    fs::create_directories(root() / "elsewhere");
    fs::create_symlink(root() / "elsewhere", source() / "abs-link");
    fs::create_symlink("../../elsewhere", source() / "big" / "climb");
    fs::create_symlink("../top.txt", source() / "big" / "inside");
    fs::create_symlink("nowhere", source() / "dangling");
    ASSERT_EQ(::mkfifo((source() / "pipe").c_str(), 0600), 0);

    Facts facts = check(source().string());
    json expected = json::parse(R"({"kind": "plain", "files": 0, "size": 0, "largest": null,
        "nested_git": null, "special": 1, "links_outside": null, "root": "", "subfolder": false,
        "name": "app", "name_problem": null})");
    expected["files"] = 10;  // 6 regular files and 4 links
    expected["size"] = 5 + 100 + 50 + 1 + 2 + 7;
    expected["largest"] = json::parse(R"({"name": "big", "size": 150})");
    expected["nested_git"] = json::parse(R"({"count": 1, "examples": ["small/inner"]})");
    expected["root"] = source().string();
    EXPECT_EQ(facts["links_outside"]["count"], 2);
    std::set<std::string> links(facts["links_outside"]["examples"].begin(), facts["links_outside"]["examples"].end());
    EXPECT_EQ(links, (std::set<std::string>{"abs-link" + ARROW + (root() / "elsewhere").string(),
                                            "big/climb" + ARROW + "../../elsewhere"}));
    facts["links_outside"] = nullptr;
    EXPECT_EQ(facts.dump(), expected.dump());
}

TEST_F(LoadTest, TheLargestTopFolderIsTheFirstListedAmongEquals) {
    write_file(source() / "only-a-file", "x");
    EXPECT_TRUE(check(source().string())["largest"].is_null());
    write_file(source() / "one" / "f", "xx");
    write_file(source() / "two" / "f", "yy");
    std::string first;
    for (const auto& entry : fs::directory_iterator(source()))
        if (entry.is_directory() && first.empty()) first = entry.path().filename().string();
    EXPECT_EQ(check(source().string())["largest"], json::parse(R"({"name": ")" + first + R"(", "size": 2})"));
}

TEST_F(LoadTest, TheCheckRefusesMissingFilesOverlapsAndBrokenRepositories) {
    const std::string projects = dir().string();
    fs::create_directories(dir() / "inner");
    write_file(root() / "home" / "file.txt", "x");
    fs::create_directories(root() / "home" / "zarv2");
    fs::create_directories(root() / "bare.git");
    sh("git init -q --bare", root() / "bare.git");
    make_repo(root() / "repo");
    fs::create_directories(root() / "broken");
    write_file(root() / "broken" / ".git", "gitdir: /nowhere/at/all\n");

    EXPECT_EQ(refusal([] { check("~/nothing"); }), "No folder at " + (root() / "home" / "nothing").string() + ".");
    EXPECT_EQ(refusal([] { check("~/file.txt"); }), (root() / "home" / "file.txt").string() + " is not a folder.");
    EXPECT_EQ(refusal([&] { check(projects); }), projects + " is inside " + projects + "; Load copies folders from elsewhere.");
    EXPECT_EQ(refusal([&] { check(projects + "/inner"); }),
              projects + "/inner is inside " + projects + "; Load copies folders from elsewhere.");
    EXPECT_EQ(refusal([] { check("~"); }),
              (root() / "home").string() + " contains " + projects + "; the copy would copy itself.");
    EXPECT_EQ(check("~/zarv2")["kind"], "plain");  // a name that merely begins the same
    for (const fs::path& p : {root() / "bare.git", root() / "repo" / ".git"})
        EXPECT_EQ(refusal([&] { check(p.string()); }), p.string() + " is a bare repository or a .git folder; pick the project folder.");
    std::string broken = refusal([&] { check((root() / "broken").string()); });
    EXPECT_TRUE(text::starts_with(broken, "git cannot read the repository at " + (root() / "broken").string() + ": fatal: "))
        << broken;
}

TEST_F(LoadTest, TheProposedNameIsNfcAndItsProblemsAreReportedNotRaised) {
    fs::path decomposed = root() / "src" / "Cafe\xCC\x81";
    fs::create_directories(decomposed);
    EXPECT_EQ(check(decomposed.string())["name"], "Caf\xC3\xA9");

    fs::path long_name = root() / "src" / std::string(33, 'n');
    fs::create_directories(long_name);
    EXPECT_EQ(check(long_name.string())["name_problem"], "A project name is at most 32 characters.");

    fs::create_directories(dir() / "APP");
    EnvVar configured("ZARV_PROJECTS_DIR", (root() / "home" / "." / "zarv").string());
    EXPECT_EQ(check(source().string())["name_problem"],
              "'APP' already exists in " + (root() / "home" / "." / "zarv").string() + ".");

    // A link to a folder is followed to its target.
    fs::create_directory_symlink(source(), root() / "via-link");
    Facts facts = check((root() / "via-link").string());
    EXPECT_EQ(facts["root"], source().string());
    EXPECT_EQ(facts["subfolder"], false);
}

// ---- the check of a repository ---------------------------------------------------------

TEST_F(LoadTest, ARepositoryIsDescribedByGitAndNothingInItChanges) {
    sh("git init -q -b main && git remote add origin https://example.invalid/app.git", source());
    write_file(source() / ".gitignore", "*.log\n");
    write_file(source() / "old.txt", "old\n");
    fs::create_symlink("/etc/hostname", source() / "abs");          // absolute: outside even if it pointed in
    fs::create_symlink("../../elsewhere", source() / "climb");      // climbs out
    fs::create_symlink("old.txt", source() / "inside");             // stays inside
    sh("git add -A && git commit -q -m first && git branch feature && git branch other", source());
    sh("git mv old.txt new.txt", source());                          // a staged rename counts once
    write_file(source() / "a.txt", "changed\n");
    write_file(source() / "untracked.txt", "u");
    for (int i = 1; i <= 7; ++i) write_file(source() / ("f" + std::to_string(i) + ".log"), "l");
    write_file(source() / ".gitmodules", "");
    fs::create_directories(source() / "sub" / "dir");

    auto index_before = fs::last_write_time(source() / ".git" / "index");
    auto index_bytes = read_file(source() / ".git" / "index");
    Facts facts = check((source() / "sub" / "dir").string());
    EXPECT_EQ(read_file(source() / ".git" / "index"), index_bytes);
    EXPECT_EQ(fs::last_write_time(source() / ".git" / "index"), index_before);

    std::vector<std::string> ignored = facts["ignored"]["examples"];
    EXPECT_EQ(facts["ignored"]["count"], 7);
    EXPECT_EQ(ignored.size(), 5u);
    // Kept in git's own order.
    std::string status = sh("git status --porcelain=v1 --ignored", source());
    std::size_t at = 0;
    for (const std::string& path : ignored) {
        std::size_t found = status.find("!! " + path, at);
        EXPECT_NE(found, std::string::npos) << path;
        at = found;
    }
    facts["ignored"] = nullptr;
    facts["links_outside"]["examples"] = std::set<std::string>(facts["links_outside"]["examples"].begin(),
                                                               facts["links_outside"]["examples"].end());
    json expected = json::parse(R"({"kind": "git", "branch": "main", "detached": false, "has_commits": true,
        "has_main": true, "branches": 3, "commits": 1, "origin": "https://example.invalid/app.git",
        "uncommitted": 1, "untracked": 2, "ignored": null, "submodules": true, "links_outside": null,
        "root": "", "subfolder": true, "name": "app", "name_problem": null})");
    // The rename; untracked: untracked.txt and .gitmodules.  a.txt was never committed: untracked too.
    expected["untracked"] = 3;
    expected["links_outside"] = json::object();
    expected["links_outside"]["count"] = 2;
    expected["links_outside"]["examples"] = std::set<std::string>{"abs" + ARROW + "/etc/hostname", "climb" + ARROW + "../../elsewhere"};
    expected["root"] = source().string();
    EXPECT_EQ(facts.dump(), expected.dump());
}

TEST_F(LoadTest, UnbornAndDetachedHeadsAreReportedAsSuch) {
    sh("git init -q -b trunk", source());
    Facts unborn = check(source().string());
    EXPECT_EQ(unborn["branch"], "trunk");
    EXPECT_EQ(unborn["detached"], false);
    EXPECT_EQ(unborn["has_commits"], false);
    EXPECT_EQ(unborn["commits"], 0);
    EXPECT_EQ(unborn["branches"], 0);
    EXPECT_EQ(unborn["links_outside"], json::parse(R"({"count": 0, "examples": []})"));
    EXPECT_TRUE(unborn["origin"].is_null());

    sh("git commit -q --allow-empty -m one && git commit -q --allow-empty -m two && git checkout -q --detach HEAD~1",
       source());
    Facts detached = check(source().string());
    EXPECT_TRUE(detached["branch"].is_null());
    EXPECT_EQ(detached["detached"], true);
    EXPECT_EQ(detached["commits"], 2);
    EXPECT_EQ(detached["has_main"], false);
}

TEST_F(LoadTest, TheCheckRunsNoFilterDriverOfTheSource) {
    make_repo(source());
    fs::path marker = root() / "ran";
    write_file(source() / ".gitattributes", "*.txt filter=evil\n*.md filter=other.name\n");
    write_file(source() / "b.md", "x");
    sh("git add .gitattributes b.md && git commit -q -m attrs", source());
    sh("git config filter.evil.clean " + shq("touch " + marker.string() + "; cat") +
           " && git config filter.evil.required true" +
           " && git config filter.other.name.process " + shq("touch " + marker.string()),
       source());
    write_file(source() / "a.txt", "two\n");  // same size: git must look at the content
    write_file(source() / "b.md", "y");
    Facts facts = check(source().string());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(facts["uncommitted"], 2);
    // Without the neutralisation the same status would have run the driver.
    sh("git status --porcelain >/dev/null 2>&1; true", source());
    EXPECT_TRUE(fs::exists(marker));
}

// ---- loading a plain folder ----------------------------------------------------------

TEST_F(LoadTest, APlainFolderIsCopiedIntoANewProject) {
    write_file(source() / "main.c", "int main;\n");
    write_file(source() / ".zarv" / "secret", "not copied");
    write_file(source() / "docs" / ".zarv" / "kept", "copied");
    write_file(source() / "vendor" / "lib" / ".git" / "HEAD", "ref: refs/heads/main\n");
    write_file(source() / "ro" / "inside.txt", "r");
    fs::permissions(source() / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec);
    fs::create_directories(root() / "outside" / "big");
    write_file(root() / "outside" / "big" / "data", "not copied");
    fs::create_directory_symlink(root() / "outside", source() / "out-link");
    fs::create_symlink("missing", source() / "dangling");
    fs::create_symlink("loop-b", source() / "loop-a");
    fs::create_symlink("loop-a", source() / "loop-b");
    ASSERT_EQ(::mkfifo((source() / "pipe").c_str(), 0600), 0);
    auto before = names_in(source());

    json result = run();
    fs::path project = dir() / "app";
    EXPECT_EQ(result.dump(), json({{"path", project.string()}}).dump());
    EXPECT_EQ(steps_, (Steps{"check", "copy", "commit", "setup"}));
    EXPECT_EQ(left(), (std::set<std::string>{"app"}));
    EXPECT_EQ(names_in(source()), before);

    EXPECT_FALSE(fs::exists(fs::symlink_status(project / "pipe")));
    EXPECT_FALSE(fs::exists(project / ".zarv" / "secret"));
    EXPECT_EQ(read_file(project / "docs" / ".zarv" / "kept"), "copied");
    EXPECT_TRUE(fs::exists(project / "vendor" / "lib" / ".git" / "HEAD"));
    EXPECT_EQ(read_file(project / "ro" / "inside.txt"), "r");
    EXPECT_EQ(mode_of(project / "ro"), 0550u);
    EXPECT_EQ(fs::read_symlink(project / "out-link"), root() / "outside");
    EXPECT_FALSE(fs::exists(project / "out-link" / "big" / "data") && !fs::is_symlink(project / "out-link"));
    EXPECT_EQ(fs::read_symlink(project / "dangling"), fs::path("missing"));
    EXPECT_EQ(fs::read_symlink(project / "loop-a"), fs::path("loop-b"));

    EXPECT_EQ(subjects(project), (std::vector<std::string>{"chore: add the ZUZ backlog", "chore: load app into zarv"}));
    EXPECT_EQ(git("rev-parse --abbrev-ref HEAD", project), "main");
    EXPECT_EQ(git("status --porcelain", project), "");
    EXPECT_EQ(load_review_mark(project), 1);
}

TEST_F(LoadTest, AReadOnlySourceStillBecomesAProject) {
    write_file(source() / ".gitignore", "node_modules/\n");
    write_file(source() / "a.txt", "a");
    fs::permissions(source() / ".gitignore", fs::perms::owner_read);
    fs::permissions(source() / "a.txt", fs::perms::owner_read);
    fs::permissions(source(), fs::perms::owner_read | fs::perms::owner_exec);
    json result = run("Kept");
    fs::path project = dir() / "Kept";
    EXPECT_EQ(result["path"], project.string());
    EXPECT_TRUE(text::starts_with(read_file(project / ".gitignore"), "node_modules/\n.zarv/\n"));
    EXPECT_EQ(mode_of(project / "a.txt"), 0400u);
    fs::permissions(source(), fs::perms::owner_all);
}

// ---- loading a repository ------------------------------------------------------------

TEST_F(LoadTest, ARepositoryIsClonedWithEveryBranchAndOnlyItsCommittedHistory) {
    make_repo(source());
    write_file(source() / ".gitignore", "*.log\n");
    sh("git add .gitignore && git commit -q -m ignore && git remote add origin https://example.invalid/app.git"
       " && git checkout -q -b feature && echo f > f.txt && git add f.txt && git commit -q -m feature"
       " && git checkout -q main && git branch other"
       " && git worktree add -q ../wt -b in-worktree"
       " && git checkout -q -b clash && echo clash > a.txt && git commit -q -am clash && git checkout -q main"
       " && echo mine > a.txt && git commit -q -am mine && (git merge clash >/dev/null 2>&1; true)",
       source());
    ASSERT_TRUE(fs::exists(source() / ".git" / "MERGE_HEAD"));
    write_file(source() / "debug.log", "ignored");
    write_file(source() / "notes.txt", "untracked");
    std::vector<std::string> history = subjects(source(), "main");

    json result = run();
    fs::path project = dir() / "app";
    EXPECT_EQ(result.dump(), json({{"path", project.string()}}).dump());
    EXPECT_EQ(steps_, (Steps{"check", "copy", "remote", "commit", "setup"}));
    EXPECT_TRUE(fs::exists(source() / ".git" / "MERGE_HEAD"));

    EXPECT_EQ(git("for-each-ref --format='%(refname:short) [%(upstream)]' refs/heads", project),
              "clash []\nfeature []\nin-worktree []\nmain []\nother []");
    EXPECT_EQ(git("remote -v", project),
              "origin\thttps://example.invalid/app.git (fetch)\norigin\thttps://example.invalid/app.git (push)");
    EXPECT_EQ(git("rev-parse --abbrev-ref HEAD", project), "main");
    EXPECT_FALSE(fs::exists(project / "debug.log"));
    EXPECT_FALSE(fs::exists(project / "notes.txt"));
    EXPECT_FALSE(fs::exists(project / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(read_file(project / "a.txt"), "mine\n");
    std::vector<std::string> expected = {"chore: add the ZUZ backlog", "chore: load app into zarv"};
    expected.insert(expected.end(), history.begin(), history.end());
    EXPECT_EQ(subjects(project), expected);
    EXPECT_EQ(load_review_mark(project), 1);
}

TEST_F(LoadTest, MainIsMadeFromTheCheckedOutBranchOrCommitWhenTheSourceHasNone) {
    struct Case {
        std::string setup;
        std::string expected;  // "" : no branch_from; "HEAD12": the source's HEAD, 12 characters
    };
    const std::vector<Case> cases = {
        {"git init -q -b feature && git commit -q --allow-empty -m one", "feature"},
        {"git init -q -b feature && git commit -q --allow-empty -m one && git commit -q --allow-empty -m two"
         " && git checkout -q --detach HEAD~1",
         "HEAD12"},
        {"git init -q -b trunk", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::path src = root() / "src" / ("case" + std::to_string(++n));
        fs::create_directories(src);
        sh(c.setup, src);
        std::string head = c.expected == "HEAD12" ? git("rev-parse HEAD", src).substr(0, 12) : "";
        json result = run(std::nullopt, {}, {}, src.string());
        fs::path project = dir() / src.filename();
        if (c.expected.empty()) {
            EXPECT_FALSE(result.contains("branch_from"));
            // The first commit holds the ignore file alone, on main.
            EXPECT_EQ(git("log --reverse --format=%s main", project),
                      "chore: load " + src.filename().string() + " into zarv\nchore: add the ZUZ backlog");
            EXPECT_EQ(git("show --name-only --format= main~1", project), ".gitignore");
        } else {
            EXPECT_EQ(result["branch_from"], c.expected == "HEAD12" ? head : c.expected) << c.setup;
            EXPECT_EQ(git("rev-parse main~2", project), git("rev-parse HEAD", src));
            if (c.expected == "feature") {
                EXPECT_EQ(git("rev-parse --verify -q feature", project), git("rev-parse HEAD", src));
            }
        }
        EXPECT_EQ(git("rev-parse --abbrev-ref HEAD", project), "main");
        EXPECT_EQ(git("remote", project), "");
    }
}

TEST_F(LoadTest, ASourceThatIgnoresEverythingAlreadyGetsNoLoadCommit) {
    make_repo(source());
    write_file(source() / ".gitignore", ".zarv\n.DS_Store\n**/__pycache__\n*.pyc\n.venv\n");
    sh("git add .gitignore && git commit -q -m ignore", source());
    fs::create_directories(source() / "deep" / "er");
    json result = run(std::nullopt, {}, {}, (source() / "deep" / "er").string());
    fs::path project = dir() / "app";
    EXPECT_EQ(result["path"], project.string());
    EXPECT_EQ(subjects(project), (std::vector<std::string>{"chore: add the ZUZ backlog", "ignore", "first"}));
}

// ---- refusals, leftovers and failures -------------------------------------------------------

TEST_F(LoadTest, RefusalsBeforeTheCopyMakeNothing) {
    write_file(source() / "a.txt", "a");
    EXPECT_EQ(refusal([&] { run(""); }), "A project name is required.");
    EXPECT_EQ(steps_, (Steps{"check"}));
    EXPECT_FALSE(fs::exists(dir()));

    fs::create_directories(dir() / "APP");
    fs::create_directories(dir() / ".load-old");
    EXPECT_EQ(refusal([&] { run(); }), "'APP' already exists in " + dir().string() + ".");
    EXPECT_EQ(left(), (std::set<std::string>{"APP", ".load-old"}));
}

TEST_F(LoadTest, LeftoversOfCrashedLoadsGoButLinksOfTheirNameStay) {
    write_file(source() / "a.txt", "a");
    fs::create_directories(dir() / ".load-other" / "ro" / "deep");
    fs::permissions(dir() / ".load-other" / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_directories(root() / "target");
    fs::create_directory_symlink(root() / "target", dir() / ".load-link");
    run();
    EXPECT_EQ(left(), (std::set<std::string>{".load-link", "app"}));
    EXPECT_TRUE(fs::exists(root() / "target"));
}

TEST_F(LoadTest, ASecondLoadRefusesWhileOneRuns) {
    write_file(source() / "a.txt", "a");
    fs::create_directories(dir() / ".load-first");
    system::FileLock running(dir() / std::string(LOAD_LOCK_NAME));
    ASSERT_TRUE(running.acquire(false));
    EXPECT_EQ(refusal([&] { run(); }), "Another Load is running; wait for it to end, then load again.");
    EXPECT_EQ(left(), (std::set<std::string>{".load-first"}));
}

TEST_F(LoadTest, AFailureAfterTheCopyStartedRemovesWhatWasMade) {
    write_file(source() / "a.txt", "a");
    for (const std::string failing : {"copy", "commit", "setup"}) {
        TrustAdapter program;
        auto on_step = [&](const std::string& step) {
            if (step == failing) throw std::runtime_error("emit failed at " + step);
        };
        try {
            run(std::nullopt, on_step, {&program});
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "emit failed at " + failing);
        }
        EXPECT_TRUE(left().empty()) << failing;
        // Only what had been made is discarded: the work folder is made
        // after "copy" is emitted, the project after the rename.
        std::vector<fs::path> expected;
        if (failing == "commit") expected = {dir() / ".load-app"};
        if (failing == "setup") expected = {dir() / "app"};
        EXPECT_EQ(program.untrusted, expected) << failing;
    }
}

TEST_F(LoadTest, AnEntryMadeDuringTheCopyStopsTheLoadBeforeTheRename) {
    write_file(source() / "a.txt", "a");
    auto on_step = [&](const std::string& step) {
        if (step == "commit") fs::create_directories(dir() / "APP");
    };
    EXPECT_EQ(refusal([&] { run(std::nullopt, on_step); }), "'APP' already exists in " + dir().string() + ".");
    EXPECT_EQ(left(), (std::set<std::string>{"APP"}));
}

TEST_F(LoadTest, AProjectsFolderReachedThroughALinkGivesTheResolvedPath) {
    write_file(source() / "a.txt", "a");
    fs::create_directories(root() / "real");
    fs::create_directory_symlink(root() / "real", root() / "linked");
    EnvVar linked("ZARV_PROJECTS_DIR", (root() / "linked").string());
    EXPECT_EQ(run()["path"], (root() / "real" / "app").string());
}

// ---- cancelling -------------------------------------------------------------------------------

TEST_F(LoadTest, ACancelAtAnyStepLeavesNothing) {
    make_repo(root() / "src" / "repo");
    write_file(source() / "a.txt", "a");
    write_file(source() / "b.txt", "b");
    struct Case {
        std::string from;
        std::string at;
        Steps seen;
    };
    const std::vector<Case> cases = {
        {"app", "check", {"check"}},
        {"app", "copy", {"check", "copy"}},
        {"app", "commit", {"check", "copy", "commit"}},
        {"app", "setup", {"check", "copy", "commit", "setup"}},
        {"repo", "copy", {"check", "copy"}},
        {"repo", "remote", {"check", "copy", "remote"}},
        {"repo", "commit", {"check", "copy", "remote", "commit"}},
        {"repo", "setup", {"check", "copy", "remote", "commit", "setup"}},
    };
    for (const Case& c : cases) {
        system::posix::detail::reset_stop();
        TrustAdapter program;
        auto on_step = [&](const std::string& step) {
            if (step == c.at) std::raise(SIGTERM);
        };
        json result = run(std::nullopt, on_step, {&program}, (root() / "src" / c.from).string());
        EXPECT_EQ(result.dump(), R"({"cancelled":true})") << c.from << " " << c.at;
        EXPECT_EQ(steps_, c.seen) << c.from << " " << c.at;
        EXPECT_TRUE(left().empty()) << c.from << " " << c.at;
        if (c.at == "setup") {
            EXPECT_EQ(program.untrusted, (std::vector<fs::path>{dir() / c.from}));
        }
    }
    EXPECT_EQ(names_in(source()), (std::set<std::string>{"a.txt", "b.txt"}));
}

namespace {
std::atomic<int> g_test_handler_calls{0};
extern "C" void count_signal(int) { ++g_test_handler_calls; }
}  // namespace

TEST_F(LoadTest, TheCleanUpIgnoresASecondSigtermAndTheOldHandlerComesBack) {
    write_file(source() / "a.txt", "a");
    g_test_handler_calls = 0;
    auto old = std::signal(SIGTERM, count_signal);
    TrustAdapter program;
    program.on_untrust = [] { std::raise(SIGTERM); };
    json result = run(std::nullopt, [](const std::string& step) { if (step == "setup") std::raise(SIGTERM); },
                      {&program});
    EXPECT_EQ(result.dump(), R"({"cancelled":true})");
    EXPECT_TRUE(left().empty());
    EXPECT_EQ(g_test_handler_calls.load(), 0);
    EXPECT_EQ(std::signal(SIGTERM, old), count_signal);

    // A finished Load puts the old handler back as well.
    system::posix::detail::reset_stop();
    std::signal(SIGTERM, count_signal);
    run("done");
    EXPECT_EQ(std::signal(SIGTERM, old), count_signal);
    EXPECT_EQ(g_test_handler_calls.load(), 0);
}

TEST_F(LoadTest, ACancelDuringTheCloneEndsTheRunningGit) {
    make_repo(source());
    // A git that hangs in "clone" and says which process it is.
    std::string real_git = sh("command -v git");
    real_git.erase(real_git.find_last_not_of('\n') + 1);
    fs::path bin = root() / "bin";
    fs::path marker = root() / "clone.pid";
    write_file(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = clone ]; then echo $$ > " +
                                shq(marker.string()) + "; exec sleep 600; fi\ndone\nexec " + shq(real_git) +
                                " \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    EnvVar path("PATH", bin.string() + ":" + std::getenv("PATH"));

    std::thread canceller([&] {
        for (int i = 0; i < 6000 && !(fs::exists(marker) && fs::file_size(marker) > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(::getpid(), SIGTERM);
    });
    json result = run();
    canceller.join();
    EXPECT_EQ(result.dump(), R"({"cancelled":true})");
    EXPECT_EQ(steps_, (Steps{"check", "copy"}));
    EXPECT_TRUE(left().empty());
    pid_t pid = std::stoi(read_file(marker));
    EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
}

}  // namespace
}  // namespace zarv::load
