// The projects folder: where it is, the name rule, the clash rule, the
// removal guard, the listing, and creating and removing projects.

#include "projects/projects.hpp"

#include "adapters/base.hpp"
#include "git/git.hpp"
#include "project/project.hpp"
#include "support/fake_adapter.hpp"
#include "support/project_fixtures.hpp"
#include "support/messages.hpp"
#include "support/testenv.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zarv::projects {
namespace {

namespace fs = std::filesystem;
using project::ProjectError;
using testing::EnvVar;
using testing::FakeAdapter;
using testing::InFolder;
using testing::IsolatedTest;
using testing::names_in;
using testing::sh;
using testing::write_file;

// The message of the ProjectError that `work` throws; fails the test when
// it throws nothing or something else.
template <typename F>
std::string refusal(F&& work) {
    return testing::message_of<ProjectError>(std::forward<F>(work));
}

// An adapter whose trust removal is recorded in a shared log and can fail.
class TrustAdapter : public FakeAdapter {
public:
    // Both FakeAdapter arguments get the same name. log_ is not owned: the tests declare the
    // vector before the adapters, so it outlives them.
    TrustAdapter(std::string name, std::vector<std::string>* log) : FakeAdapter(name, name), log_(log) {}
    // Optional hook run after the call is logged. The tests use it to throw an adapter error or to
    // probe the host lock in the middle of a removal.
    std::function<void()> on_untrust;
    // The entry is appended before the hook runs, so an adapter that fails is still in the log.
    // That is how the stop test sees codex logged but never agy.
    void untrust_under(const fs::path& root) const override {
        log_->push_back(std::string(name()) + " " + root.string());
        if (on_untrust) on_untrust();
    }

private:
    std::vector<std::string>* log_;
};

// dir() is where projects_dir() points by default in this isolated environment, as the first test
// checks.
class ProjectsTest : public IsolatedTest {
protected:
    fs::path dir() const { return root() / "home" / "zarv"; }

    // A folder in the projects folder that counts as a project.
    fs::path make_project(const std::string& name) {
        // A folder counts as a project when it holds a .zarv folder. Creating the nested path also
        // creates the projects folder itself.
        fs::create_directories(dir() / name / ".zarv");
        return dir() / name;
    }
};

// ---- the projects folder ------------------------------------------------------

TEST_F(ProjectsTest, TheFolderComesFromTheVariableAsItIsOrFromHome) {
    // With the fixture's environment as it is, the default is already the home-based folder.
    EXPECT_EQ(projects_dir(), dir());
    {
        // An empty value is treated like an unset one and falls back to the home-based folder.
        EnvVar empty("ZARV_PROJECTS_DIR", "");
        EXPECT_EQ(projects_dir(), root() / "home" / "zarv");
    }
    {
        EnvVar unset("ZARV_PROJECTS_DIR", std::nullopt);
        EXPECT_EQ(projects_dir(), root() / "home" / "zarv");
    }
    // The value is used verbatim, so a leading '~' is not expanded to the home folder.
    EnvVar tilde("ZARV_PROJECTS_DIR", "~/work");
    EXPECT_EQ(projects_dir(), fs::path("~/work"));
    // Relative to the current folder, whose first part is a folder "~".
    InFolder here(root());
    EXPECT_EQ(project_path("demo"), root() / "~" / "work" / "demo");
}

// ---- the name rule --------------------------------------------------------------

TEST(NameRule, AcceptedNamesComeBackNormalised) {
    // An 'e' followed by a combining mark is three bytes. Thirty-two of them are 64 code points
    // and 96 bytes, but they compose to 32 letters (64 bytes). The length limit is therefore
    // counted after normalising, and this case passes.
    std::string e_acute_decomposed = "e\xCC\x81";
    std::string thirty_two_decomposed;
    std::string thirty_two_composed;
    for (int i = 0; i < 32; ++i) {
        thirty_two_decomposed += e_acute_decomposed;
        thirty_two_composed += "\xC3\xA9";
    }
    // Each pair is the typed name and what check_name returns. White space is trimmed at both
    // ends, decomposed letters are composed, and letters and digits from any script are kept with
    // their case. Thirty-two 'x' is the longest accepted name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s\xCC\xA7", "\xC5\x9F"},  // s + combining cedilla -> U+015F
        {thirty_two_decomposed, thirty_two_composed},
        {"  demo  ", "demo"},
        {"\x1C" "demo\xC2\x85", "demo"},  // U+001C and U+0085 are white space here
        {"\xE3\x80\x80zen\xE3\x80\x80", "zen"},
        {"Stra\xC3\x9F" "e", "Stra\xC3\x9F" "e"},
        {"\xD9\xA3-day", "\xD9\xA3-day"},  // an Arabic-Indic digit
        {"a b", "a b"},
        {"-", "-"},
        {"_", "_"},
        {"v1.2_final-x", "v1.2_final-x"},
        {std::string(32, 'x'), std::string(32, 'x')},
    };
    // Streaming the typed name makes a failing case identify itself.
    for (const auto& [typed, normal] : cases) EXPECT_EQ(check_name(typed), normal) << typed;
}

