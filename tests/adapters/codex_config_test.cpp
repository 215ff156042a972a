// Codex's trust entries: config.toml edited as text, one table at a time,
// each edit proven by parsing the result, byte for byte where it succeeds and
// not at all where it cannot be proven.

#include "adapters/codex_config.hpp"

#include "support/project_fixtures.hpp"
#include "support/messages.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace zarv::adapters::codex {
namespace {

namespace fs = std::filesystem;
using base::AdapterError;
using testing::EnvVar;
using testing::IsolatedTest;
using testing::read_file;
using testing::write_file;

using testing::message_of;

// The helper builds a [projects.<key>] header with the key quoted by toml_value, followed by the
// body. The default body is the single trusted line.
std::string table(const std::string& key, const std::string& body = "trust_level = \"trusted\"\n") {
    return "[projects." + toml_value(key) + "]\n" + body;
}

// Only the permission bits are kept, for comparison with values like 0600.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

class CodexTrustTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        project = root() / "proj";
        fs::create_directories(project);
        key = project.string();
        // config_path is read after the isolated root is set up, so by default it points under
        // that root's home.
        settings = config_path();
    }

    // Writes the settings file with an old time stamp, so that a rewrite
    // shows even within the clock's resolution.
    void given(const std::string& text) {
        write_file(settings, text);
        fs::last_write_time(settings, fs::last_write_time(settings) - std::chrono::hours(1));
    }
    void expect_untouched(const std::string& text) {
        EXPECT_EQ(read_file(settings), text);
        EXPECT_LT(fs::last_write_time(settings), fs::file_time_type::clock::now() - std::chrono::minutes(30));
    }
    // No temporary file is left beside the settings file.
    void expect_no_temporary() {
        // An error code is used so a missing folder simply yields no entries. Any file named with
        // the ".config-" prefix counts as a temporary left behind.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(settings.parent_path(), ec))
            EXPECT_EQ(entry.path().filename().string().rfind(".config-", 0), std::string::npos) << entry.path();
    }

    CodexAdapter adapter;
    fs::path project;
    std::string key;
    fs::path settings;
};

// ---- the settings path -------------------------------------------------------------------------

TEST_F(CodexTrustTest, ConfigPath) {
    // By default the path is home/.codex/config.toml. A relative override is used as given, and an
    // empty override is ignored.
    EXPECT_EQ(config_path(), root() / "home" / ".codex" / "config.toml");
    {
        EnvVar moved("ZARV_CODEX_CONFIG", "relative/c.toml");
        EXPECT_EQ(config_path(), fs::path("relative/c.toml"));
    }
    EnvVar empty("ZARV_CODEX_CONFIG", "");
    EXPECT_EQ(config_path(), root() / "home" / ".codex" / "config.toml");
}

// ---- cutting and patterns --------------------------------------------------------------------

TEST(CodexProjectKeyTest, Table) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"[projects.\"/a\"]\n", "/a"},
        {"  [ projects . '/a b' ]  # trusted once\n", "/a b"},
        {"[projects.\"/a\".sub]\n", "/a"},
        {"[projects.plain]", "plain"},
        {"[projects.\"caf\\u00e9\"]\n", "caf\xc3\xa9"},
        {"[projects]\n", std::nullopt},
        {"[[projects.\"/a\"]]\n", std::nullopt},
        {"[\"projects\".\"/a\"]\n", std::nullopt},
        {"[projects.\"/a\"] x = 1\n", std::nullopt},
        {"[other.\"/a\"]\n", std::nullopt},
        {"projects.\"/a\".trust_level = \"trusted\"\n", std::nullopt},
        // A line that is not UTF-8 names no project (toml++ is never handed one).
        {"[projects.\"/a\xff\"]\n", std::nullopt},
        {"[projects.\"/a\xc3\"]\n", std::nullopt},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(detail::project_key(line), expected) << line;
}

