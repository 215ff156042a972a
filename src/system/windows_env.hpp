// An agent session's environment and the lookup of agent programs on
// Windows.  Plain code that applies Windows path rules wherever it runs: the
// search path, PATHEXT and the file test can be given, so it answers the same
// on any system.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::system::windows_env {

// An environment as an ordered list of (name, value) entries.
using Environ = std::vector<std::pair<std::string, std::string>>;

// The variables an agent session takes from the host's environment, in order.
inline constexpr std::array<std::string_view, 20> INHERITED_ENV{
    "PATH",        "PATHEXT",      "SYSTEMROOT",   "SYSTEMDRIVE",
    "WINDIR",      "COMSPEC",      "USERPROFILE",  "HOMEDRIVE",
    "HOMEPATH",    "USERNAME",     "APPDATA",      "LOCALAPPDATA",
    "PROGRAMDATA", "PROGRAMFILES", "PROGRAMFILES(X86)", "TEMP",
    "TMP",         "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "OS"};

// Install hints for the status line of a missing agent program, by adapter key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> INSTALLERS{{
    {"agy", "`winget install Google.AntigravityCLI`"},
    {"claude", "`winget install Anthropic.ClaudeCode`"},
    {"codex", "OpenAI's script from https://chatgpt.com/codex/install.ps1"},
}};

// The entries of `environ` whose names `names` lists, names compared in upper
// case; each keyed by the name as `names` writes it, in the order of
// `environ`.  When `environ` holds one name twice in different cases, the
// value met last wins.
Environ inherited(const Environ& environ, std::span<const std::string_view> names);
Environ inherited(const Environ& environ, const std::vector<std::string>& names);

// Windows programs take no locale from the environment: does nothing.
void utf8_ctype(Environ& env);

// The file name of one of the system's own programs: `name` + ".exe", always.
std::string program_name(std::string_view name);

// Where the executable search looks.  Absent members come from this process:
// PATH and PATHEXT from its environment, and `is_file` from the file system
// (an existing entry that is not a folder).  Tests give all three.
struct Search {
    std::optional<std::string> path;
    std::optional<std::string> pathext;
    std::function<bool(const std::string&)> is_file;
};

// An agent program as CreateProcess would start it: only an ".exe" found on
// the search path; a ".cmd" or ".bat" found first reads as not installed.
std::optional<std::string> find_cli(std::string_view command, const Search& search = {});

// The status line of an agent program that find_cli did not find, naming the
// installer for the adapter's key (`adapter`) and saying when the program is
// installed in a form that cannot be started (a ".cmd" file, say).  The
// adapter is given by its key and display name (`label`) so this table does
// not depend on the adapters.
std::string cli_missing_reason(std::string_view adapter, std::string_view label,
                               std::string_view command, const Search& search = {});

namespace detail {
// Whether the extension of the last component of `path`, compared without
// regard to case, is ".exe" (both separators count; ".exe" alone has none).
bool is_exe(std::string_view path);
}  // namespace detail

}  // namespace zarv::system::windows_env
