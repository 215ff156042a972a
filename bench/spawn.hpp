// Starting a program for a benchmark: spawned directly (no shell; a bare
// name is looked up on PATH), standard input from a file, standard output
// and error to files (/dev/null unless told), in a given folder; waits for
// its exit and returns what it cost as the kernel counts it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zarv::bench {

struct Spawn {
    std::vector<std::string> argv;
    std::filesystem::path input = "/dev/null";
    std::filesystem::path output = "/dev/null";
    std::filesystem::path cwd;  // empty: this process's
    std::vector<std::string> extra_env;
};

struct Usage {
    int exit_code = 0;
    double cpu_seconds = 0;  // user and system
    long minor_faults = 0;
};

// The program beside this benchmark in the build folder.
inline std::filesystem::path built_program(const std::string& name) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot read /proc/self/exe");
    return self.parent_path() / name;
}

// The environment block of a spawn, made once before timing.
class Environment {
public:
    explicit Environment(const std::vector<std::string>& extra) : text_(extra) {
        for (char** e = environ; *e; ++e) text_.emplace_back(*e);
        for (std::string& e : text_) block_.push_back(e.data());
        block_.push_back(nullptr);
    }
    char** block() { return block_.data(); }

private:
    std::vector<std::string> text_;
    std::vector<char*> block_;
};

inline Usage run_once(const Spawn& spawn, char** env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, spawn.input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, spawn.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!spawn.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spawn.cwd.c_str());
    std::vector<char*> args;
    for (const std::string& a : spawn.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + spawn.argv[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    if (!WIFEXITED(status)) throw std::runtime_error(spawn.argv[0] + " did not exit normally");
    Usage out;
    out.exit_code = WEXITSTATUS(status);
    out.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    out.minor_faults = usage.ru_minflt;
    return out;
}

}  // namespace zarv::bench
