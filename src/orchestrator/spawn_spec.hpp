// The description of one agent session to run: everything the host needs to
// start the agent under a terminal.  Built only by the orchestrator's spawn
// description step; launched by the host; undone by rollback_spawn when the
// launch fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarv::orchestrator {

struct SpawnSpec {
    // The session's row id in the database.
    std::int64_t session_id = 0;
    // The session row's role as stored: zuz, apm, qa, zuz_review,
    // apm_review, or for a worker the task's assigned agent.
    std::string role;
    // The task number of a worker session; absent for every other session,
    // QA included.
    std::optional<std::int64_t> task_id;
    // The program to start and its arguments, the program first, exactly as
    // the agent is to be started.
    std::vector<std::string> argv;
    // The complete environment of the session, in the order it was built:
    // the agent gets these variables and no others.
    std::vector<std::pair<std::string, std::string>> env;
    // The folder in which the agent starts.
    std::filesystem::path cwd;
    // The task number that a QA session checks; absent for every other
    // session.
    std::optional<std::int64_t> qa_task = std::nullopt;

    // The task the session belongs to: task_id when set, else qa_task.
    std::optional<std::int64_t> task() const { return task_id ? task_id : qa_task; }
};

}  // namespace zarv::orchestrator