TEST(NameRule, RefusedNamesGetTheFirstRuleThatFails) {
    // The refusal for a bad character is this prefix plus the first offending character and "'.".
    // For example, "my/project" yields "...not '/'.".
    const std::string bad = "A project name uses letters, digits, spaces, '-', '_' and '.' only; not '";
    const std::string too_long = "A project name is at most 32 characters.";
    const std::string dot = "A project name cannot start with '.'.";
    // Checks run in a fixed order: empty after trimming, then length, then a leading '.', then the
    // characters. So ".a/b" gets the dot message rather than one about '/'. A tab inside a name is
    // refused, although tabs at the ends are trimmed away.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "A project name is required."},
        {" \t\xE3\x80\x80", "A project name is required."},
        {std::string(33, 'x'), too_long},
        {std::string(32, 'x') + "/", too_long},  // length before characters
        {" .demo", dot},                         // trimmed first
        {".", dot},
        {"..", dot},
        {".a/b", dot},
        {"a\tb", bad + "\t'."},
        {"a\xC2\xA0" "b", bad + "\xC2\xA0'."},
        {"my/project", bad + "/'."},
        {"x\xC2\xB2", bad + "\xC2\xB2'."},              // superscript two (No)
        {"\xCC\x81", bad + "\xCC\x81'."},               // a lone combining mark
        {"a\xE2\x80\x8B" "b", bad + "\xE2\x80\x8B'."},  // U+200B is no white space
        {"a:b*c", bad + ":'."},
    };
    // The init-capture binds the structured binding by reference, since capturing a structured
    // binding directly is not allowed in every language version.
    for (const auto& [typed, message] : cases)
        EXPECT_EQ(refusal([&typed = typed] { check_name(typed); }), message) << typed;
}

// ---- clash rule and listing ------------------------------------------------------

TEST_F(ProjectsTest, ClashesIgnoreCaseAndNormalisationAndCountEveryEntry) {
    // Looking up a name while the projects folder is missing returns nothing.
    EXPECT_EQ(find_existing("demo"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir()));  // nothing is created by a read

    // Every kind of entry can clash: a project, a plain file, a hidden folder and a folder without
    // .zarv.
    make_project("Demo");
    write_file(dir() / "notes.txt", "x");
    fs::create_directories(dir() / ".hidden");
    fs::create_directories(dir() / "Cafe\xCC\x81");  // stored decomposed
    fs::create_directories(dir() / "Stra\xC3\x9F" "e");
    EXPECT_EQ(find_existing("demo"), "Demo");
    // Matching ignores case and normalisation. "STRASSE" matches the stored name that has one
    // letter where the query has "SS", so this is more than byte-wise lowercasing.
    EXPECT_EQ(find_existing("NOTES.TXT"), "notes.txt");
    // A hidden entry matches only when the query keeps its leading '.'.
    EXPECT_EQ(find_existing("hidden"), std::nullopt);
    EXPECT_EQ(find_existing(".HIDDEN"), ".hidden");
    // The result is the entry's name as stored on disk, here in decomposed form, not the query.
    EXPECT_EQ(find_existing("caf\xC3\xA9"), "Cafe\xCC\x81");
    EXPECT_EQ(find_existing("STRASSE"), "Stra\xC3\x9F" "e");
    EXPECT_EQ(find_existing("other"), std::nullopt);
    // The refusal quotes the stored spelling and names the projects folder.
    EXPECT_EQ(refusal([] { detail::refuse_clash("DEMO"); }), "'Demo' already exists in " + dir().string() + ".");
}

