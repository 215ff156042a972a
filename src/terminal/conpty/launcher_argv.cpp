/*
 * Builds the launcher's words: the job name, "--", then the agent's argv, passed to
 * agent_assets::own_command under "zarv.launch".
 */
#include "terminal/conpty/launcher_argv.hpp"

#include "adapters/agent_assets.hpp"

namespace zarv::conpty_session {

std::vector<std::string> launcher_argv(const std::string& job_name, const std::vector<std::string>& argv) {
    std::vector<std::string> args;
    args.reserve(argv.size() + 2);
    args.push_back(job_name);
    // The launcher's parse takes every word after this "--" unchanged, so an agent argument that
    // is itself "--" survives.
    args.emplace_back("--");
    args.insert(args.end(), argv.begin(), argv.end());
    return agent_assets::own_command("zarv.launch", args);
}

}  // namespace zarv::conpty_session
