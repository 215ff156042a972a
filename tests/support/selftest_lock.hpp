// A second process that holds the machine's self-test lock, for the tests
// of what the self-test and the commands do while another run holds it.
#pragma once

#include "selftest/selftest.hpp"
#include "system/system.hpp"

#include <csignal>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace zarv::testing {

// A child process that holds the self-test lock until it is ended.
class SelftestLockHolder {
public:
    SelftestLockHolder() {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            std::unique_ptr<system::FileLock> held = selftest::lock(false);
            char byte = held ? '1' : '0';
            (void)!::write(ready[1], &byte, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ok_ = ::read(ready[0], &byte, 1) == 1 && byte == '1';
        ::close(ready[0]);
    }
    ~SelftestLockHolder() { end(); }
    SelftestLockHolder(const SelftestLockHolder&) = delete;
    SelftestLockHolder& operator=(const SelftestLockHolder&) = delete;
    // Whether the child got the lock.
    bool ok() const { return ok_; }
    // Ends the child, which lets the lock go.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace zarv::testing
