#include "system/posix_hooks.hpp"
#include "system/windows_hooks.hpp"

#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zarv::system::posix_hooks {
namespace {

namespace fs = std::filesystem;
using testing::sh_status;
using testing::shq;

TEST(PosixHooksQuoting, QuotesOnlyWordsThatNeedIt) {
    // Letters, digits and @%+=:,./-_ stay bare. Anything else gets single quotes, including an
    // empty word, backslashes, a dollar sign, a newline and non-ASCII bytes. An embedded single
    // quote closes the quoting, adds the quote inside double quotes and reopens, turning it's into
    // 'it'"'"'s'.
    const std::pair<std::string, std::string> cases[] = {
        {"guard", "guard"},
        {"/Applications/zarv.app/Contents/Resources/host/zarv-host", "/Applications/zarv.app/Contents/Resources/host/zarv-host"},
        {"a@b%c+d=e:f,g.h/i-j_k", "a@b%c+d=e:f,g.h/i-j_k"},
        {"", "''"},
        {"/Users/A B/zarv-host", "'/Users/A B/zarv-host'"},
        {"it's", "'it'\"'\"'s'"},
        {"$HOME", "'$HOME'"},
        {"a\"b", "'a\"b'"},
        {"C:\\zarv\\zarv.exe", "'C:\\zarv\\zarv.exe'"},
        {"\xC3\xA7", "'\xC3\xA7'"},
        {"a\nb", "'a\nb'"},
        {"*", "'*'"},
    };
    for (const auto& [word, quoted] : cases) EXPECT_EQ(detail::sh_quote(word), quoted) << word;
}

TEST(PosixHooksLines, ClaudeAndCodexShareOneLine) {
    const std::vector<std::string> argv{"/Users/A B/it's/zarv-host", "guard", "claude"};
    const std::string line = "'/Users/A B/it'\"'\"'s/zarv-host' guard claude";
    EXPECT_EQ(claude_hook_line(argv), line);
    EXPECT_EQ(codex_hook_line(argv), line);
    // The agy line discards the guard's error output and, if the guard fails, prints a fallback
    // ask decision.
    EXPECT_EQ(agy_hook_line(argv), line + " 2>/dev/null || echo '{\"decision\": \"ask\"}'");
    // An empty argument still becomes its own word, written as two single quotes.
    EXPECT_EQ(claude_hook_line({"a", "", "b"}), "a '' b");
}

// A guard stand-in in a folder whose name holds blanks and quotes: prints
// every argument in brackets, complains on its error output, and exits with
// GUARD_EXIT.
class PosixHookLinesRun : public testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // The folder name mixes a single quote, double quotes, blanks and $x, so any quoting slip
        // would split or expand the path and the guard would not start.
        guard_ = root() / "it's a \"dir\" $x" / "zarv host";
        testing::write_file(guard_,
                            "#!/bin/sh\n"
                            "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                            "echo complaint >&2\n"
                            "exit ${GUARD_EXIT:-0}\n");
        ::chmod(guard_.c_str(), 0755);
    }
    fs::path guard_;
};

TEST_F(PosixHookLinesRun, TheShellHandsTheGuardItsWordsAndExitCode) {
    const std::vector<std::string> argv{guard_.string(), "guard", "claude", "", "it's", "$HOME", "a  b"};
    // The POSIX line and the windows_hooks line are both run under /bin/sh and must give the same
    // words and status.
    for (const std::string& line : {claude_hook_line(argv), windows_hooks::claude_hook_line(argv)}) {
        // GUARD_EXIT=2 reaches the guard through the environment, and its exit code must come back
        // as the shell's status. The guard's complaint is dropped by the outer 2>/dev/null.
        auto run = sh_status("GUARD_EXIT=2 /bin/sh -c " + shq(line) + " 2>/dev/null");
        EXPECT_EQ(run.status, 2);
        // The empty word arrives as [], $HOME stays literal and the double blank in a  b is kept,
        // which shows no splitting or expansion took place.
        EXPECT_EQ(run.out, "[guard]\n[claude]\n[]\n[it's]\n[$HOME]\n[a  b]\n");
    }
}

TEST_F(PosixHookLinesRun, AgyLineAlwaysPrintsAnAnswer) {
    const std::string line = agy_hook_line({guard_.string(), "guard", "agy"});
    // The guard answers: its answer alone, its complaint discarded.
    auto ok = sh_status("GUARD_EXIT=0 /bin/sh -c " + shq(line) + " 2>&1");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "[guard]\n[agy]\n");
    // The guard fails: the fallback decision follows.
    auto failed = sh_status("GUARD_EXIT=3 /bin/sh -c " + shq(line) + " 2>&1");
    // The status is 0 despite GUARD_EXIT=3, because the echo fallback after || is the last command
    // that runs.
    EXPECT_EQ(failed.status, 0);
    EXPECT_EQ(failed.out, "[guard]\n[agy]\n{\"decision\": \"ask\"}\n");
    // The guard cannot start at all.
    const std::string missing = agy_hook_line({(root() / "no such" / "zarv").string(), "guard", "agy"});
    // A guard that cannot start also triggers the fallback, and the shell's error about the
    // missing file is discarded by the line itself.
    auto absent = sh_status("/bin/sh -c " + shq(missing) + " 2>&1");
    EXPECT_EQ(absent.status, 0);
    EXPECT_EQ(absent.out, "{\"decision\": \"ask\"}\n");
}

