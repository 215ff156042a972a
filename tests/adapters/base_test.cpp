// The adapter interface: the command and its override, the version query,
// the program search, the default operations, and the shared path and file
// rules.

#include "adapters/base.hpp"

#include "support/project_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <type_traits>

namespace zarv::adapters::base {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::IsolatedTest;
using testing::write_file;
using Words = std::vector<std::string>;

// Everything a program must provide except spawn: it cannot be made.
class WithoutSpawn : public Adapter {
public:
    std::string_view name() const override { return "mini"; }
    std::string_view label() const override { return "Mini"; }
    std::string_view default_command() const override { return "mini-agent"; }
    // command() reads this variable, and default_command() is what it falls back to when the
    // variable is unset or blank, as AdapterCommandTest shows below.
    std::string_view command_env() const override { return "ZARV_MINI_COMMAND"; }
    std::vector<std::string> efforts() const override { return {}; }
    std::pair<std::string, std::string> selftest_pin() const override { return {"m", "e"}; }
    std::pair<std::string, std::string> zuz_preset() const override { return {"m", "e"}; }
    std::vector<std::string> known_service_errors() const override { return {}; }
    std::string_view apm_permission() const override { return "sandbox"; }
    Status status() const override { return {}; }
    std::vector<std::string> connect() const override { return {}; }
    bool trust(const fs::path&) const override { return false; }
    void untrust_under(const fs::path&) const override {}
    void before_spawn(const fs::path&, const fs::path&) const override {}
    void untrust_worktree(const fs::path&) const override {}
    ModelEffort preset(std::string_view) const override { return {}; }
    std::vector<std::string> models(double) const override { return {}; }
};

// An adapter that provides only what every program must, so the interface's
// own default operations are what runs.
class MinimalAdapter : public WithoutSpawn {
public:
    // Overriding spawn is the only difference from WithoutSpawn, and the static_asserts below show
    // it is what makes the class concrete; the empty command it returns is never run here.
    SpawnCommand spawn(std::string_view, const SpawnArgs&) const override { return {}; }
};

// Adapter and WithoutSpawn stay abstract while MinimalAdapter does not, so spawn is still pure
// where WithoutSpawn leaves off.
static_assert(std::is_abstract_v<Adapter>);
static_assert(std::is_abstract_v<WithoutSpawn>);
static_assert(!std::is_abstract_v<MinimalAdapter>);
// A handler for AdapterError also takes SetupError, and one for std::runtime_error takes both.
static_assert(std::is_base_of_v<AdapterError, SetupError>);
static_assert(std::is_base_of_v<std::runtime_error, AdapterError>);

TEST(AdapterRolesTest, RoleNames) {
    EXPECT_EQ(ZUZ_ROLE, "zuz");
    EXPECT_EQ(WORKER_ROLE, "worker");
    EXPECT_EQ(APM_ROLE, "apm");
    // SUPERIOR_ROLES holds exactly two roles in a fixed order, zuz then apm; the worker role is
    // not among them.
    EXPECT_EQ(SUPERIOR_ROLES.size(), 2u);
    EXPECT_EQ(SUPERIOR_ROLES[0], ZUZ_ROLE);
    EXPECT_EQ(SUPERIOR_ROLES[1], APM_ROLE);
}

// ---- the command ---------------------------------------------------------------------------

TEST(ShellSplitTest, Table) {
    // Single quotes keep every byte literal, double quotes honour a backslash only before a quote
    // or another backslash (so a backslash-n stays two characters), quoted and bare pieces next to
    // each other join into one word, an empty pair of quotes gives an empty word, and #, $ and *
    // are plain text with no comment, expansion or globbing.
    const std::vector<std::pair<std::string, Words>> cases = {
        {"prog", {"prog"}},
        {"/opt/bin/prog --flag", {"/opt/bin/prog", "--flag"}},
        {"\"/a b/prog\" -x", {"/a b/prog", "-x"}},
        {"'/a b/prog'", {"/a b/prog"}},
        {"a\\ b c", {"a b", "c"}},
        {"  a \t b\n", {"a", "b"}},
        {"''", {""}},
        {"a '' b", {"a", "", "b"}},
        {"a\"b c\"d", {"ab cd"}},
        {"'it'\"'\"'s'", {"it's"}},
        {"\"q \\\" and \\\\ and \\n\"", {"q \" and \\ and \\n"}},
        {"'single \\ stays'", {"single \\ stays"}},
        {"# not a comment $HOME *", {"#", "not", "a", "comment", "$HOME", "*"}},
        {"a\\\"b", {"a\"b"}},
    };
    // Streaming the input after the check labels each failure with the case that produced it.
    for (const auto& [text, words] : cases) EXPECT_EQ(detail::shell_split(text), words) << text;
}

TEST(ShellSplitTest, Errors) {
    // A backslash with nothing after it is reported as a missing escaped character even inside an
    // open double quote, so that check comes before the closing-quote check; an escaped quote does
    // not close the string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"'open", "No closing quotation"},
        {"\"open", "No closing quotation"},
        {"\"ends \\\"", "No closing quotation"},
        {"trailing\\", "No escaped character"},
        {"\"trailing\\", "No escaped character"},
    };
    for (const auto& [text, message] : cases) {
        try {
            detail::shell_split(text);
            // Reached only when shell_split returned normally, since every case here must throw.
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message) << text;
        }
    }
}

