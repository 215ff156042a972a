// The Windows launcher, the first process of every agent session on
// Windows: `zarv-host launch <job name> -- <argv...>`.  Windows puts a
// process into a job only after it has started, and the pseudo console
// cannot start a process suspended, so the host starts this launcher under
// the session's pseudo console; the launcher joins the session's job by name,
// lets go of its handle and only then starts the agent on the same console,
// waits for it and ends with its exit code, bit for bit.
//
// parse and exit_code are plain code; the rest runs on Windows only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::launch {

// Exit code of a usage error (and of a launcher without job objects).
inline constexpr int EXIT_USAGE = 2;
// Exit code when the job cannot be joined or the agent cannot be started.
inline constexpr int EXIT_NOT_STARTED = 127;
inline constexpr std::string_view USAGE = "usage: zarv-host launch <job name> -- <argv...>";

// Puts the calling process into the named job; throws the operating
// system's error (std::system_error).
using JoinFunction = std::function<void(const std::string& name)>;

// The job name and the agent's argv, or none for words that are not
// `<job name> -- <program> [args...]` with a non-empty job name.  The words
// after "--" are taken unchanged, a further "--" included.
std::optional<std::pair<std::string, std::vector<std::string>>> parse(const std::vector<std::string>& argv);

// The process exit code for a Windows exit code: codes from 2**31 on become
// code - 2**32, so the 32 bits reach the process's end unchanged.
int exit_code(std::int64_t code);

// Parses `argv` (the words after "launch"), joins the job with `join` (the
// named job of Windows when none is given), runs the agent and returns the
// process's exit code.  Messages go to standard error, one line each.
int main(const std::vector<std::string>& argv, const std::optional<JoinFunction>& join = std::nullopt);

// Starts the agent `command` on this process's console and waits for it,
// with Ctrl+C and Ctrl+Break left to the agent.  The agent's exit code as
// Windows reports it (unsigned 32 bits), or EXIT_NOT_STARTED when it could
// not start (the message is written then).
std::int64_t run(const std::vector<std::string>& command);

namespace detail {
// Opens the named job, joins it and closes the handle again, also when the
// join failed.
void join_job(const std::string& name);
// Clears the console's Ctrl+C ignore flag of this process.
void clear_ignore_flag();
// Makes the console's input and output this process's standard handles
// where the present ones are not console handles.
void console_standard_handles();
}  // namespace detail

}  // namespace zarv::launch
