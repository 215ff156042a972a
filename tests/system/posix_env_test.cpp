/*
 * Tests the POSIX environment helpers. inherited copies listed variables from a host map, matching
 * names case-sensitively and keeping the list's order. utf8_ctype adds LC_CTYPE only when the
 * deciding locale variable does not already name UTF-8. find_cli looks up a command along a search
 * path. The find_cli tests plant executable and non-executable scripts under an IsolatedTest root,
 * and check that only absolute path entries are searched and that a command holding a folder is
 * examined in place.
 */
#include "system/posix_env.hpp"

#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace zarv::system::posix_env {
namespace {

namespace fs = std::filesystem;

TEST(PosixEnvInherited, TakesListedNamesExactlyInTheOrderOfTheList) {
    const Environ host{{"LANG", "en_US.UTF-8"}, {"Path", "/wrong"}, {"SECRET", "x"},
                       {"HOME", "/home/a"},     {"PATH", "/bin"},   {"home", "/other"}};
    // The result follows INHERITED_ENV's order (PATH, then HOME, then LANG), not the host's order,
    // and it drops SECRET and the mixed- or lower-case spellings.
    Environ got = inherited(host, INHERITED_ENV);
    EXPECT_EQ(got, (Environ{{"PATH", "/bin"}, {"HOME", "/home/a"}, {"LANG", "en_US.UTF-8"}}));
    // A name spelled in another case is another variable on this system.
    EXPECT_EQ(inherited(Environ{{"Path", "/x"}}, INHERITED_ENV), Environ{});
    // The caller's own list works the same way, and the host map is untouched.
    EXPECT_EQ(inherited(host, std::vector<std::string>{"SECRET", "MISSING", "LANG"}),
              (Environ{{"SECRET", "x"}, {"LANG", "en_US.UTF-8"}}));
    EXPECT_EQ(host.size(), 6u);
}

TEST(PosixEnvUtf8Ctype, SetsTheCharacterTypeOnlyWhenNoUtf8LocaleIsInForce) {
#ifdef __APPLE__
    EXPECT_EQ(UTF8_CTYPE, "UTF-8");
#else
    EXPECT_EQ(UTF8_CTYPE, "C.UTF-8");
#endif
    const std::string set(UTF8_CTYPE);
    struct Case {
        const char* what;
        Environ env;
        Environ expected;
    };
    // The cases trace the precedence. A non-empty LC_ALL leaves the map alone whatever its value.
    // Otherwise a non-empty LC_CTYPE decides, and otherwise LANG does. If the deciding value
    // contains UTF-8 or UTF8 in any case, nothing changes; if not, LC_CTYPE is set or overwritten
    // to UTF8_CTYPE. Example: LC_CTYPE=en_US.ISO8859-1 decides over LANG=en_US.UTF-8 and is not
    // UTF-8, so LC_CTYPE becomes UTF8_CTYPE.
    const Case cases[] = {
        {"explicit LC_ALL wins", {{"LC_ALL", "C"}}, {{"LC_ALL", "C"}}},
        {"LC_ALL beats a non-UTF-8 LC_CTYPE", {{"LC_ALL", "C"}, {"LC_CTYPE", "C"}}, {{"LC_ALL", "C"}, {"LC_CTYPE", "C"}}},
        {"empty LC_ALL, LANG UTF-8", {{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}}, {{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}}},
        {"LANG is the C locale", {{"LANG", "C"}}, {{"LANG", "C"}, {"LC_CTYPE", set}}},
        {"nothing set", {{"PATH", "/bin"}}, {{"PATH", "/bin"}, {"LC_CTYPE", set}}},
        {"non-empty LC_CTYPE decides over LANG",
         {{"LC_CTYPE", "en_US.ISO8859-1"}, {"LANG", "en_US.UTF-8"}},
         {{"LC_CTYPE", set}, {"LANG", "en_US.UTF-8"}}},
        {"empty LC_CTYPE falls back to LANG", {{"LC_CTYPE", ""}, {"LANG", "de_DE.utf8"}}, {{"LC_CTYPE", ""}, {"LANG", "de_DE.utf8"}}},
        {"UTF8 spelling", {{"LC_CTYPE", "UTF8"}}, {{"LC_CTYPE", "UTF8"}}},
        {"utf-8 spelling", {{"LC_CTYPE", "en_GB.utf-8"}}, {{"LC_CTYPE", "en_GB.utf-8"}}},
        {"UTF-8 spelling", {{"LANG", "UTF-8"}}, {{"LANG", "UTF-8"}}},
        {"utf_8 is not UTF-8", {{"LC_CTYPE", "en_US.utf_8"}}, {{"LC_CTYPE", set}}},
    };
    for (const Case& c : cases) {
        // Each case works on its own copy, because utf8_ctype edits the map in place.
        Environ env = c.env;
        utf8_ctype(env);
        EXPECT_EQ(env, c.expected) << c.what;
    }
}

TEST(PosixEnvProgramName, IsTheNameItself) {
    EXPECT_EQ(program_name("zarv"), "zarv");
    EXPECT_EQ(program_name("zarv-mcp"), "zarv-mcp");
}

class PosixFindCli : public testing::IsolatedTest {
protected:
    // Writes a small shell script at root()/relative, creating its folders first, then sets mode
    // 0755 or 0644 so a test can plant executable and non-executable candidates.
    fs::path make(const fs::path& relative, bool executable) {
        fs::path p = root() / relative;
        fs::create_directories(p.parent_path());
        testing::write_file(p, "#!/bin/sh\n");
        ::chmod(p.c_str(), executable ? 0755 : 0644);
        return p;
    }
};

TEST_F(PosixFindCli, ReturnsTheFirstExecutableFileAlongTheSearchPath) {
    make("a/claude", false);          // not executable: passed over
    fs::create_directories(root() / "b/claude");  // a folder: passed over
    fs::path found = make("c/claude", true);
    make("d/claude", true);
    // The entry for c ends in a slash, which find_cli must tolerate. The file in a is not
    // executable and the claude in b is a folder, so c's file wins over the later one in d.
    const std::string path = (root() / "a").string() + ":" + (root() / "b").string() + ":" +
                             (root() / "c").string() + "/:" + (root() / "d").string();
    EXPECT_EQ(find_cli("claude", {path}), found.string());
    EXPECT_EQ(find_cli("codex", {path}), std::nullopt);
    // An empty search path and an empty command name both find nothing.
    EXPECT_EQ(find_cli("claude", {std::string()}), std::nullopt);
    EXPECT_EQ(find_cli("", {path}), std::nullopt);
}

TEST_F(PosixFindCli, NeverSearchesEmptyOrRelativeEntries) {
    // A program planted in the current folder (a project, a worktree) must
    // not stand in for the installed one.
    make("claude", true);
    make("rel/claude", true);
    fs::path installed = make("bin/claude", true);
    const fs::path before = fs::current_path();
    // Running from root() makes the relative entries rel and dot point at planted executables, so
    // a match there would show that a relative or empty entry had been searched.
    fs::current_path(root());
    auto empty_first = find_cli("claude", {":" + (root() / "bin").string()});
    auto relative_first = find_cli("claude", {"rel:.:" + (root() / "bin").string()});
    auto only_relative = find_cli("claude", {"rel::."});
    // The working folder is restored before any expectation runs, so later tests start from the
    // original folder.
    fs::current_path(before);
    EXPECT_EQ(empty_first, installed.string());
    EXPECT_EQ(relative_first, installed.string());
    EXPECT_EQ(only_relative, std::nullopt);
}

TEST_F(PosixFindCli, ExaminesACommandWithAFolderWhereItPoints) {
    fs::path tool = make("my tools/claude", true);
    fs::path plain = make("my tools/notes", false);
    const std::string unrelated = (root() / "nowhere").string();
    // With a folder in the command, the search path is ignored. The named file itself must be an
    // executable file, so a plain file, a folder or a missing path yields nothing.
    EXPECT_EQ(find_cli(tool.string(), {unrelated}), tool.string());
    EXPECT_EQ(find_cli(plain.string(), {unrelated}), std::nullopt);
    EXPECT_EQ(find_cli((root() / "my tools").string(), {unrelated}), std::nullopt);
    EXPECT_EQ(find_cli((root() / "missing/claude").string(), {unrelated}), std::nullopt);
}

TEST_F(PosixFindCli, UsesThisProcessSearchPathByDefault) {
    fs::path found = make("bin/zarv-fake-agent", true);
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", (root() / "bin").c_str(), 1);
    // Without a search path argument, find_cli reads PATH at call time, so the override is set
    // just before the call and undone right after.
    auto got = find_cli("zarv-fake-agent");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(got, found.string());
}

TEST(PosixEnvMissingReason, NamesOnlyTheLabel) {
    // Neither the command nor the path appears in the message; only the label does.
    EXPECT_EQ(cli_missing_reason("claude", "Claude Code", "claude"), "Claude Code was not found.");
    EXPECT_EQ(cli_missing_reason("other", "Some Agent", "/opt/x"), "Some Agent was not found.");
}

}  // namespace
}  // namespace zarv::system::posix_env
