// Automatic flow: the host starts ready cards by itself, oldest first, into
// the places that the worker cap leaves free, and switches itself off, with
// its reason kept, when a start fails for any reason but the card not being
// ready yet or having been moved (cancelled) by someone else since it was
// read as ready.  Also the two counts other steps use: the cap and the free
// places.
#include "host/host.hpp"

#include "agent_settings/agent_settings.hpp"

namespace zarv::host {

namespace {

// Whether the task is cancelled now; false when it cannot be read.
bool cancelled_now(const std::filesystem::path& root, std::int64_t task_id) {
    try {
        return db::get_task(root, task_id).status == db::TaskStatus::CANCELLED;
    } catch (const db::ZarvDataError&) {
        return false;
    }
}

}  // namespace

void SessionManager::set_auto_flow(bool on) {
    auto_flow = on;
    flow_stopped.reset();
}

int SessionManager::worker_cap() const {
    // An empty list of usable programs: reading the cap runs no agent
    // program, and a saved change counts from the next call.
    return static_cast<int>(agent_settings::worker_cap(agent_settings::load(root, {}).settings));
}

int SessionManager::free_places() const {
    // Only running workers take a place: QA and tasks in checking do not.
    const auto running = db::find_tasks_by_status(root, db::TaskStatus::RUNNING);
    return worker_cap() - static_cast<int>(running.size());
}

std::vector<std::string> SessionManager::auto_start() {
    if (!auto_flow) return {};
    int free = free_places();
    if (free <= 0) return {};
    std::vector<std::string> lines;
    for (const db::Task& task : db::ready_tasks(root)) {
        if (free <= 0) break;
        try {
            // Called directly, so that the orchestrator's and the database's
            // errors keep their own kinds.
            launch(orchestrator::prepare_worker(root, task.id));
        } catch (const orchestrator::NotReadyError&) {
            // Waits for other cards, or its card is not on main yet: a later
            // tick tries again.
            continue;
        } catch (const orchestrator::ConcurrentChangeError&) {
            // Cancelled (or started) by another process after the ready
            // read; the start did nothing and the card is no longer ours.
            continue;
        } catch (const std::exception& error) {
            if (!is_step_error(error)) throw;
            // A cancel that landed before the start read the task: the start
            // refused a card that is no longer pending, which is no failure
            // of AUTO-FLOW's.
            if (cancelled_now(root, task.id)) continue;
            auto_flow = false;
            flow_stopped = task.task_id() + " could not start: " + error.what();
            lines.push_back(task.task_id() + ": AUTO-FLOW failed to start it and is off \u2014 " + error.what());
            break;
        }
        --free;
        lines.push_back(task.task_id() + ": started by AUTO-FLOW");
    }
    return lines;
}

}  // namespace zarv::host