class AdapterCommandTest : public IsolatedTest {
protected:
    MinimalAdapter adapter;

    // A shell script program at root()/name.
    fs::path program(const std::string& name, const std::string& body) {
        fs::path p = root() / name;
        write_file(p, "#!/bin/sh\n" + body);
        // Mode 0755 makes the script executable, which available() and version() need in order to
        // find and run it.
        fs::permissions(p, static_cast<fs::perms>(0755));
        return p;
    }
};

// Each EnvVar scope sets the override; any all-whitespace value, the non-ASCII bytes included,
// must give the default command rather than an empty one.
TEST_F(AdapterCommandTest, CommandReadsTheOverrideAtEveryCall) {
    {
        EnvVar env("ZARV_MINI_COMMAND", std::nullopt);
        EXPECT_EQ(adapter.command(), Words{"mini-agent"});
    }
    for (const char* blank : {"", "   ", "\t\n", "\xC2\xA0\xE3\x80\x80"}) {
        EnvVar env("ZARV_MINI_COMMAND", blank);
        EXPECT_EQ(adapter.command(), Words{"mini-agent"});
    }
    EnvVar env("ZARV_MINI_COMMAND", " /opt/mini --flag ");
    EXPECT_EQ(adapter.command(), (Words{"/opt/mini", "--flag"}));
    ::setenv("ZARV_MINI_COMMAND", "\"/a path/mini\"", 1);
    EXPECT_EQ(adapter.command(), Words{"/a path/mini"});
    ::setenv("ZARV_MINI_COMMAND", "'unclosed", 1);
    // A malformed override surfaces as shell_split's std::invalid_argument from command(),
    // available() and version() alike; none of them turns it into a false or empty answer.
    EXPECT_THROW(adapter.command(), std::invalid_argument);
    EXPECT_THROW(adapter.available(), std::invalid_argument);
    EXPECT_THROW(adapter.version(), std::invalid_argument);
}

TEST_F(AdapterCommandTest, AvailableLooksAtTheFirstWordAndRunsNothing) {
    fs::path marker = root() / "ran";
    // The script creates the marker when run, so the marker still being absent after available()
    // shows the program was found without being started.
    fs::path prog = program("mini", "touch " + testing::shq(marker.string()) + "\n");
    EnvVar env("ZARV_MINI_COMMAND", testing::shq(prog.string()) + " --anything");
    EXPECT_TRUE(adapter.available());
    EXPECT_FALSE(fs::exists(marker));
    ::setenv("ZARV_MINI_COMMAND", (root() / "missing").c_str(), 1);
    EXPECT_FALSE(adapter.available());
    ::setenv("ZARV_MINI_COMMAND", ("no-such-agent-program " + prog.string()).c_str(), 1);
    EXPECT_FALSE(adapter.available());
    EXPECT_EQ(adapter.missing_reason(), "Mini was not found.");
}

