// One writer of main's checkout at a time.  Approve, cancel's card commit,
// the tool server's card commits and the start-up repair each change main's
// checkout or its branch assuming they are alone there; every one of them
// holds this lock for the whole of its change, in whichever process it runs.
#pragma once

#include "system/system.hpp"

#include <filesystem>
#include <string_view>

namespace zarv::project {

// The lock file, inside the project's own folder.
inline constexpr std::string_view MAIN_LOCK_FILENAME = "main.lock";
// How long a command waits for another one's change of main, in seconds.
inline constexpr double MAIN_LOCK_WAIT = 30.0;
// The refusal of a command that waited that long.
inline constexpr std::string_view MAIN_BUSY = "Another zarv command is changing main; try again in a moment.";

// <root>/.zarv/main.lock.  Computes only.
std::filesystem::path main_lock_path(const std::filesystem::path& project_root);

// The lock of one change of main's checkout.  The operating system drops it
// when its holder dies; a holder may hand it to its own children (share),
// which then keep it until they end too, so that a git merge that outlives
// a killed host still counts as a live owner.
class MainLock {
public:
    explicit MainLock(const std::filesystem::path& project_root);

    // Takes the lock, trying again until `wait` seconds have passed (0: one
    // try); false when another holder still has it then.
    bool acquire(double wait = MAIN_LOCK_WAIT);
    void release() { lock_.release(); }

    // The children that this thread starts while the returned object lives
    // hold the lock as well.  The lock must be held.
    system::LockSharedWithChildren share() const { return system::LockSharedWithChildren(lock_); }

private:
    system::FileLock lock_;
};

}  // namespace zarv::project
