// Bounded waits for the tests, and what they print when they run out.
//
// A test that waits for another thread or process never waits without a
// bound: the wait fails with what it waited for, and prints the stack of
// every thread of the test program first, so that a hang shows where it
// hangs.  Every test program also carries a watchdog (watchdog.cpp): a test
// that runs longer than WATCHDOG_SECONDS fails the same way, with the
// stacks, well before the test runner's own time limit.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zarv::testing {

// The default bound of a wait: long enough for a sanitizer build on two
// busy cores, well below the test runner's 300 s.
inline constexpr double WAIT_SECONDS = 60.0;
// The longest one test may run before the watchdog ends it (ZARV_TEST_WATCHDOG
// seconds when set): with the 45 s its report may take, still within the
// test runner's 300 s.
inline constexpr double WATCHDOG_SECONDS = 240.0;

// Prints `why` and the stack of every thread of this process on standard
// error: gdb in batch mode when it is there, else each thread's name and
// state from /proc.  Takes at most about a minute; never throws.
void print_thread_stacks(const std::string& why);

// Polls `done` every 5 ms until it holds or `seconds` pass.  When the time
// runs out (and `done` still does not hold): the stacks of every thread are
// printed, and the failure says what was waited for.
::testing::AssertionResult wait_until(const std::function<bool()>& done, double seconds = WAIT_SECONDS,
                                      const std::string& what = "the condition");
// The same with what is waited for first.
inline ::testing::AssertionResult wait_for(const std::string& what, const std::function<bool()>& done,
                                           double seconds = WAIT_SECONDS) {
    return wait_until(done, seconds, what);
}

// A shell command that writes `words` (shell words, e.g. "$$") and a
// newline into `path` whole: under another name first, then renamed into
// place, so that a file that exists is complete.
std::string shell_write_whole(const std::string& words, const std::string& path);

// A file written with shell_write_whole (or renamed into place in some other
// way), read once it exists; waits for it like wait_for.
::testing::AssertionResult wait_for_file(const std::string& path, std::string& content,
                                         double seconds = WAIT_SECONDS);

// The process id in a file written with shell_write_whole; waits for the
// file.  A missing file or one that holds no number fails the test and
// gives -1.
int read_pid_file(const std::string& path, double seconds = WAIT_SECONDS);

}  // namespace zarv::testing
