// The line of a tick step that failed on one task, with its reason kept on
// the task so that the card shows why it waits.
#include "host/host.hpp"

namespace zarv::host {

std::string SessionManager::step_failed(std::int64_t task_id, const std::string& step, const std::exception& error) {
    const std::string message = error.what();
    // Takes effect only while the task awaits publication.
    db::set_auto_approve_error(root, task_id, message);
    return db::format_task_id(task_id) + ": " + step + " failed \u2014 " + message + "; waiting";
}

}  // namespace zarv::host