// Listing a missing projects folder gives an empty result without creating the folder.
TEST_F(ProjectsTest, TheListingKeepsOnlyVisibleRealProjectFoldersSortedByKey) {
    EXPECT_TRUE(list_projects().empty());
    EXPECT_FALSE(fs::exists(dir()));

    make_project("gamma");
    make_project("Beta");
    make_project("alpha");
    make_project(".hidden");
    fs::create_directories(dir() / "plain");
    write_file(dir() / "file", "x");
    fs::create_directory_symlink(dir() / "alpha", dir() / "link-to-alpha");
    fs::create_directories(root() / "state");
    fs::create_directories(dir() / "linked-state");
    fs::create_directory_symlink(root() / "state", dir() / "linked-state" / ".zarv");

    // Only direct folders holding .zarv are listed. Hidden names, folders without .zarv, plain
    // files and a link to a project are all skipped. A real folder whose .zarv is itself a link is
    // still listed.
    std::vector<ProjectItem> items = list_projects();
    // The sort key ignores case, giving alpha, Beta, gamma, linked-state. Plain byte order would
    // put Beta first.
    std::vector<ProjectItem> expected = {
        {"alpha", (dir() / "alpha").string()},
        {"Beta", (dir() / "Beta").string()},
        {"gamma", (dir() / "gamma").string()},
        {"linked-state", (dir() / "linked-state").string()},
    };
    EXPECT_EQ(items, expected);
    // json() emits the name field before the path field.
    EXPECT_EQ(items[0].json().dump(), R"({"name":"alpha","path":")" + (dir() / "alpha").string() + "\"}");
}

// ---- the removal guard -----------------------------------------------------------

TEST_F(ProjectsTest, TheGuardLetsOnlyDirectSubfoldersThrough) {
    make_project("demo");
    fs::create_directory_symlink(dir() / "demo", dir() / "alias");
    const std::string in = " in " + dir().string() + ".";
    // guard returns the normalised path of a direct child of the projects folder, whether or not
    // it exists.
    EXPECT_EQ(guard(dir() / "new"), dir() / "new");  // need not exist
    EXPECT_EQ(guard(dir() / ".load-x"), dir() / ".load-x");
    // The ".." is resolved lexically before the check, so this path reduces to demo itself.
    EXPECT_EQ(guard(dir() / "demo" / ".." / "demo"), dir() / "demo");
    // A link entry is refused even though its target is a real project.
    EXPECT_EQ(refusal([&] { guard(dir() / "alias"); }), (dir() / "alias").string() + " is a link, not a project folder" + in);
    // A trailing separator does not look through the link.
    EXPECT_EQ(refusal([&] { guard(dir().string() + "/alias/"); }), (dir() / "alias").string() + " is a link, not a project folder" + in);
    EXPECT_EQ(refusal([&] { guard(dir().string() + "/alias/."); }), (dir() / "alias").string() + " is a link, not a project folder" + in);
    // The projects folder itself, a folder inside a project, its parent and an unrelated path all
    // fail with the same message.
    for (const fs::path& p : {dir(), dir() / "demo" / ".zarv", dir().parent_path(), fs::path("/tmp")})
        EXPECT_EQ(refusal([&] { guard(p); }), p.string() + " is not a project folder" + in) << p;
}

