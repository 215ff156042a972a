#include "support/wait.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace zarv::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

#ifdef _WIN32

// Wine has neither /proc nor a debugger that attaches: the report names the
// test and the process only.
void print_proc_threads() {}
bool print_gdb_stacks() { return false; }
int process_id() { return ::_getpid(); }

#else

int process_id() { return ::getpid(); }

// The first line of a small file, or "" (a thread that ended meanwhile).
std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Each thread's id, name and scheduler state: what /proc tells without a
// debugger.
void print_proc_threads() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
        const std::string stat = first_line(entry.path() / "stat");
        // "tid (name) S ...": the state is the first word after the name.
        const std::size_t close = stat.rfind(')');
        const std::string state = close == std::string::npos ? "?" : stat.substr(close + 2, 1);
        std::cerr << "  thread " << entry.path().filename().string() << " \"" << first_line(entry.path() / "comm")
                  << "\" state " << state << " waiting in " << first_line(entry.path() / "wchan") << "\n";
    }
}

// Runs gdb on this process; false when it could not run or did not finish
// in time (it is then killed).
bool print_gdb_stacks() {
    const std::string pid = std::to_string(::getpid());
    std::vector<std::string> args = {"gdb",  "-nx",  "-batch", "-p", pid, "-ex", "set pagination off",
                                     "-ex",  "info threads", "-ex", "thread apply all bt"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Where only a process's ancestors may trace it, gdb (a child) is let in
    // explicitly.
#ifdef PR_SET_PTRACER
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
#endif
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // gdb's own output goes where the test's errors go; it reads nothing.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t child = -1;
    const int rc = ::posix_spawnp(&child, "gdb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;

    // gdb reading the symbols of a large sanitizer build takes a while on
    // a busy machine; it never gets more than 45 s, so that a watchdog's
    // report ends before the test runner's time limit.
    const auto deadline = Clock::now() + std::chrono::seconds(45);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            std::cerr << "(gdb did not finish within 45 s)\n";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#endif

}  // namespace

void print_thread_stacks(const std::string& why) {
    try {
        std::cerr << "\n==== " << why << "\n==== the threads of process " << process_id() << ":\n";
        print_proc_threads();
        std::cerr << "==== their stacks:" << std::endl;
        if (!print_gdb_stacks()) std::cerr << "(no stacks: gdb is missing or could not attach)\n";
        std::cerr << "==== end of the stacks" << std::endl;
    } catch (...) {
        // A report that failed must not hide the failure it reports.
    }
}

::testing::AssertionResult wait_until(const std::function<bool()>& done, double seconds, const std::string& what) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!done()) {
        if (Clock::now() >= deadline) {
            // One last look: the wait may have lost the processor just
            // before the condition came true.
            if (done()) break;
            std::ostringstream message;
            message << "waited " << seconds << " s for " << what << ", in vain";
            print_thread_stacks(message.str());
            return ::testing::AssertionFailure() << message.str();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionSuccess();
}

std::string shell_write_whole(const std::string& words, const std::string& path) {
    auto quoted = [](const std::string& word) {
        std::string out = "'";
        for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    const std::string part = quoted(path + ".part");
    return "echo " + words + " > " + part + " && mv -f " + part + " " + quoted(path);
}

::testing::AssertionResult wait_for_file(const std::string& path, std::string& content, double seconds) {
    ::testing::AssertionResult found = wait_for("the file " + path, [&] { return fs::exists(path); }, seconds);
    if (!found) return found;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    content = all.str();
    return ::testing::AssertionSuccess();
}

int read_pid_file(const std::string& path, double seconds) {
    std::string text;
    const ::testing::AssertionResult found = wait_for_file(path, text, seconds);
    if (!found) {
        ADD_FAILURE() << found.message();
        return -1;
    }
    try {
        const int pid = std::stoi(text);
        if (pid > 0) return pid;
    } catch (const std::exception&) {
    }
    ADD_FAILURE() << path << " holds no process id: \"" << text << "\"";
    return -1;
}

}  // namespace zarv::testing
