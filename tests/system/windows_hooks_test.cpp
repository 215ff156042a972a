/*
 * Tests the Windows hook lines, each quoted for the shell that runs it: POSIX single quotes for
 * claude_hook_line, PowerShell quoting for codex_hook_line, and cmd quoting of the program's
 * folders for agy_hook_line. The cmd-run values accept only plain words after the program and
 * throw std::invalid_argument naming the rest. The tool-server entry, project key and path
 * splitting are checked too.
 */
#include "system/windows_hooks.hpp"

#include "system/posix_hooks.hpp"

#include <gtest/gtest.h>

namespace zarv::system::windows_hooks {
namespace {

// Kept as a std::string so tests can concatenate and search it; cmd runs it after || when the
// program fails.
const std::string FALLBACK(ASK_FALLBACK);

TEST(WindowsHooksClaude, IsThePosixLineWithWindowsPathsQuoted) {
    const std::vector<std::string> argv{"C:\\Program Files\\zarv\\resources\\host\\zarv-host.exe", "guard", "claude"};
    // This is identical to the POSIX line: single quotes already keep the backslashes and the
    // space literal.
    EXPECT_EQ(claude_hook_line(argv), posix_hooks::claude_hook_line(argv));
    EXPECT_EQ(claude_hook_line(argv), "'C:\\Program Files\\zarv\\resources\\host\\zarv-host.exe' guard claude");
    EXPECT_EQ(claude_hook_line({"C:\\zarv.exe"}), "'C:\\zarv.exe'");
}

TEST(WindowsHooksCodex, QuotesEveryWordForPowerShellAndKeepsTheExitCode) {
    EXPECT_EQ(codex_hook_line({"C:\\Users\\A B\\zarv.exe", "guard", "codex"}),
              "& 'C:\\Users\\A B\\zarv.exe' 'guard' 'codex'; exit $LASTEXITCODE");
    // ps_quote wraps the word in single quotes and doubles every single quote, including U+2018,
    // U+2019, U+201A and U+201B, which PowerShell also reads as quotes. The trailing exit
    // $LASTEXITCODE hands the program's exit code back as the hook's result.
    const std::pair<std::string, std::string> words[] = {
        {"", "''"},
        {"it's", "'it''s'"},
        {"it\u2019s", "'it\u2019\u2019s'"},
        {"\u2018a\u201A\u201B", "'\u2018\u2018a\u201A\u201A\u201B\u201B'"},
        {"\u201C\"$x", "'\u201C\"$x'"},  // double quotes need nothing in single quotes
        {"a\xE2\x80", "'a\xE2\x80'"},    // a cut-off sequence passes unchanged
        {"\xFF'", "'\xFF'''"},
    };
    for (const auto& [word, quoted] : words) {
        EXPECT_EQ(detail::ps_quote(word), quoted) << word;
        EXPECT_EQ(codex_hook_line({word}), "& " + quoted + "; exit $LASTEXITCODE") << word;
    }
}

TEST(WindowsHooksAgy, QuotesTheProgramsFoldersForCmd) {
    // cmd_program turns slashes into backslashes and drops empty and dot parts. It wraps
    // everything between the anchor and the file name in one pair of double quotes, so C:/Users/A
    // B/bin/zarv.exe becomes C:\"Users\A B\bin"\zarv.exe. With no folders, or only a UNC share,
    // nothing is quoted.
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\A B\\bin\\zarv.exe", "C:\\\"Users\\A B\\bin\"\\zarv.exe"},
        {"C:\\zarv.exe", "C:\\zarv.exe"},
        {"C:/Users/A B/bin/zarv.exe", "C:\\\"Users\\A B\\bin\"\\zarv.exe"},
        {"c:/zarv.exe", "c:\\zarv.exe"},
        {"C:\\\\Users\\.\\x\\\\zarv.exe", "C:\\\"Users\\x\"\\zarv.exe"},
        {"\\\\server\\share\\zarv.exe", "\\\\server\\share\\zarv.exe"},
        {"//server/share/apps/A B/zarv.exe", "\\\\server\\share\\\"apps\\A B\"\\zarv.exe"},
    };
    for (const auto& [path, written] : cases) EXPECT_EQ(cmd_program(path), written) << path;

    EXPECT_EQ(agy_hook_line({"C:\\Users\\A B\\bin\\zarv.exe", "guard", "agy"}),
              "C:\\\"Users\\A B\\bin\"\\zarv.exe guard agy 2>nul || " + FALLBACK);
    EXPECT_EQ(agy_hook_line({"C:\\zarv.exe"}), "C:\\zarv.exe 2>nul || " + FALLBACK);
    EXPECT_EQ(agy_hook_line({"C:\\zarv.exe", "a_b.c-1"}), "C:\\zarv.exe a_b.c-1 2>nul || " + FALLBACK);
}