TEST_F(ProjectsTest, TheGuardWorksOnTheTargetOfALinkedProjectsFolder) {
    // When the projects folder is a link, guard and project_path answer with paths under the
    // link's real target.
    fs::path real = root() / "real-projects";
    fs::create_directories(real / "demo" / ".zarv");
    fs::create_directory_symlink(real, root() / "linked");
    EnvVar linked("ZARV_PROJECTS_DIR", (root() / "linked").string());
    EXPECT_EQ(guard(root() / "linked" / "demo"), real / "demo");
    EXPECT_EQ(project_path("demo"), real / "demo");
    // Refusals quote the path as given but name the real projects folder after "in".
    EXPECT_EQ(refusal([&] { guard(root() / "linked" / "demo" / "x"); }),
              (root() / "linked" / "demo" / "x").string() + " is not a project folder in " + real.string() + ".");
    // The linked projects folder itself is reported as a link.
    EXPECT_EQ(refusal([&] { guard(root() / "linked"); }),
              (root() / "linked").string() + " is a link, not a project folder in " + real.string() + ".");
    // Listing through the link also reports paths under the real target.
    EXPECT_EQ(list_projects(), (std::vector<ProjectItem>{{"demo", (real / "demo").string()}}));
}

// ---- creating projects ------------------------------------------------------------

TEST_F(ProjectsTest, NewMakesABootstrappedProjectUnderTheTrimmedNormalName) {
    // The name is trimmed and composed before use, so the folder gets the composed spelling.
    // Bootstrapping creates .zarv and a git repository whose branch is main.
    fs::path made = new_project("  Cafe\xCC\x81  ", {});
    EXPECT_EQ(made, dir() / "Caf\xC3\xA9");
    EXPECT_TRUE(fs::is_directory(made / ".zarv"));
    EXPECT_EQ(sh("git rev-parse --abbrev-ref HEAD", made), "main\n");
    EXPECT_EQ(list_projects().size(), 1u);
}

TEST_F(ProjectsTest, NewRefusesClashesWithoutMakingAnything) {
    fs::create_directories(dir());
    write_file(dir() / "notes", "x");
    make_project("Demo");
    // Both clashes quote the name as stored, not as typed: a plain file clashes just like a
    // project.
    EXPECT_EQ(refusal([] { new_project("NOTES", {}); }), "'notes' already exists in " + dir().string() + ".");
    EXPECT_EQ(refusal([] { new_project("demo", {}); }), "'Demo' already exists in " + dir().string() + ".");
    // The refused calls leave the projects folder exactly as it was.
    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"Demo", "notes"}));
}

TEST_F(ProjectsTest, NewWithoutAGitIdentityMakesNoProjectsFolder) {
    // None of the folders on this path exist yet.
    EnvVar nested("ZARV_PROJECTS_DIR", (root() / "a" / "b" / "projects").string());
    {
        // useConfigOnly stops git from guessing an identity, and EMAIL is cleared too. If git
        // still reports one, the case cannot be produced here, so the test is skipped.
        write_file(root() / "empty.gitconfig", "[user]\n\tuseConfigOnly = true\n");
        EnvVar config("GIT_CONFIG_GLOBAL", (root() / "empty.gitconfig").string());
        EnvVar email("EMAIL", std::nullopt);
        if (git::has_identity()) GTEST_SKIP() << "git makes an identity from this machine's names";
        // The identity check runs before any folder is made, so not even the top of the nested
        // path exists afterwards.
        EXPECT_EQ(refusal([] { new_project("demo", {}); }), git::NO_IDENTITY);
        EXPECT_FALSE(fs::exists(root() / "a"));
    }
    // Once the block's variables are restored, the same call creates every missing parent folder.
    EXPECT_EQ(new_project("demo", {}), root() / "a" / "b" / "projects" / "demo");
}