// version() keeps the first non-blank line of standard output, trimmed; echo "$1" shows the
// argument passed is --version.
TEST_F(AdapterCommandTest, VersionTable) {
    struct Case {
        std::string body;
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {"printf '\\n\\n   1.2.3 (Mini)  \\nsecond line\\n'\n", "1.2.3 (Mini)"},
        {"echo \"$1\"\n", "--version"},
        {"exit 0\n", "unknown"},
        {"printf '  \\n\\t\\n'\n", "unknown"},
        {"echo 1.2.3; exit 1\n", "unknown"},
        {"echo 1.2.3 >&2\n", "unknown"},
        {"printf '\\377 9.9\\n'\n", "\xEF\xBF\xBD 9.9"},
    };
    for (const Case& c : cases) {
        fs::path prog = program("mini", c.body);
        EnvVar env("ZARV_MINI_COMMAND", prog.string());
        EXPECT_EQ(adapter.version(), c.version) << c.body;
    }
    // A program that cannot be started at all, missing or not executable, gives nullopt rather
    // than "unknown", which keeps cannot-run apart from ran-but-said-nothing.
    EnvVar env("ZARV_MINI_COMMAND", (root() / "no-such-program").string());
    EXPECT_EQ(adapter.version(), std::nullopt);
    fs::path not_executable = root() / "plain-file";
    write_file(not_executable, "echo 1\n");
    ::setenv("ZARV_MINI_COMMAND", not_executable.c_str(), 1);
    EXPECT_EQ(adapter.version(), std::nullopt);
}