TEST(CodexChunksTest, CommentsAndBlankLinesGoWithTheHeaderBelow) {
    using detail::Chunk;
    // Each header starts a chunk that also takes the comment and blank lines directly above it.
    // Lines that follow a value stay with the previous chunk. A subtable's chunk carries its
    // parent's key, so both /b chunks have key "/b".
    const std::string text =
        "top = 1\n# lead\n\n[a]\nx = 1\n# about b\n[projects.\"/b\"]\ny = 2\n\n[projects.\"/b\".sub]\nz = 3";
    std::vector<Chunk> expected = {
        {std::nullopt, "top = 1\n"},
        {std::nullopt, "# lead\n\n[a]\nx = 1\n"},
        {"/b", "# about b\n[projects.\"/b\"]\ny = 2\n"},
        {"/b", "\n[projects.\"/b\".sub]\nz = 3"},
    };
    EXPECT_EQ(detail::chunks(text), expected);

    // Only comments above the first header: an empty first chunk.
    expected = {{std::nullopt, ""}, {"/b", "# c\n\n[projects.\"/b\"]\n"}};
    EXPECT_EQ(detail::chunks("# c\n\n[projects.\"/b\"]\n"), expected);
    // A header on the first line is its own first chunk.
    expected = {{"/b", "[projects.\"/b\"]\n"}, {std::nullopt, "[c]\n"}};
    EXPECT_EQ(detail::chunks("[projects.\"/b\"]\n[c]\n"), expected);
    expected = {{std::nullopt, ""}};
    EXPECT_EQ(detail::chunks(""), expected);
}