TEST_F(PosixHookLinesRun, McpEntryStartsTheProgramTheVariableNames) {
    const nlohmann::ordered_json entry = agy_mcp_entry();
    // The script tests for a non-empty variable and then execs it, so the named program replaces
    // the shell and its exit code becomes the entry's. With the variable unset or empty, the
    // script exits 0.
    EXPECT_EQ(entry.dump(),
              R"({"command":"/bin/sh","args":["-c","if [ -n \"$ZARV_MCP_SERVER\" ]; then exec \"$ZARV_MCP_SERVER\"; fi; exit 0"]})");
    const std::string value = agy_mcp_server_value(guard_.string());
    // The value is the bare path; the test adds quoting only where it builds a shell command from
    // it.
    EXPECT_EQ(value, guard_.string());

    // Rebuilds the command from the entry: command, then each arg single-quoted, so each arrives
    // as a separate argument as the entry lists them.
    const std::string command = entry["command"].get<std::string>() + " " + shq(entry["args"][0].get<std::string>()) + " " +
                                shq(entry["args"][1].get<std::string>()) + " 2>/dev/null";
    auto started = sh_status("GUARD_EXIT=5 ZARV_MCP_SERVER=" + shq(value) + " " + command);
    EXPECT_EQ(started.status, 5);
    // The guard prints one bracketed line per argument, so empty output means exec passed none.
    EXPECT_EQ(started.out, "");  // the program ran with no arguments
    auto unset = sh_status("unset ZARV_MCP_SERVER; " + command);
    EXPECT_EQ(unset.status, 0);
    EXPECT_EQ(unset.out, "");
    auto empty = sh_status("ZARV_MCP_SERVER= " + command);
    EXPECT_EQ(empty.status, 0);
}

TEST(PosixHooksMcpServer, RefusesFurtherWords) {
    EXPECT_EQ(agy_mcp_server_value("/Apps/A B/zarv-mcp"), "/Apps/A B/zarv-mcp");
    // Any extra argument is refused with invalid_argument, whose message lists the arguments in a
    // tuple-like form.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"mcp"}, "agy's MCP server on macOS takes no arguments: ('mcp',)"},
        {{"mcp", "x y"}, "agy's MCP server on macOS takes no arguments: ('mcp', 'x y')"},
    };
    for (const auto& [args, message] : cases) {
        try {
            agy_mcp_server_value("/Apps/zarv-mcp", args);
            ADD_FAILURE() << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(PosixHooksTables, ConstantsOfTheMatcherAndTrustKey) {
    EXPECT_EQ(std::vector<std::string_view>(CLAUDE_SHELL_TOOLS.begin(), CLAUDE_SHELL_TOOLS.end()),
              std::vector<std::string_view>{"Bash"});
    // claude_project_key keeps the path as given, trailing slash included.
    EXPECT_EQ(claude_project_key("/Users/A B/proj/"), "/Users/A B/proj/");
}

TEST(AgyMcpEntryRecognition, BothTablesRecogniseTheirOwnAndOthersEntries) {
    using Json = nlohmann::ordered_json;
    const Json mac_args = agy_mcp_entry()["args"];
    const Json win_args = windows_hooks::agy_mcp_entry()["args"];
    struct Case {
        const char* what;
        std::string command;
        Json args;
        bool posix;
        bool windows;
    };
    // Recognition needs the right shell and args that are an array with at least one string naming
    // the variable; non-string elements are skipped. POSIX wants exactly /bin/sh, so bash and a
    // bare sh fail. Windows accepts cmd or cmd.exe in any case, under any folder and with either
    // slash, but not another program inside a folder named cmd.
    const Case cases[] = {
        {"the macOS entry", "/bin/sh", mac_args, true, false},
        {"the Windows entry", "cmd.exe", win_args, false, true},
        {"CMD.EXE in any folder", "C:\\Windows\\System32\\CMD.EXE", win_args, false, true},
        {"cmd without extension, slashes", "C:/Windows/System32/cmd", Json::array({"/c", "%ZARV_MCP_SERVER%"}), false, true},
        {"another shell", "/bin/bash", mac_args, false, false},
        {"a bare sh", "sh", mac_args, false, false},
        {"another Windows shell", "C:\\x\\powershell.exe", win_args, false, false},
        {"args one text, not a list", "/bin/sh", Json(std::string(MCP_SCRIPT)), false, false},
        {"args absent", "/bin/sh", Json(), false, false},
        {"no text names the variable", "/bin/sh", Json::array({"-c", "exec zarv-mcp"}), false, false},
        {"numbers mixed with a text that names it", "/bin/sh", Json::array({1, 2.5, "run $ZARV_MCP_SERVER"}), true, false},
        {"numbers mixed, Windows", "cmd.exe", Json::array({nullptr, "%ZARV_MCP_SERVER%"}), false, true},
        {"an older script", "/bin/sh", Json::array({"-c", "exec \"$ZARV_MCP_SERVER\""}), true, false},
        {"a cmd folder holds another program", "C:\\cmd\\run.exe", win_args, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_agy_mcp_entry(c.command, c.args), c.posix) << c.what;
        EXPECT_EQ(windows_hooks::is_agy_mcp_entry(c.command, c.args), c.windows) << c.what;
        // The unordered JSON the file may have been read into answers the same.
        const nlohmann::json plain = nlohmann::json::parse(c.args.dump());
        EXPECT_EQ(is_agy_mcp_entry(c.command, plain), c.posix) << c.what;
        EXPECT_EQ(windows_hooks::is_agy_mcp_entry(c.command, plain), c.windows) << c.what;
    }
}

}  // namespace
}  // namespace zarv::system::posix_hooks