TEST_F(ProjectsTest, NewRemovesTheFolderWhenTheBootstrapFails) {
    // An ordinary error and an interruption must both reach the caller unchanged after the
    // cleanup.
    for (bool interrupted : {false, true}) {
        FakeAdapter failing;
        // The trust step runs during bootstrap, so throwing here aborts a half-made project.
        failing.on_trust = [&](const fs::path&) -> bool {
            if (interrupted) throw system::Interrupted(SIGINT);
            throw std::runtime_error("boom");
        };
        try {
            new_project("demo", {&failing});
            ADD_FAILURE() << "no failure";
        } catch (const system::Interrupted& e) {
            EXPECT_TRUE(interrupted);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(interrupted);
            EXPECT_STREQ(e.what(), "boom");
        }
        // The projects folder stays, but the half-made project folder is gone.
        EXPECT_TRUE(fs::is_directory(dir()));
        EXPECT_TRUE(names_in(dir()).empty());
    }
}

// ---- removing projects -------------------------------------------------------------

TEST_F(ProjectsTest, RemoveRefusesWhatIsNoClosedProjectFolder) {
    make_project("demo");
    fs::create_directory_symlink(dir() / "demo", dir() / "alias");
    fs::create_directories(dir() / "plain" / "inner");
    write_file(dir() / "plain" / "keep.txt", "x");
    write_file(dir() / "file", "x");
    const std::string in = " in " + dir().string() + ".";
    // "" and "." resolve to the projects folder itself, and "../x" leaves it. "missing" and "file"
    // pass the guard but are not folders. "plain" is a folder without .zarv, so it is left
    // untouched.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", dir().string() + " is not a project folder" + in},
        {".", dir().string() + " is not a project folder" + in},
        {"demo/.zarv", (dir() / "demo" / ".zarv").string() + " is not a project folder" + in},
        {"../x", (dir() / ".." / "x").string() + " is not a project folder" + in},
        {"alias", (dir() / "alias").string() + " is a link, not a project folder" + in},
        {"missing", "No project 'missing'" + in},
        {"file", "No project 'file'" + in},
        {"plain", (dir() / "plain").string() + " is not an zarv project; it is left as it is."},
    };
    // The log must stay empty: every refusal happens before any adapter is asked to drop trust.
    std::vector<std::string> log;
    TrustAdapter claude("claude", &log);
    for (const auto& [name, message] : cases)
        EXPECT_EQ(refusal([&, &name = name] { remove_project(name, {&claude}); }), message) << name;
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(fs::exists(dir() / "plain" / "keep.txt"));
    EXPECT_TRUE(fs::exists(dir() / "demo" / ".zarv"));
}

