// The guard's hook lines for the agent programs and agy's tool-server entry,
// on macOS (and Linux): every line is run by /bin/sh.  Pure text building.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::system::posix_hooks {

// Claude Code's shell tools that the guard hook's matcher names.
inline constexpr std::array<std::string_view, 1> CLAUDE_SHELL_TOOLS{"Bash"};
// The session variable that names the tool server's command.
inline constexpr std::string_view MCP_SERVER_ENV = "ZARV_MCP_SERVER";
// The shell that runs agy's tool-server entry.
inline constexpr std::string_view SHELL = "/bin/sh";
// The entry's script: run the program the variable names (as one word), or
// end at once with 0 when agy runs outside zarv.
inline constexpr std::string_view MCP_SCRIPT =
    "if [ -n \"$ZARV_MCP_SERVER\" ]; then exec \"$ZARV_MCP_SERVER\"; fi; exit 0";

// Claude Code's guard hook line: every word in POSIX shell quoting, joined by
// single blanks.
std::string claude_hook_line(const std::vector<std::string>& argv);

// Codex's guard hook line: the same text as Claude Code's.
std::string codex_hook_line(const std::vector<std::string>& argv);

// agy's guard hook line, which always prints an answer: Claude Code's line,
// its error output discarded, and {"decision": "ask"} when the guard fails.
std::string agy_hook_line(const std::vector<std::string>& argv);

// A folder's key in Claude Code's per-user projects map: the path unchanged.
std::string claude_project_key(std::string_view resolved);

// agy's global tool-server entry: {"command": SHELL, "args": ["-c", MCP_SCRIPT]}.
nlohmann::ordered_json agy_mcp_entry();

// The value of ZARV_MCP_SERVER that makes the entry start the tool server at
// `path`.  The script runs the value as one word, so further words are
// refused with std::invalid_argument.
std::string agy_mcp_server_value(std::string_view path, const std::vector<std::string>& args = {});

// Whether an entry of agy's tool-server file is this system's entry as this
// table writes it, of any version: command "/bin/sh" and a list of args of
// which some text names ZARV_MCP_SERVER.  `args` is whatever the file holds
// (null when absent).
bool is_agy_mcp_entry(std::string_view command, const nlohmann::ordered_json& args);
bool is_agy_mcp_entry(std::string_view command, const nlohmann::json& args);

namespace detail {
// One word in POSIX shell quoting: unchanged when made only of safe
// characters, else between apostrophes.
std::string sh_quote(std::string_view word);
}  // namespace detail

}  // namespace zarv::system::posix_hooks