TEST_F(AdapterCommandTest, AProgramThatDoesNotAnswerInTimeHasNoVersion) {
    fs::path prog = program("slow", "sleep 30\n");
    auto started = std::chrono::steady_clock::now();
    // The second argument to version_of is a timeout in seconds; the 20-second bound shows it
    // returns well before the 30-second sleep would end.
    EXPECT_EQ(detail::version_of({prog.string(), "--version"}, 0.3), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// These are the interface's defaults, seen through an adapter that overrides none of them: nothing
// to clean or forget, no conversation, no login arguments.
TEST_F(AdapterCommandTest, DefaultOperations) {
    EXPECT_TRUE(adapter.clean_global().empty());
    EXPECT_TRUE(adapter.clean_project(root()).empty());
    EXPECT_EQ(adapter.forget_under(root(), 0.0), 0);
    EXPECT_EQ(adapter.conversation_of(root(), 0.0), std::nullopt);
    EXPECT_FALSE(adapter.names_conversation());
    EXPECT_FALSE(adapter.fixed_models());
    EXPECT_EQ(adapter.login_args(), std::nullopt);
    // The explicit length keeps the embedded NUL, which a constructor taking a plain C string
    // would stop at; typed_line must return every byte unchanged.
    const std::string bytes("line \xff\x00 end\r", 11);
    EXPECT_EQ(adapter.typed_line(bytes), bytes);
}

// ---- path rules -----------------------------------------------------------------------------

TEST(LiesUnderTest, Table) {
    struct Case {
        std::string path;
        std::string base;
        bool under;
    };
    // The rules are lexical: repeated slashes, "." and a trailing slash are ignored, a match must
    // end on a component boundary (proj-2, projx), ".." is not collapsed, a relative path never
    // lies under an absolute base, and "/" holds every absolute path.
    const std::vector<Case> cases = {
        {"/p/proj", "/p/proj", true},
        {"/p/proj/a/b", "/p/proj", true},
        {"/p/proj/", "/p/proj", true},
        {"/p//proj/./a", "/p/proj/", true},
        {"/p/proj-2", "/p/proj", false},
        {"/p/projx/a", "/p/proj", false},
        {"/p", "/p/proj", false},
        {"/p/proj/../other", "/p/proj", true},
        {"/p/other", "/p/proj/..", false},
        {"p/proj/a", "p/proj", true},
        {"p/proj/a", "/p/proj", false},
        {"/anything", "/", true},
    };
    for (const Case& c : cases) EXPECT_EQ(lies_under(c.path, c.base), c.under) << c.path << " under " << c.base;
}

class IsUnderTest : public IsolatedTest {};

// The root is resolved through links before comparing while the path is compared as given, so only
// a link on the root side matches; a root that does not exist yet is compared as written.
TEST_F(IsUnderTest, LinkedRootsMatchResolvedPathsButNotTheOtherWayRound) {
    fs::path real = root() / "real";
    fs::create_directories(real / "sub");
    fs::create_symlink(real, root() / "link");
    // A missing path and an empty path both count as not under, rather than as under every root.
    EXPECT_FALSE(is_under(std::nullopt, real));
    EXPECT_FALSE(is_under(fs::path(), real));
    EXPECT_TRUE(is_under(real, real));
    EXPECT_TRUE(is_under(real / "sub", real));
    EXPECT_FALSE(is_under(root() / "real-sibling", real));
    // The root given through a link, the path recorded resolved.
    EXPECT_TRUE(is_under(real / "sub", root() / "link"));
    EXPECT_TRUE(is_under(root() / "link" / "sub", root() / "link"));
    // The path recorded through a link, the root given resolved.
    EXPECT_FALSE(is_under(root() / "link" / "sub", real));
    // A root that does not exist yet still matches its own paths.
    EXPECT_TRUE(is_under(root() / "later" / "x", root() / "later"));
}

TEST(NamedTest, OnlyAMissingConversationFails) {
    // Any string, the empty one included, passes through unchanged; only nullopt raises
    // AdapterError.
    EXPECT_EQ(named(std::string("abc")), "abc");
    EXPECT_EQ(named(std::string()), "");
    try {
        named(std::nullopt);
        ADD_FAILURE();
    } catch (const AdapterError& e) {
        EXPECT_STREQ(e.what(), "A resume names its conversation; none was given.");
    }
}

class FileTimesTest : public IsolatedTest {
protected:
    // A file modified at `seconds` after the epoch (and a fraction).
    fs::path file(const std::string& name, double seconds) {
        fs::path p = root() / name;
        write_file(p, name);
        // The double is converted to the system clock's tick, so a fraction such as 2000.25
        // survives into the file's time.
        auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds));
        fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(since_epoch)));
        return p;
    }
};

TEST_F(FileTimesTest, NewestFirstIsStableAndPutsVanishedFilesLast) {
    fs::path a = file("a", 1000);
    fs::path b = file("b", 3000);
    fs::path c = file("c", 2000);
    fs::path d = file("d", 3000);
    fs::path gone = file("gone", 5000);
    fs::remove(gone);
    // Tied times keep their input order (b before d here, d before b in the next call), and a file
    // that no longer exists sorts after all others instead of raising.
    EXPECT_EQ(newest_first({a, gone, b, c, d}), (std::vector<fs::path>{b, d, c, a, gone}));
    EXPECT_EQ(newest_first({d, b}), (std::vector<fs::path>{d, b}));
}

TEST_F(FileTimesTest, ChangedSinceKeepsFilesAtOrAfterTheTime) {
    fs::path at = file("at", 2000.5);
    fs::path before = file("before", 2000.25);
    fs::path after = file("after", 2001);
    fs::path gone = root() / "gone";
    // The bound is inclusive and compared with its fraction (2000.25 is dropped, 2000.5 kept),
    // input order is kept among survivors, and a missing file is dropped without error.
    EXPECT_EQ(changed_since({after, before, gone, at}, 2000.5), (std::vector<fs::path>{after, at}));
    // Links are followed to the file's own time.
    fs::create_symlink(before, root() / "to-before");
    // The link itself was just made, so it is newer than 2000.5; it is still dropped because its
    // target's time of 2000.25 is the one compared.
    EXPECT_TRUE(changed_since({root() / "to-before"}, 2000.5).empty());
}

}  // namespace
}  // namespace zarv::adapters::base
