// The operating-system interface as callers see it: the running system's
// tables behind the interface's names, and the recognition of agy's
// tool-server entry written by either system.
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zarv::testing {
namespace {

namespace system = zarv::system;
using nlohmann::json;

// Both systems' own entries must be accepted. Per the cases, a capitalised CMD.EXE inside a folder
// and numbers mixed into args still pass. /bin/bash, a bare sh, args given as one string or as
// null, and a script or cmd line without ZARV_MCP_SERVER are all rejected.
TEST(AgyEntryTest, EitherSystemsEntryOfAnyVersionIsRecognised) {
    const auto posix_entry = system::posix_hooks::agy_mcp_entry();
    const auto windows_entry = system::windows_hooks::agy_mcp_entry();
    const std::string script = "if [ -n \"$ZARV_MCP_SERVER\" ]; then exec \"$ZARV_MCP_SERVER\"; fi";
    struct Case {
        const char* name;
        std::string command;
        json args;
        bool expected;
    };
    const Case cases[] = {
        {"this system's own entry", posix_entry["command"].get<std::string>(), json(posix_entry["args"]), true},
        {"the Windows entry", windows_entry["command"].get<std::string>(), json(windows_entry["args"]), true},
        {"cmd in capitals in a folder", R"(C:\Windows\System32\CMD.EXE)", json{"/c", "%ZARV_MCP_SERVER%"}, true},
        {"an older script", "/bin/sh", json{"-c", script}, true},
        {"numbers beside the script", "/bin/sh", json{1, 2.5, script}, true},
        {"another shell", "/bin/bash", json{"-c", script}, false},
        {"a bare sh", "sh", json{"-c", script}, false},
        {"args as one text", "/bin/sh", json(script), false},
        {"no args", "/bin/sh", json(nullptr), false},
        {"a script without the variable", "/bin/sh", json{"-c", "exec zarv-mcp"}, false},
        {"cmd without the variable", "cmd.exe", json{"/d", "/c", "zarv mcp"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(system::is_agy_mcp_entry(c.command, c.args), c.expected);
        // Each case runs again through nlohmann::ordered_json, so the answer must not depend on
        // which JSON type the caller holds.
        EXPECT_EQ(system::is_agy_mcp_entry(c.command, nlohmann::ordered_json(c.args)), c.expected);
    }
}

TEST(RunningSystemTablesTest, ThePosixTablesStandBehindTheInterface) {
    EXPECT_EQ(system::BUNDLE_ZARV_COMMAND, "zarv");
    // On this build the interface's names resolve to the POSIX tables: no character caps, no
    // word-based MCP, and codex_hook_line equal to claude_hook_line.
    EXPECT_FALSE(system::MCP_BY_WORD);
    EXPECT_FALSE(system::caps::CARD_CHARS.has_value());
    EXPECT_FALSE(system::caps::NOTE_CHARS.has_value());
    EXPECT_FALSE(system::caps::CONFLICT_PATHS_CHARS.has_value());
    // Code points, not the Windows command-line count (which doubles quotes).
    EXPECT_EQ(system::caps::command_chars("a\\\\\"b"), 5);
    // bundle_bin_dir replaces the host program's file name with a bin folder beside it in the same
    // host folder.
    EXPECT_EQ(system::bundle_bin_dir("/A/zarv.app/Contents/Resources/host/zarv-host"),
              "/A/zarv.app/Contents/Resources/host/bin");
    const std::vector<std::string> argv{"/Applications/My Apps/zarv-host", "guard", "codex"};
    EXPECT_EQ(system::codex_hook_line(argv), system::claude_hook_line(argv));
    EXPECT_EQ(system::CLAUDE_SHELL_TOOLS.size(), 1u);
    // Here claude_project_key leaves a Windows-style path untouched, unlike the Windows table,
    // which rewrites separators.
    EXPECT_EQ(system::claude_project_key("C:\\x"), "C:\\x");
    EXPECT_EQ(system::program_name("zarv"), "zarv");
    EXPECT_EQ(system::INHERITED_ENV.size(), 9u);
    // The other system's tables answer here too, under their own names.
    EXPECT_EQ(system::windows_bundle::ZARV_COMMAND, "zarv.cmd");
    // The same five code points count as 8 under windows_limits, against 5 for caps::command_chars
    // above.
    EXPECT_EQ(system::windows_limits::command_chars("a\\\\\"b"), 8);
}

}  // namespace
}  // namespace zarv::testing
