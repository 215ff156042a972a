/*
 * Exercises the Windows environment helpers: filtering the inherited environment by case-blind
 * names, naming programs, recognising an .exe and searching the path for one. A Search value
 * carries the path, an extension list and a file-exists predicate. That lets the tests run over a
 * made-up file system instead of the disk.
 */
#include "system/windows_env.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zarv::system::windows_env {
namespace {

TEST(WindowsEnvInherited, ComparesNamesWithoutCaseAndKeysThemAsListed) {
    // Only Path and a lower-case temp are listed names: exactly PATH and
    // TEMP come back, in the environment's order.
    const Environ host{{"temp", "C:\\T"}, {"Secret", "x"}, {"Path", "C:\\bin"}};
    EXPECT_EQ(inherited(host, INHERITED_ENV), (Environ{{"TEMP", "C:\\T"}, {"PATH", "C:\\bin"}}));

    // One name twice in different cases: the value met last wins, at the
    // place of the first.
    const Environ twice{{"Path", "first"}, {"OS", "Windows_NT"}, {"PATH", "second"}};
    EXPECT_EQ(inherited(twice, INHERITED_ENV), (Environ{{"PATH", "second"}, {"OS", "Windows_NT"}}));

    // The caller's spelling of a name is the key.
    EXPECT_EQ(inherited(host, std::vector<std::string>{"Temp", "NOPE"}), (Environ{{"Temp", "C:\\T"}}));
}

TEST(WindowsEnvUtf8Ctype, LeavesTheEnvironmentAlone) {
    Environ env{{"LANG", "C"}};
    // With this table utf8_ctype changes nothing, so even LANG=C stays as it was.
    utf8_ctype(env);
    EXPECT_EQ(env, (Environ{{"LANG", "C"}}));
}

TEST(WindowsEnvProgramName, AlwaysAppendsExe) {
    EXPECT_EQ(program_name("zarv"), "zarv.exe");
    EXPECT_EQ(program_name("zarv-mcp"), "zarv-mcp.exe");
    // No existing extension is checked for: zarv.exe becomes zarv.exe.exe, so callers must pass
    // the bare name.
    EXPECT_EQ(program_name("zarv.exe"), "zarv.exe.exe");
}

// Per the cases, only the text after the last slash or backslash matters, and case is ignored. A
// folder named app.exe does not count. A name that is only .exe or ..exe does not count. A
// trailing dot or a second extension after .exe fails.
TEST(WindowsEnvIsExe, LooksAtTheLastComponentsExtensionOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"claude.exe", true},
        {"C:\\Tools\\CLAUDE.EXE", true},
        {"C:/Tools/claude.Exe", true},
        {"dir.x/claude.exe", true},
        {"claude.cmd", false},
        {"claude.bat", false},
        {".exe", false},
        {"..exe", false},
        {"C:\\Tools\\.exe", false},
        {"C:\\app.exe\\claude", false},
        {"C:/app.exe/claude", false},
        {"claude.exe.cmd", false},
        {"claude.exe.", false},
        {"claude", false},
        {"", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(detail::is_exe(path), expected) << path;
}

// A search over a made-up Windows file system: these files exist, nothing else.
Search over(std::string path, std::set<std::string> files) {
    // The lambda owns its moved copy of files, so the predicate stays valid after over returns.
    return Search{std::move(path), ".COM;.EXE;.BAT;.CMD",
                  [files = std::move(files)](const std::string& p) { return files.count(p) > 0; }};
}

TEST(WindowsEnvFindCli, FindsOnlyAnExeAlongTheSearchPath) {
    struct Case {
        const char* what;
        const char* command;
        Search search;
        std::optional<std::string> expected;
    };
    // Separator handling is covered too. A folder ending in a backslash is not doubled. A bare
    // drive D: joins as D:claude.exe. Empty entries between semicolons are skipped rather than
    // searched. An empty path finds nothing, even though claude.exe exists under the bare name.
    const Case cases[] = {
        {"only a .cmd reads as not installed", "claude",
         over("C:\\npm;C:\\bin", {"C:\\npm\\claude.cmd"}), std::nullopt},
        {"a .cmd earlier, the .exe later", "claude",
         over("C:\\npm;C:\\bin", {"C:\\npm\\claude.cmd", "C:\\bin\\claude.exe"}), "C:\\bin\\claude.exe"},
        {"a command ending in .EXE is sought unchanged", "codex.EXE",
         over("C:\\a;C:\\b", {"C:\\b\\codex.EXE"}), "C:\\b\\codex.EXE"},
        {"a folder that ends in a separator", "claude",
         over("C:\\bin\\", {"C:\\bin\\claude.exe"}), "C:\\bin\\claude.exe"},
        {"a bare drive", "claude", over("D:", {"D:claude.exe"}), "D:claude.exe"},
        {"empty entries are passed over", "claude",
         over(";;C:\\bin", {"claude.exe", "C:\\bin\\claude.exe"}), "C:\\bin\\claude.exe"},
        // The search tries the PATHEXT extensions too: what it finds first
        // decides, and a script is not a program CreateProcess can start.
        {"a script found first under the sought name", "agy",
         over("C:\\a;C:\\b", {"C:\\a\\agy.exe.bat", "C:\\b\\agy.exe"}), std::nullopt},
        {"a command with a folder is looked for there", "C:\\Tools\\claude",
         over("C:\\bin", {"C:\\bin\\claude.exe", "C:\\Tools\\claude.exe"}), "C:\\Tools\\claude.exe"},
        {"a command with a folder, written with slashes", "C:/Tools/claude.exe",
         over("", {"C:/Tools\\claude.exe"}), "C:/Tools\\claude.exe"},
        {"nothing on the path", "claude", over("C:\\bin", {}), std::nullopt},
        {"no path at all", "claude", over("", {"claude.exe"}), std::nullopt},
    };
    // A command that includes a folder is looked for only there, with PATH ignored. The file name
    // is joined with a backslash even after forward slashes, giving C:/Tools\claude.exe.
    for (const Case& c : cases) EXPECT_EQ(find_cli(c.command, c.search), c.expected) << c.what;
}

// When the search finds the command under a non-.exe extension, the reason names that file by its
// bare name as unstartable; otherwise it says plain not found. Only the three listed adapters get
// an install hint appended; other gets none.
TEST(WindowsEnvMissingReason, NamesTheInstallerAndAnUnstartableInstall) {
    const std::string claude_hint =
        " Install it with `winget install Anthropic.ClaudeCode`, then quit and reopen zarv.";
    struct Case {
        const char* adapter;
        const char* label;
        const char* command;
        Search search;
        std::string expected;
    };
    const Case cases[] = {
        {"claude", "Claude Code", "claude", over("C:\\npm", {"C:\\npm\\claude.cmd"}),
         "Claude Code is installed as claude.cmd, which zarv cannot start." + claude_hint},
        {"claude", "Claude Code", "claude", over("C:\\npm", {}), "Claude Code was not found." + claude_hint},
        {"agy", "agy", "agy", over("C:\\x", {"C:\\x\\agy.bat"}),
         "agy is installed as agy.bat, which zarv cannot start. Install it with "
         "`winget install Google.AntigravityCLI`, then quit and reopen zarv."},
        {"codex", "Codex", "codex", over("", {}),
         "Codex was not found. Install it with OpenAI's script from "
         "https://chatgpt.com/codex/install.ps1, then quit and reopen zarv."},
        // An .exe found by the full search is not an unstartable install.
        {"claude", "Claude Code", "claude", over("C:\\bin", {"C:\\bin\\claude.exe"}),
         "Claude Code was not found." + claude_hint},
        {"other", "Other Agent", "other", over("C:\\bin", {}), "Other Agent was not found."},
        {"other", "Other Agent", "C:\\Tools\\other", over("", {"C:\\Tools\\other.cmd"}),
         "Other Agent is installed as other.cmd, which zarv cannot start."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli_missing_reason(c.adapter, c.label, c.command, c.search), c.expected) << c.label;
    }
}

}  // namespace
}  // namespace zarv::system::windows_env
