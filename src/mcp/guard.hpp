// The command guard: the short process each agent program runs as its
// pre-tool hook before every shell command.  It refuses a command line that
// names both the host's own database file and sqlite, and answers in the form
// of the agent program that asked.  It is against mistakes, not against an
// agent set on getting around it, and it fails open: a guard that cannot run
// lets the command through.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::guard {

// The database's file name, lower case.
inline constexpr std::string_view PROTECTED = "zarv.db";
inline constexpr std::string_view SQLITE = "sqlite";
inline constexpr std::string_view REASON =
    "zarv: .zarv/zarv.db is zarv's own database and belongs to its host. Other SQLite files are fine.";

// Whether one shell command line is refused: it holds both PROTECTED and
// "sqlite", anywhere and in any letter case.
bool blocked(std::string_view line);

// The guard's process entry.  argv[0] is the agent program's word ("claude",
// "codex" or "agy"; an empty list counts as "agy").  Reads the hook payload
// from standard input and answers on standard output or standard error;
// returns the exit status: 0, 2 for a command Claude Code or Codex must not
// run, 1 for a payload of an unexpected shape.
int main(const std::vector<std::string>& argv);
// The same over the given streams.
int main(const std::vector<std::string>& argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace zarv::guard
