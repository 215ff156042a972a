// An agent session's environment and the lookup of agent programs on macOS
// (and Linux).  Plain code: it asks the operating system nothing but the
// file tests of the program search, so it loads and answers everywhere.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::system::posix_env {

// An environment as an ordered list of (name, value) entries; names are
// unique within one environment.
using Environ = std::vector<std::pair<std::string, std::string>>;

// The variables an agent session takes from the host's environment, in order.
inline constexpr std::array<std::string_view, 9> INHERITED_ENV{
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE"};

// The character-set locale an agent gets when its environment names none.
// macOS spells it "UTF-8"; Linux has no such locale and takes "C.UTF-8".
#ifdef __APPLE__
inline constexpr std::string_view UTF8_CTYPE = "UTF-8";
#else
inline constexpr std::string_view UTF8_CTYPE = "C.UTF-8";
#endif

// The entries of `environ` whose names `names` lists, compared exactly, in the
// order of `names`.  `environ` is not changed; a listed name it lacks is
// simply missing from the result.
Environ inherited(const Environ& environ, std::span<const std::string_view> names);
Environ inherited(const Environ& environ, const std::vector<std::string>& names);

// Gives a session's environment a UTF-8 character set, in place: nothing when
// LC_ALL is set and non-empty; else LC_CTYPE becomes UTF8_CTYPE unless the
// locale in force (LC_CTYPE, else LANG) already names UTF-8.
void utf8_ctype(Environ& env);

// The file name of one of the system's own programs ("zarv", "zarv-mcp").
std::string program_name(std::string_view name);

// Where the program search looks.  An absent `path` is this process's PATH
// (the system's default search path when PATH is unset).
struct Search {
    std::optional<std::string> path;
};

// An agent program as it would be started, found without running anything:
// a command with a folder part is examined where it points; a bare name is
// looked for in each folder of the search path in turn, and the first
// executable file is returned as that folder joined with the name.
std::optional<std::string> find_cli(std::string_view command, const Search& search = {});

// The status line of an agent program that find_cli did not find.  The
// adapter is given by its key (`adapter`: "claude", "codex", "agy") and its
// display name (`label`), so this table does not depend on the adapters.
// Only `label` matters here; the signature matches the Windows table's.
std::string cli_missing_reason(std::string_view adapter, std::string_view label,
                               std::string_view command, const Search& search = {});

}  // namespace zarv::system::posix_env
