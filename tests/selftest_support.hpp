// Shared pieces of the connections and self-test tests.
#pragma once

#include "selftest.hpp"
#include "support/testenv.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarv::testing {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The test binary started as `selftest --background` (what a launched
// background run is here) only notes the launch in this file of the config
// folder and ends; see selftest_test.cpp.
inline std::filesystem::path launch_log() { return selftest::config_dir() / "launched"; }

inline int launches() {
    std::error_code ec;
    if (!std::filesystem::exists(launch_log(), ec)) return 0;
    std::string text = read_file(launch_log());
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Waits up to 20 s for at least `n` launches (they are detached processes).
inline int wait_launches(int n) {
    for (int i = 0; i < 400 && launches() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return launches();
}

// A child process that holds the self-test lock until it is killed.
class LockHolder {
public:
    LockHolder() {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            std::unique_ptr<zarv::system::FileLock> held = selftest::lock(false);
            char byte = held ? '1' : '0';
            (void)!::write(ready[1], &byte, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ok_ = ::read(ready[0], &byte, 1) == 1 && byte == '1';
        ::close(ready[0]);
    }
    ~LockHolder() { end(); }
    bool ok() const { return ok_; }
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