TEST(CodexTrustLineTest, SpanTakesTheBlankLinesAboveAndTheWholeLine) {
    using Span = std::optional<std::pair<std::size_t, std::size_t>>;
    // A span runs from the first blank line above the trust line to the end of that line, not
    // counting its newline. In the second case, "[h]\n" is 4 bytes, so the span starts at 4; the
    // blank lines take 4 more and the 19-character trust line ends at 27. The key must stand as a
    // whole word, outside a comment and followed by "=".
    const std::vector<std::pair<std::string, Span>> cases = {
        {"trust_level = \"x\"\n", Span({0, 17})},
        {"[h]\n\n \t\n  trust_level=1 # c\nz = 2\n", Span({4, 27})},
        {"[h]\na = 1\ntrust_level\t= 1", Span({10, 25})},
        {"[h]\nxtrust_level = 1\n", std::nullopt},
        {"[h]\ntrust_levelx = 1\n", std::nullopt},
        {"[h]\n# trust_level = 1\n", std::nullopt},
        {"[h]\ntrust_level\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(detail::find_trust_line(text), expected) << text;
}

// ---- trust -----------------------------------------------------------------------------------

TEST_F(CodexTrustTest, NewFileAndFolder) {
    // The settings folder does not exist yet, so trust creates both the folder and the file. The
    // new file gets mode 0600.
    ASSERT_FALSE(fs::exists(settings.parent_path()));
    EXPECT_TRUE(adapter.trust(project));
    EXPECT_EQ(read_file(settings), "[projects." + toml_value(key) + "]\ntrust_level = \"trusted\"\n");
    EXPECT_EQ(mode_of(settings), 0600u);
    expect_no_temporary();
    // The file is backdated so that the second trust call, which returns false, can be shown to
    // leave it unwritten.
    fs::last_write_time(settings, fs::last_write_time(settings) - std::chrono::hours(1));
    EXPECT_FALSE(adapter.trust(project));
    expect_untouched(table(key));
}

TEST_F(CodexTrustTest, TheGapBeforeANewTable) {
    // A file with content gets one blank line before the new table. A missing final newline is
    // added first, and existing blank lines are kept, so "m\n\n" grows to three newlines.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"model = \"m\"\n", "model = \"m\"\n\n"},
        {"model = \"m\"", "model = \"m\"\n\n"},
        {"model = \"m\"\n\n", "model = \"m\"\n\n\n"},
    };
    for (const auto& [before, prefix] : cases) {
        given(before);
        EXPECT_TRUE(adapter.trust(project));
        EXPECT_EQ(read_file(settings), prefix + table(key)) << before;
    }
}

TEST_F(CodexTrustTest, AlreadyTrustedInAnyFormIsNotWritten) {
    const std::string q = toml_value(key);
    // Trust already given as a dotted key, an inline table or a key under [projects] counts just
    // like a table of its own. Nothing is written in any of these forms.
    for (const std::string& text : {
             "a = 1\n\n" + table(key, "model = \"m\"\ntrust_level = \"trusted\"\n"),
             "projects." + q + ".trust_level = \"trusted\"\n",
             "projects = { " + q + " = { trust_level = \"trusted\" } }\n",
             "[projects]\n" + q + " = { trust_level = \"trusted\" }\n",
         }) {
        given(text);
        EXPECT_FALSE(adapter.trust(project)) << text;
        expect_untouched(text);
    }
}

TEST_F(CodexTrustTest, AnUntrustedLineIsReplacedWithTheBlankLinesAboveIt) {
    // The untrusted line is replaced together with the blank lines above it and its trailing
    // comment. The surrounding lines and the [tui] table stay byte for byte.
    given("model = \"m\"\n\n" + table(key, "sandbox = \"x\"\n\n   trust_level = \"untrusted\"   # asked once\nother = 1\n") +
          "\n[tui]\na = 1\n");
    EXPECT_TRUE(adapter.trust(project));
    EXPECT_EQ(read_file(settings), "model = \"m\"\n\n" +
                                       table(key, "sandbox = \"x\"\ntrust_level = \"trusted\"\nother = 1\n") +
                                       "\n[tui]\na = 1\n");
}

TEST_F(CodexTrustTest, AnEntryWithoutTrustLevelGetsItBelowItsHeader) {
    // A missing trust_level is inserted right under the header, above the table's other keys.
    given("# mine\n" + table(key, "sandbox = \"x\"\n") + "\n[tui]\na = 1\n");
    EXPECT_TRUE(adapter.trust(project));
    EXPECT_EQ(read_file(settings),
              "# mine\n" + table(key, "trust_level = \"trusted\"\nsandbox = \"x\"\n") + "\n[tui]\na = 1\n");

    // A header that ends the file without a line end.
    given("a = 1\n\n[projects." + toml_value(key) + "]");
    EXPECT_TRUE(adapter.trust(project));
    EXPECT_EQ(read_file(settings), "a = 1\n\n" + table(key));
}

TEST_F(CodexTrustTest, FormsThatCannotBeProvenAreRefused) {
    const std::string q = toml_value(key);
    const std::string refused =
        settings.string() +
        ": zarv could not change only its trust entry there, so the file is left as it is; edit that entry by hand.";
    // Each of these keeps the entry where a one-table edit cannot reach it: a dotted key, an
    // inline table, a subtable of the entry, or a trust line inside a multi-line string. Every
    // case is refused, the file stays byte for byte, and no temporary is left behind.
    for (const std::string& text : {
             "[projects]\n" + q + ".trust_level = \"untrusted\"\n",
             "projects = { " + q + " = { trust_level = \"untrusted\" } }\n",
             "projects." + q + ".model = \"m\"\n",
             table(key, "trust_level = \"untrusted\"\n") + "\n[projects." + q + ".extra]\nx = 1\n",
             table(key, "model = \"\"\"\ntrust_level = 1\n\"\"\"\n"),
         }) {
        given(text);
        EXPECT_EQ(message_of<AdapterError>([&] { adapter.trust(project); }), refused) << text;
        expect_untouched(text);
        expect_no_temporary();
    }
}

TEST_F(CodexTrustTest, EntriesZarvCannotEdit) {
    const std::string cannot = settings.string() + ": the entry of " + key + " is not one zarv can edit.";
    // An entry that is not a table, such as projects holding a string or the key holding a number,
    // gets its own message rather than the refusal.
    for (const std::string& text : {std::string("projects = \"x\"\n"), "[projects]\n" + toml_value(key) + " = 1\n"}) {
        given(text);
        EXPECT_EQ(message_of<AdapterError>([&] { adapter.trust(project); }), cannot) << text;
        expect_untouched(text);
    }
}

TEST_F(CodexTrustTest, ReadAndParseFailures) {
    given("a = = 1\n");
    std::string message = message_of<AdapterError>([&] { adapter.trust(project); });
    EXPECT_EQ(message.rfind(settings.string() + " is not valid TOML: ", 0), 0u) << message;
    expect_untouched("a = = 1\n");

    // A byte that is not UTF-8 inside a string is also reported as invalid TOML.
    given("a = \"\xff\"\n");
    message = message_of<AdapterError>([&] { adapter.trust(project); });
    EXPECT_EQ(message.rfind(settings.string() + " is not valid TOML: ", 0), 0u) << message;

    // A character outside ASCII where TOML allows a blank is an error like any
    // other (toml++ 3.3.0 reached an "unreachable" point on these); inside a
    // multi-line string after a line-ending backslash it is text.
    for (const std::string c : {"\u00e9", "\u00a7", "\u3001", "\ufe50"}) {
        SCOPED_TRACE(c);
        for (const std::string& text : {"model = \"o3\" " + c + "\n", c + " = 1\n", "[projects]\n" + c + "\n"}) {
            given(text);
            message = message_of<AdapterError>([&] { adapter.trust(project); });
            EXPECT_EQ(message.rfind(settings.string() + " is not valid TOML: ", 0), 0u) << message;
            expect_untouched(text);
        }
        // After a line-ending backslash in a multi-line string, the non-ASCII character is string
        // content, so the file parses and the trust is written.
        given("s = \"\"\"\\\n" + c + "\"\"\"\n");
        EXPECT_TRUE(adapter.trust(project));
    }
    // Input that broke toml++ 3.3.0's assertions (ending the process) is an
    // error too: a table header that starts with a character no key starts
    // with, a date-time whose time does not start with a digit.
    for (const std::string text : {"[:rojects.'/q']\r\ntrust_level=\"trusted\"\r\n", "[[[1]]]\n", "[=\n", "[[=",
                                   "[ ,a]\n", "x = [0, 1979-05-27T\x1a" "07:32:00Z]\n", "d = 1979-05-27 x\n"}) {
        given(text);
        message = message_of<AdapterError>([&] { adapter.trust(project); });
        EXPECT_EQ(message.rfind(settings.string() + " is not valid TOML: ", 0), 0u) << message;
        expect_untouched(text);
    }

    fs::remove(settings);
    // A folder standing at the settings path fails the read, and the message carries the system's
    // error text.
    fs::create_directories(settings);
    EXPECT_EQ(message_of<AdapterError>([&] { adapter.trust(project); }),
              "Could not read " + settings.string() + ": Is a directory");
}

TEST_F(CodexTrustTest, LineEndsBecomeLfAndTheModeStays) {
    // CRLF and a lone CR both become LF in the rewrite. The file's 0644 mode is kept rather than
    // reset to the 0600 a new file gets.
    given("a = 1\r\n[projects." + toml_value(key) + "]\r\nsandbox = 1\r\n\r\n[b]\rc = 2\r\n");
    fs::permissions(settings, static_cast<fs::perms>(0644));
    EXPECT_TRUE(adapter.trust(project));
    EXPECT_EQ(read_file(settings), "a = 1\n" + table(key, "trust_level = \"trusted\"\nsandbox = 1\n") + "\n[b]\nc = 2\n");
    EXPECT_EQ(mode_of(settings), 0644u);
}

// The user's own settings file behind a link keeps its link.
TEST_F(CodexTrustTest, ALinkedSettingsFileIsEditedWhereItLives) {
    fs::path real = root() / "dotfiles" / "codex.toml";
    write_file(real, "model = \"m\"\n");
    fs::permissions(real, static_cast<fs::perms>(0640));
    fs::create_directories(settings.parent_path());
    fs::create_symlink("../../dotfiles/codex.toml", settings);
    // The write lands in the link's target; the link itself stays a link and the target keeps its
    // 0640 mode.
    EXPECT_TRUE(adapter.trust(project));
    EXPECT_TRUE(fs::is_symlink(settings));
    EXPECT_EQ(read_file(real), "model = \"m\"\n\n" + table(key));
    EXPECT_EQ(mode_of(real), 0640u);

    // Untrusting removes the table and the blank line that trust added, restoring the target's
    // text exactly.
    adapter.untrust_under(project);
    EXPECT_TRUE(fs::is_symlink(settings));
    EXPECT_EQ(read_file(real), "model = \"m\"\n");

    // A link whose file does not exist yet: the file is made there.
    fs::remove(real);
    EXPECT_TRUE(adapter.trust(project));
    EXPECT_TRUE(fs::is_symlink(settings));
    EXPECT_EQ(read_file(real), table(key));
}

// The key is the resolved project folder, not the link or the worktree passed in. Calling
// before_spawn again leaves the same single table.
TEST_F(CodexTrustTest, TheKeyIsTheResolvedRootAndBeforeSpawnTrustsOnlyIt) {
    fs::path link = root() / "link";
    fs::create_directory_symlink(project, link);
    fs::path worktree = link / ".zarv" / "worktrees" / "TASK-001";
    fs::create_directories(worktree);
    adapter.before_spawn(link, worktree);
    EXPECT_EQ(read_file(settings), table(key));
    adapter.before_spawn(link, worktree);
    EXPECT_EQ(read_file(settings), table(key));
}

TEST_F(CodexTrustTest, UnusualFolderNamesRoundTrip) {
    fs::path odd = root() / "caf\xc3\xa9 \"quoted\" \\ back\x7f";
    fs::create_directories(odd);
    EXPECT_TRUE(adapter.trust(odd));
    std::string text = read_file(settings);
    EXPECT_EQ(text, table(odd.string()));
    EXPECT_NE(text.find("\\u007f"), std::string::npos);
    EXPECT_EQ(toml::parse(text)["projects"][odd.string()]["trust_level"].value<std::string>(), "trusted");
    adapter.untrust_under(odd);
    EXPECT_EQ(read_file(settings), "");
}

// ---- untrust_under ----------------------------------------------------------------------------

TEST_F(CodexTrustTest, UntrustUnderRemovesEveryFormOfTheRootAndWhatLiesBelow) {
    fs::path link = root() / "link";
    fs::create_directory_symlink(project, link);
    const std::string kept_sibling = table(key + "-other");
    // Entries for the link path, the worktree below it, the resolved key and its subtable are all
    // removed, each with the comment and blank lines above its header. The "-other" sibling only
    // shares a prefix, so it stays.
    given("model = \"m\"\n\n" + table(link.string()) + "\n" + kept_sibling + "\n# the worktree\n" +
          table((link / ".zarv" / "worktrees" / "TASK-001").string()) + "\n" +
          table(key, "trust_level = \"trusted\"\n\n[projects." + toml_value(key) + ".extra]\nx = 1\n") +
          "\n# tui\n[tui]\nx = 1\n");
    adapter.untrust_under(link);
    EXPECT_EQ(read_file(settings), "model = \"m\"\n\n" + kept_sibling + "\n# tui\n[tui]\nx = 1\n");
    expect_no_temporary();
}

TEST_F(CodexTrustTest, UntrustUnderWritesNothingWithoutAMatch) {
    // Without a settings file, untrusting creates none. With no matching entry, an existing file
    // is not rewritten.
    adapter.untrust_under(project);
    EXPECT_FALSE(fs::exists(settings));
    for (const std::string& text : {std::string("a = 1\n"), table(key + "x"), std::string(""),
                                    std::string("projects = \"x\"\n")}) {
        given(text);
        adapter.untrust_under(project);
        expect_untouched(text);
    }
}

TEST_F(CodexTrustTest, UntrustUnderOnInvalidToml) {
    // A file that fails to parse is only an error when it holds a table for the project. Otherwise
    // untrust_under returns quietly and leaves the file as it was.
    const std::string quiet = "broken = = 1\n\n" + table("/elsewhere");
    given(quiet);
    EXPECT_NO_THROW(adapter.untrust_under(project));
    expect_untouched(quiet);

    const std::string loud = "broken = = 1\n\n" + table(key);
    given(loud);
    std::string message = message_of<AdapterError>([&] { adapter.untrust_under(project); });
    EXPECT_EQ(message.rfind(settings.string() + " is not valid TOML: ", 0), 0u) << message;
    expect_untouched(loud);
}

TEST_F(CodexTrustTest, UntrustUnderRefusesAnEntryAlsoWrittenInAnotherForm) {
    // The dotted key below the project cannot be removed as a table. The whole edit is therefore
    // refused, and the table for the key stays in place too.
    const std::string text = "projects." + toml_value(key + "/sub") + ".trust_level = \"trusted\"\n\n" + table(key);
    given(text);
    EXPECT_THROW(adapter.untrust_under(project), AdapterError);
    expect_untouched(text);
}

TEST_F(CodexTrustTest, RemovingTheOnlyTableLeavesAnEmptyFile) {
    given(table(key));
    adapter.untrust_under(project);
    // Removing the only table leaves an empty file, not a deleted one.
    EXPECT_EQ(read_file(settings), "");
    // An empty projects table counts as none.
    given("[projects]\n" + table(key));
    adapter.untrust_under(project);
    EXPECT_EQ(read_file(settings), "[projects]\n");
}

// ---- the write itself ----------------------------------------------------------------------------

TEST_F(CodexTrustTest, AWriteIsDroppedWhenTheFileChangedMeanwhile) {
    // The last argument of write holds the content the edit was based on, where an inner nullopt
    // means the file was expected to be missing. The write goes ahead only if the file still holds
    // exactly that content; otherwise it returns false and touches nothing.
    given("a = 1\n");
    toml::table expected = toml::parse("a = 2\n");
    // The edit was made from content the file no longer holds.
    EXPECT_FALSE(detail::write("a = 2\n", expected, std::make_optional(std::optional<std::string>("a = 0\n"))));
    expect_untouched("a = 1\n");
    expect_no_temporary();
    // Nor when the file that was missing has appeared.
    EXPECT_FALSE(detail::write("a = 2\n", expected, std::make_optional(std::optional<std::string>())));
    expect_untouched("a = 1\n");
    EXPECT_TRUE(detail::write("a = 2\n", expected, std::make_optional(std::optional<std::string>("a = 1\n"))));
    EXPECT_EQ(read_file(settings), "a = 2\n");
}

TEST_F(CodexTrustTest, AFailedWriteIsTheSystemsError) {
    // The failure to create a file in /proc must surface as std::system_error, not as an
    // AdapterError. Any other exception type escapes and fails the test.
    if (!fs::is_directory("/proc/self")) GTEST_SKIP() << "no /proc";
    // Nothing can be created in /proc, not even by root.
    EnvVar moved("ZARV_CODEX_CONFIG", "/proc/zarv-codex-config.toml");
    try {
        adapter.trust(project);
        ADD_FAILURE() << "no exception";
    } catch (const AdapterError& e) {
        ADD_FAILURE() << "an AdapterError: " << e.what();
    } catch (const std::system_error&) {
    }
}

}  // namespace
}  // namespace zarv::adapters::codex
