/*
 * Tests three helpers that start a Windows session's program. command_line joins an argument list
 * into one command line, quoted so the C runtime splits it back into the same words.
 * environment_block packs name/value pairs into NUL-ended entries. find_program resolves a name
 * against the PATH-like entry of a given environment and a working folder. The FindProgram fixture
 * makes folders and files under the isolated test root and checks which full path is returned, if
 * any.
 */
#include "terminal/conpty/start_helpers.hpp"

#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace zarv::conpty_session {
namespace {

namespace fs = std::filesystem;

TEST(CommandLine, QuotesTheWayTheCRuntimeSplits) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    const Case cases[] = {
        {{}, ""},
        {{""}, "\"\""},
        {{"a", "", "b"}, "a \"\" b"},
        {{"a b"}, "\"a b\""},
        {{"a\tb"}, "\"a\tb\""},
        {{"a\nb"}, "a\nb"},
        {{"a b\\"}, "\"a b\\\\\""},
        {{"dir\\"}, "dir\\"},
        {{"a\\\"b"}, "a\\\\\\\"b"},
        {{"\""}, "\\\""},
        {{"a\\\\b"}, "a\\\\b"},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"x\\\\ y\\\\"}, "\"x\\\\ y\\\\\\\\\""},
        {{"claude", "--resume", "x y"}, "claude --resume \"x y\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_line(c.argv), c.line) << ::testing::PrintToString(c.argv);
    }
}

// Each pair becomes name=value plus one NUL, and no further NUL closes the block, so two
// three-byte entries give 8 bytes. Names differing only in case both stay, and an '=' inside a
// value passes as it is.
TEST(EnvironmentBlock, KeepsTheMappingsOrderWithoutAClosingNul) {
    using namespace std::string_literals;
    EXPECT_EQ(environment_block({{"A", "1"}, {"B", "2"}}), "A=1\0B=2\0"s);
    EXPECT_EQ(environment_block({{"A", "1"}, {"B", "2"}}).size(), 8u);
    EXPECT_EQ(environment_block({{"B", "2"}, {"A", "1"}}), "B=2\0A=1\0"s);
    EXPECT_EQ(environment_block({}), "");
    EXPECT_EQ(environment_block({{"Path", "x=y"}, {"PATH", ""}}), "Path=x=y\0PATH=\0"s);
}

class FindProgram : public zarv::testing::IsolatedTest {
protected:
    std::string dir(const std::string& name) {
        fs::create_directories(root() / name);
        return (root() / name).string();
    }
    void touch(const std::string& folder, const std::string& name) { std::ofstream(fs::path(folder) / name) << "x"; }
    static std::string join(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }
    // The PATH list separator that matches the platform's path separator, so the same test runs on
    // either platform.
    static constexpr char SEP = fs::path::preferred_separator == '\\' ? ';' : ':';
};

TEST_F(FindProgram, TriesExeFirstAndFoldersInOrder) {
    const std::string cwd = dir("cwd"), a = dir("a"), b = dir("b");
    const std::string path = a + SEP + SEP + b;  // an empty entry is skipped
    // Folder a holds both tool.exe and tool, and the result is tool.exe, so the ".exe" form is
    // tried before the bare name within one folder.
    touch(a, "tool.exe");
    touch(a, "tool");
    EXPECT_EQ(find_program("tool", {{"PATH", path}}, cwd), join(a, "tool.exe"));
    // A bare name is never taken from cwd (the worktree), not even first.
    touch(b, "other");
    touch(cwd, "other.exe");
    EXPECT_EQ(find_program("other", {{"PATH", path}}, cwd), join(b, "other"));
    // A file that exists only in cwd is never found, whether the name is given bare or with its
    // extension, and with or without a PATH.
    touch(cwd, "planted.exe");
    EXPECT_EQ(find_program("planted", {{"PATH", path}}, cwd), std::nullopt);
    EXPECT_EQ(find_program("planted.exe", {}, cwd), std::nullopt);
    touch(b, "late");
    EXPECT_EQ(find_program("late", {{"PATH", path}}, cwd), join(b, "late"));
    // The search path's name in any case; the first such entry wins.
    EXPECT_EQ(find_program("late", {{"Path", b}, {"PATH", a}}, cwd), join(b, "late"));
    // The first entry named path in any case is the one used, so the later "path" entry pointing
    // at b is ignored. "late" is absent from a, so nothing is found. A longer name such as PATHS
    // does not match.
    EXPECT_EQ(find_program("late", {{"PATH", a}, {"path", b}}, cwd), std::nullopt);
    EXPECT_EQ(find_program("late", {{"PATHS", b}}, cwd), std::nullopt);
}

TEST_F(FindProgram, AnExtensionOtherThanExeIsTriedAlone) {
    const std::string cwd = dir("cwd"), a = dir("a");
    const Environment env{{"PATH", a}};
    touch(a, "run.cmd.exe");
    // A name with an extension other than ".exe" is looked up only as written, so run.cmd.exe is
    // not accepted for run.cmd.
    EXPECT_EQ(find_program("run.cmd", env, cwd), std::nullopt);
    touch(a, "run.cmd");
    EXPECT_EQ(find_program("run.cmd", env, cwd), join(a, "run.cmd"));
    // Leading dots make no extension; a final dot is one.
    touch(a, ".hidden.exe");
    EXPECT_EQ(find_program(".hidden", env, cwd), join(a, ".hidden.exe"));
    touch(a, "dot..exe");
    // The final dot of "dot." counts as an extension, so "dot..exe" is never tried and the lookup
    // fails.
    EXPECT_EQ(find_program("dot.", env, cwd), std::nullopt);
}

TEST_F(FindProgram, AFolderPartSearchesOnlyFromCwd) {
    const std::string cwd = dir("cwd"), a = dir("a");
    fs::create_directories(fs::path(cwd) / "bin");
    fs::create_directories(fs::path(a) / "bin");
    touch(a, "bin/tool.exe");
    // A name with a folder part is resolved against cwd only, so a/bin/tool.exe reached through
    // PATH is ignored.
    EXPECT_EQ(find_program("bin/tool", {{"PATH", a}}, cwd), std::nullopt);
    touch(join(cwd, "bin"), "tool");
    EXPECT_EQ(find_program("bin/tool", {{"PATH", a}}, cwd), join(cwd, "bin/tool"));
    // An absolute path is used as given, first with ".exe".
    const std::string abs = join(a, "bin/tool");
    // a/bin/tool.exe was created above, so the ".exe" form of the absolute path wins over the bare
    // form.
    EXPECT_EQ(find_program(abs, {}, cwd), abs + ".exe");
}

TEST_F(FindProgram, FoldersAndMissingFilesAreNotFound) {
    const std::string cwd = dir("cwd");
    // Directories named like the candidates are rejected, so only regular files count as programs.
    fs::create_directories(fs::path(cwd) / "tool.exe");
    fs::create_directories(fs::path(cwd) / "tool");
    EXPECT_EQ(find_program("tool", {}, cwd), std::nullopt);
    EXPECT_EQ(find_program("tool", {{"PATH", ""}}, cwd), std::nullopt);
    EXPECT_EQ(find_program("nothing", {}, dir("empty")), std::nullopt);
}

}  // namespace
}  // namespace zarv::conpty_session
