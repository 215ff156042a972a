// Which agent program, model and effort a new session runs on, the
// program's preparation of the session's folder, and the notice that a task
// worktree is gone.
#include "orchestrator/orchestrator.hpp"

#include "agent_settings/agent_settings.hpp"

#include <iostream>

namespace zarv::orchestrator::detail {

namespace fs = std::filesystem;
namespace as = agent_settings;

namespace {

Choice from_resolved(const as::Resolved& resolved, bool with_permission) {
    return Choice{resolved.adapter, resolved.model, resolved.effort,
                  with_permission ? resolved.permission : std::nullopt};
}

}  // namespace

Choice adapter_for(const fs::path& root, const std::optional<db::Task>& task, const Attempts& previous) {
    const Programs& known = programs();
    const std::vector<const adapters::base::Adapter*> usable = known.usable();
    const as::Json settings = as::detail::load(root, usable, known.settings).settings;

    if (!task || previous.empty()) {
        try {
            if (!task) return from_resolved(as::detail::resolve_zuz(settings, usable, known.settings), true);
            const std::string level = task->complexity && !task->complexity->empty()
                                          ? *task->complexity
                                          : std::string(db::DEFAULT_COMPLEXITY);
            return from_resolved(as::detail::resolve_worker(settings, level, usable, known.settings), false);
        } catch (const as::SettingsError& e) {
            throw OrchestratorError(e.what(), std::current_exception());
        }
    }

    // A resumed conversation cannot move to another program: the retry stays
    // on the program of the task's first attempt.
    const std::string key = previous.front().cli && !previous.front().cli->empty() ? *previous.front().cli
                                                                                    : std::string(db::LEGACY_CLI);
    const adapters::base::Adapter* adapter = nullptr;
    for (const adapters::base::Adapter* candidate : usable) {
        if (candidate && candidate->name() == key) {
            adapter = candidate;
            break;
        }
    }
    if (!adapter) {
        const adapters::base::Adapter* registered = known.settings.find(key);
        const std::string label = registered ? std::string(registered->label()) : key;
        throw OrchestratorError(task->task_id() + " runs on " + label +
                                ", which is not connected or failed its self-test; a retry cannot move to another "
                                "CLI. Reconnect it in SETTINGS \u203a CONNECTIONS, or cancel the task.");
    }
    const std::string level =
        task->complexity && !task->complexity->empty() ? *task->complexity : std::string(db::DEFAULT_COMPLEXITY);
    const as::WorkerRow row = as::worker_row(settings, level);
    if (row.cli == key) return Choice{adapter, row.model, row.effort, std::nullopt};
    return Choice{adapter, previous.back().model, previous.back().effort, std::nullopt};
}

void trust(const Choice& choice, const fs::path& root, const fs::path& cwd, std::optional<std::int64_t> session_id) {
    try {
        choice.adapter->before_spawn(root, cwd);
    } catch (const adapters::base::SetupError& e) {
        const std::exception_ptr cause = std::current_exception();
        const std::string message = std::string(choice.adapter->label()) + " cannot start: " + e.what();
        if (session_id) rollback(root, *session_id);
        throw OrchestratorError(message, cause);
    } catch (const adapters::base::AdapterError& e) {
        // Not fatal: the program will ask the operator (to trust the folder)
        // or runs without a piece it can do without (agy's guard hook); the
        // start goes on and the host's log says why.
        std::cerr << choice.adapter->label() << ": " << e.what() << std::endl;
    }
}

void untrust(const fs::path& worktree) {
    for (const adapters::base::Adapter* adapter : programs().settings.known) {
        try {
            adapter->untrust_worktree(worktree);
        } catch (const adapters::base::AdapterError&) {
            // One program's failure must not keep the others from being told.
        }
    }
}

}  // namespace zarv::orchestrator::detail