TEST(WindowsHooksAgy, TheOnlyDoubleQuotesAreAroundTheFolders) {
    // The folder quotes are the only double quotes, so a quote in the fallback would unbalance
    // cmd's quoting.
    EXPECT_EQ(FALLBACK.find('"'), std::string::npos);
    const std::string line = agy_hook_line({"C:\\Users\\A B\\bin\\zarv.exe", "guard", "agy"});
    EXPECT_EQ(std::count(line.begin(), line.end(), '"'), 2);
}

// Spaces, quotes, an empty word, &, % and non-ASCII bytes are refused, while a_b.c-1 passes. The
// message lists every word after the program, including accepted ones such as guard.
TEST(WindowsHooksAgy, RefusesWordsThatAreNotPlain) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"guard", "a b"}, "agy's hook takes plain words after the program: ['guard', 'a b']"},
        {{"a\"b"}, "agy's hook takes plain words after the program: ['a\"b']"},
        {{""}, "agy's hook takes plain words after the program: ['']"},
        {{"&calc"}, "agy's hook takes plain words after the program: ['&calc']"},
        {{"%PATH%"}, "agy's hook takes plain words after the program: ['%PATH%']"},
        {{"\xC3\xA9"}, "agy's hook takes plain words after the program: ['\xC3\xA9']"},
    };
    for (const auto& [words, message] : cases) {
        std::vector<std::string> argv{"C:\\A B\\zarv.exe"};
        argv.insert(argv.end(), words.begin(), words.end());
        try {
            agy_hook_line(argv);
            ADD_FAILURE() << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_THROW(agy_hook_line({}), std::invalid_argument);
}

// The program path is double-quoted whole and the plain words follow. A refusal lists the words as
// a tuple, with a trailing comma for a single word.
TEST(WindowsHooksMcpServer, QuotesThePathAndTakesPlainWords) {
    EXPECT_EQ(agy_mcp_server_value("C:\\Program Files\\zarv\\zarv-host.exe", {"mcp"}),
              "\"C:\\Program Files\\zarv\\zarv-host.exe\" mcp");
    EXPECT_EQ(agy_mcp_server_value("C:\\z.exe"), "\"C:\\z.exe\"");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"m cp"}, "agy's MCP server takes plain words after the program: ('m cp',)"},
        {{"mcp", "&x"}, "agy's MCP server takes plain words after the program: ('mcp', '&x')"},
    };
    for (const auto& [args, message] : cases) {
        try {
            agy_mcp_server_value("C:\\z.exe", args);
            ADD_FAILURE() << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(WindowsHooksTables, EntryAndMatcher) {
    // cmd runs with /d and /c, so the server in ZARV_MCP_SERVER starts only when that variable is
    // defined; otherwise the command exits 0.
    EXPECT_EQ(agy_mcp_entry().dump(),
              R"({"command":"cmd.exe","args":["/d","/c","if defined ZARV_MCP_SERVER (%ZARV_MCP_SERVER%) else exit 0"]})");
    EXPECT_EQ(std::vector<std::string_view>(CLAUDE_SHELL_TOOLS.begin(), CLAUDE_SHELL_TOOLS.end()),
              (std::vector<std::string_view>{"Bash", "PowerShell"}));
}

// Backslashes become slashes, and doubled separators, dot parts and a trailing separator go. A
// drive root keeps its slash, and a UNC prefix becomes //.
TEST(WindowsHooksProjectKey, WritesEverySeparatorAsASlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\A B\\proj", "C:/Users/A B/proj"},
        {"c:\\Users\\a\\proj\\", "c:/Users/a/proj"},
        {"D:/mixed\\seps//twice\\.\\x", "D:/mixed/seps/twice/x"},
        {"C:\\", "C:/"},
        {"\\\\server\\share\\proj", "//server/share/proj"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(claude_project_key(path), key) << path;
}

// The anchor is the drive, root or UNC share, normalised to backslashes, and empty and . parts are
// dropped while .. is kept. C:a is drive-relative, so its anchor is C: with no backslash. name()
// is the last part, or empty when there are none.
TEST(WindowsPathRules, SplitAnchorAndParts) {
    struct Case {
        std::string path;
        std::string anchor;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"C:\\a\\b.exe", "C:\\", {"a", "b.exe"}},
        {"C:/a//b/", "C:\\", {"a", "b"}},
        {"C:a\\b", "C:", {"a", "b"}},
        {"\\a\\b", "\\", {"a", "b"}},
        {"\\\\srv\\share\\a", "\\\\srv\\share\\", {"a"}},
        {"//srv/share", "\\\\srv\\share\\", {}},
        {"a\\.\\..\\b", "", {"a", "..", "b"}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        detail::WindowsPath split = detail::split_windows_path(c.path);
        EXPECT_EQ(split.anchor, c.anchor) << c.path;
        EXPECT_EQ(split.parts, c.parts) << c.path;
    }
    EXPECT_EQ(detail::split_windows_path("C:/x/CMD.EXE").name(), "CMD.EXE");
    EXPECT_EQ(detail::split_windows_path("C:\\").name(), "");
}

}  // namespace
}  // namespace zarv::system::windows_hooks
