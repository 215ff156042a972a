// The host lock, the host's refusal and the kinds of failure a tick step
// survives.
#include "host/host.hpp"

#include "project/project.hpp"

namespace zarv::host {

namespace fs = std::filesystem;

namespace {
const char ALREADY_RUNNING[] = "A zarv host is already running for this project.";
}

namespace {
template <class... Kinds>
bool of_kinds(const std::exception& error, const std::tuple<Kinds...>*) {
    return (... || (dynamic_cast<const Kinds*>(&error) != nullptr));
}
}  // namespace

bool is_step_error(const std::exception& error) {
    return of_kinds(error, static_cast<const STEP_ERRORS*>(nullptr));
}

fs::path lock_path(const fs::path& project_root) {
    return project_root / project::ZARV_DIRNAME / LOCK_FILENAME;
}

HostLock::HostLock(const fs::path& project_root) : path(lock_path(project_root)), lock_(path) {}

void HostLock::acquire() {
    fs::create_directories(path.parent_path());
    if (!lock_.acquire(false)) throw HostError(ALREADY_RUNNING);
}

void HostLock::release() { lock_.release(); }

bool host_lock_held(const fs::path& project_root) {
    // Only asks: taking the lock, even for an instant, would refuse a host
    // that starts in that instant.
    return system::lock_held(lock_path(project_root));
}

}  // namespace zarv::host