TEST_F(ProjectsTest, RemoveDropsTrustInOrderThenTheFolder) {
    fs::path demo = make_project("demo");
    fs::create_directories(demo / "cache" / "mod");
    write_file(demo / "cache" / "mod" / "f.go", "x");
    // These folders have no write bit, so their contents cannot be deleted until removal makes
    // them writable again.
    fs::permissions(demo / "cache" / "mod", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(demo / "cache", fs::perms::owner_read | fs::perms::owner_exec);
    fs::path outside = root() / "outside";
    write_file(outside / "precious.txt", "keep");
    // Links inside the project point outside it. Removal must delete the links, not what they
    // point to.
    fs::create_directory_symlink(outside, demo / "link-out");
    fs::create_symlink(outside / "precious.txt", demo / "file-link");

    std::vector<std::string> log;
    TrustAdapter claude("claude", &log), codex("codex", &log), agy("agy", &log);
    // remove_project returns the removed path. Adapters are called in list order, each with the
    // project's path.
    EXPECT_EQ(remove_project("demo", {&claude, &codex, &agy}), demo);
    EXPECT_EQ(log, (std::vector<std::string>{"claude " + demo.string(), "codex " + demo.string(),
                                             "agy " + demo.string()}));
    EXPECT_FALSE(fs::exists(demo));
    EXPECT_EQ(testing::read_file(outside / "precious.txt"), "keep");
}

TEST_F(ProjectsTest, RemoveStopsAtTheFirstAdapterThatCannotDropItsTrust) {
    fs::path demo = make_project("demo");
    std::vector<std::string> log;
    TrustAdapter claude("claude", &log), codex("codex", &log), agy("agy", &log);
    // The second adapter throws, so the third is never called and the folder stays.
    codex.on_untrust = [] { throw adapters::base::AdapterError("Could not update config.toml."); };
    try {
        remove_project("demo", {&claude, &codex, &agy});
        ADD_FAILURE() << "no refusal";
    } catch (const ProjectError& e) {
        // The message is the adapter's message followed by " The project was not removed.".
        EXPECT_STREQ(e.what(), "Could not update config.toml. The project was not removed.");
        // The adapter's error is kept as the cause.
        try {
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause";
        } catch (const adapters::base::AdapterError& cause) {
            EXPECT_STREQ(cause.what(), "Could not update config.toml.");
        }
    }
    EXPECT_EQ(log, (std::vector<std::string>{"claude " + demo.string(), "codex " + demo.string()}));
    EXPECT_TRUE(fs::is_directory(demo / ".zarv"));
}

TEST_F(ProjectsTest, RemoveRefusesAnOpenProjectAndHoldsTheHostLockWhileRemoving) {
    fs::path demo = make_project("demo");
    std::vector<std::string> log;
    TrustAdapter claude("claude", &log);
    {
        // While another holder has host.lock, removal is refused before any adapter is called.
        system::FileLock host(demo / ".zarv" / "host.lock");
        ASSERT_TRUE(host.acquire(false));
        EXPECT_EQ(refusal([&] { remove_project("demo", {&claude}); }), "'demo' is open; close it first.");
        EXPECT_TRUE(log.empty());
    }
    // While the removal runs, a host starting on the folder finds the lock taken.
    bool host_could_start = true;
    // This hook runs in the middle of the removal. A second non-blocking acquire fails there,
    // showing the removal holds the lock through the trust steps.
    claude.on_untrust = [&] {
        system::FileLock host(demo / ".zarv" / "host.lock");
        host_could_start = host.acquire(false);
    };
    remove_project("demo", {&claude});
    EXPECT_FALSE(host_could_start);
    EXPECT_FALSE(fs::exists(demo));
}

TEST_F(ProjectsTest, ARemovalThatStoppedPartWayCanBeRunAgain) {
    // The superuser ignores permission bits, so the partial failure cannot be produced.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
    fs::path demo = make_project("demo");
    write_file(demo / ".zarv" / "zarv.db", "x");
    write_file(demo / "a.txt", "x");
    fs::create_directories(demo / "locked");
    write_file(demo / "locked" / "b.txt", "x");
    // Removal reaches this folder, cannot list it, and throws std::system_error part way.
    fs::permissions(demo / "locked", fs::perms::none);  // cannot be listed, so not repaired
    EXPECT_THROW(remove_project("demo", {}), std::system_error);
    // The project's own folder goes last, so what is left is still a project.
    EXPECT_TRUE(fs::exists(demo / ".zarv" / "zarv.db"));
    // Restoring the permissions lets a second run finish and return the same path.
    fs::permissions(demo / "locked", fs::perms::owner_all);
    EXPECT_EQ(remove_project("demo", {}), demo);
    EXPECT_FALSE(fs::exists(demo));
}

TEST_F(ProjectsTest, TheTreeRemovalPassesTheGuardFirst) {
    fs::path outside = root() / "outside";
    write_file(outside / "f", "x");
    // A path outside the projects folder is refused with ProjectError before anything is deleted.
    EXPECT_THROW(detail::remove_tree(outside), ProjectError);
    EXPECT_TRUE(fs::exists(outside / "f"));
    fs::create_directories(dir() / ".load-x" / "deep");
    // A hidden direct child passes the guard, as it did earlier, so remove_tree deletes it with
    // its nested folders.
    detail::remove_tree(dir() / ".load-x");
    EXPECT_FALSE(fs::exists(dir() / ".load-x"));
}

}  // namespace
}  // namespace zarv::projects
