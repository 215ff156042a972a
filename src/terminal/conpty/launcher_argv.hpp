// The argument list that starts an agent of a Windows session through this
// program's own launcher, which joins the session's job before it starts
// the agent.
#pragma once

#include <string>
#include <vector>

namespace zarv::conpty_session {

// This program's own path, "launch", `job_name`, "--" and `argv` unchanged.
std::vector<std::string> launcher_argv(const std::string& job_name, const std::vector<std::string>& argv);

}  // namespace zarv::conpty_session
