// Shared pieces of the connections and self-test tests.
#pragma once

#include "selftest/selftest.hpp"
#include "support/selftest_lock.hpp"
#include "support/testenv.hpp"
#include "support/wait.hpp"

#include <chrono>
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

// A test in which only Claude Code (the fake one, installed and signed in)
// is found: Codex and agy point at programs that do not exist.
class OnlyClaudeTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        env.set("ZARV_CODEX_COMMAND", (root() / "missing" / "codex").string());
        env.set("ZARV_AGY_COMMAND", (root() / "missing" / "agy").string());
        env.unset("FAKE_CLAUDE_VERSION");
        env.unset("FAKE_CLAUDE_AUTH");
    }
    ScopedEnv env;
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

// Waits a bounded time for at least `n` launches (they are detached
// processes); the number seen.
inline int wait_launches(int n) {
    wait_for(std::to_string(n) + " self-test launches", [n] { return launches() >= n; });
    return launches();
}

// A child process that holds the self-test lock until it is killed.
using LockHolder = SelftestLockHolder;

}  // namespace zarv::testing
