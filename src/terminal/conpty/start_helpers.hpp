// Pure helpers for starting an agent under the Windows pseudo console: the
// command line, the environment block and the search for the program file.
// They call no Windows interface; path rules are those of the running system.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarv::conpty_session {

// An environment in the order in which its entries were added.
using Environment = std::vector<std::pair<std::string, std::string>>;

// One Windows command line that the C runtime splits back into `argv`.
std::string command_line(const std::vector<std::string>& argv);

// "NAME=value" entries, each ended by a NUL, in the mapping's order (without
// the closing extra NUL of a process-creation block).
std::string environment_block(const Environment& env);

// The file to start for `program`, or none: ".exe" added first when it has
// no extension; a bare name along the PATH of `env` only (never in `cwd`),
// a name with a folder part from `cwd`.
std::optional<std::string> find_program(const std::string& program, const Environment& env,
                                        const std::string& cwd);

}  // namespace zarv::conpty_session
