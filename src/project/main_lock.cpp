#include "project/main_lock.hpp"

#include "project/project.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zarv::project {

namespace fs = std::filesystem;

namespace {
// The pauses between tries: short at first, for a card commit that is about
// to end, then at most a quarter of a second.
constexpr double FIRST_PAUSE = 0.01;
constexpr double LONGEST_PAUSE = 0.25;
}  // namespace

fs::path main_lock_path(const fs::path& project_root) {
    return project_root / ZARV_DIRNAME / MAIN_LOCK_FILENAME;
}

MainLock::MainLock(const fs::path& project_root) : lock_(main_lock_path(project_root)) {}

bool MainLock::acquire(double wait) {
    fs::create_directories(lock_.path().parent_path());
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(std::max(wait, 0.0)));
    double next = FIRST_PAUSE;
    for (;;) {
        if (lock_.acquire(false)) return true;
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        const double seconds = std::min(next, left);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        next = std::min(next * 2, LONGEST_PAUSE);
    }
}

}  // namespace zarv::project
