// Linked into every test program: a test that runs longer than
// WATCHDOG_SECONDS (or ZARV_TEST_WATCHDOG seconds; 0 turns it off) is
// reported with the stack of every thread and the program ends with a
// failure, so that a hang shows where it hangs instead of running into the
// test runner's time limit.
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>

namespace zarv::testing {
namespace {

using Clock = std::chrono::steady_clock;

double watchdog_seconds() {
    if (const char* text = std::getenv("ZARV_TEST_WATCHDOG"); text && *text) return std::atof(text);
    return WATCHDOG_SECONDS;
}

// Never destroyed: its thread may still wait on it while the program ends.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Clock::time_point> deadline;
    std::string test;
    bool started = false;
    bool fired = false;  // the program is being ended
};

void watch(State& s, double seconds) {
    pthread_setname_np(pthread_self(), "zarv-watchdog");
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        if (!s.deadline) {
            s.changed.wait(lock);
            continue;
        }
        const Clock::time_point deadline = *s.deadline;
        if (s.changed.wait_until(lock, deadline) == std::cv_status::no_timeout || Clock::now() < deadline) continue;
        if (s.deadline != deadline) continue;
        const std::string test = s.test;
        s.fired = true;
        lock.unlock();
        std::cout << std::flush;
        print_thread_stacks(test + " has run for more than " + std::to_string(static_cast<int>(seconds)) +
                            " s: ended by the test watchdog");
        std::cerr << "FAILED: " << test << " did not finish within " << seconds << " s" << std::endl;
        std::_Exit(1);
    }
}

// Held by a global so that it is never freed, and never counted as a leak.
State* const state = new State;

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    explicit Watchdog(double seconds) : seconds_(seconds), state_(state) {}

    void OnTestStart(const ::testing::TestInfo& info) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->started) {
            std::thread(watch, std::ref(*state_), seconds_).detach();
            state_->started = true;
        }
        state_->test = std::string(info.test_suite_name()) + "." + info.name();
        state_->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds_));
        state_->changed.notify_all();
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        std::unique_lock<std::mutex> lock(state_->mutex);
        // A test that ends while the watchdog reports it has failed all the
        // same: the watchdog ends the program once the stacks are printed.
        if (state_->fired) {
            lock.unlock();
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        state_->deadline.reset();
        state_->changed.notify_all();
    }

private:
    const double seconds_;
    State* const state_;
};

const bool registered = [] {
    const double seconds = watchdog_seconds();
    if (seconds > 0) ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(seconds));
    return true;
}();

}  // namespace
}  // namespace zarv::testing
