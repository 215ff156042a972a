// The guard's hook lines for the agent programs and agy's tool-server entry,
// on Windows: Claude Code's line runs in Git Bash, Codex's in PowerShell and
// agy's in cmd.  Pure text building; Windows paths are taken apart by rule,
// so the table answers the same on any system.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::system::windows_hooks {

// Claude Code's shell tools that the guard hook's matcher names.
inline constexpr std::array<std::string_view, 2> CLAUDE_SHELL_TOOLS{"Bash", "PowerShell"};
// The session variable that names the tool server's command.
inline constexpr std::string_view MCP_SERVER_ENV = "ZARV_MCP_SERVER";
// The shell that runs agy's tool-server entry.
inline constexpr std::string_view SHELL = "cmd.exe";
// The entry's script: run the command line the variable holds, or end at
// once with 0.  It holds no double quote: agy would hand one to cmd escaped.
inline constexpr std::string_view MCP_SCRIPT =
    "if defined ZARV_MCP_SERVER (%ZARV_MCP_SERVER%) else exit 0";
// The answer agy's line prints when the guard cannot run or fails: the JSON
// object {"decision":"ask"}, its double quotes made by PowerShell so the line
// holds none.
inline constexpr std::string_view ASK_FALLBACK =
    "%SYSTEMROOT%\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -NonInteractive "
    "-Command '{{{0}decision{0}:{0}ask{0}}}' -f [char]34";

// Claude Code's guard hook line: Git Bash runs POSIX text, so the same text as
// on macOS (a Windows path holds backslashes and always stands quoted).
std::string claude_hook_line(const std::vector<std::string>& argv);

// Codex's guard hook line for PowerShell: "& ", every word in PowerShell
// quoting, and "; exit $LASTEXITCODE" so that exit code 2 comes through.
std::string codex_hook_line(const std::vector<std::string>& argv);

// agy's guard hook line for cmd: the program (its folders quoted), the words
// (which must be plain), "2>nul ||" and ASK_FALLBACK.  Throws
// std::invalid_argument for an empty argv or a word that is not plain.
std::string agy_hook_line(const std::vector<std::string>& argv);

// A folder's key in Claude Code's per-user projects map: the path with every
// separator written as "/", the drive letter's case kept.
std::string claude_project_key(std::string_view resolved);

// agy's global tool-server entry: {"command": SHELL, "args": ["/d", "/c", MCP_SCRIPT]}.
nlohmann::ordered_json agy_mcp_entry();

// The value of ZARV_MCP_SERVER that starts the tool server at `path` with
// the further words `args`: the path in double quotes, then the words.
// Throws std::invalid_argument when a word is not plain.
std::string agy_mcp_server_value(std::string_view path, const std::vector<std::string>& args = {});

// Whether an entry of agy's tool-server file is this system's entry as this
// table writes it, of any version: a command whose file name is cmd or
// cmd.exe (any case, any folder) and a list of args of which some text names
// ZARV_MCP_SERVER.  `args` is whatever the file holds (null when absent).
bool is_agy_mcp_entry(std::string_view command, const nlohmann::ordered_json& args);
bool is_agy_mcp_entry(std::string_view command, const nlohmann::json& args);

// A program path written for agy's cmd line: C:\Users\A B\bin\zarv.exe
// becomes C:\"Users\A B\bin"\zarv.exe; a program directly under its anchor
// comes out in its Windows form without quotes.
std::string cmd_program(std::string_view path);

namespace detail {

// The five characters PowerShell reads as a single quote.
inline constexpr std::array<char32_t, 5> PS_QUOTES{U'\'', U'\u2018', U'\u2019', U'\u201A', U'\u201B'};

// Whether `word` is plain: one or more of A-Z a-z 0-9 _ . -
bool is_word(std::string_view word);

// One word in PowerShell's single quotes, its quote characters doubled.
std::string ps_quote(std::string_view word);

// A path taken apart by the Windows rules: "\" and "/" both separate; the
// anchor is a drive ("C:") and/or a root separator, or a network share's
// root ("\\server\share\"); the parts are the names after it, with empty
// names and "." dropped.  The anchor is kept with "\" as its separator.
struct WindowsPath {
    std::string anchor;
    std::vector<std::string> parts;

    // The anchor followed by the parts joined with `sep` (the anchor's own
    // separators written as `sep` too).
    std::string text(char sep = '\\') const;
    // The last part, or empty text when there is none.
    std::string name() const;
};
WindowsPath split_windows_path(std::string_view path);

}  // namespace detail

}  // namespace zarv::system::windows_hooks
