// Small helpers for the project-layer tests: file modes and times, folder
// listings, and a forked child that runs one write under a file-size limit so
// the write fails part-way as it would on a full disk.
#pragma once

#include "support/testenv.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zarv::testing {

#ifdef _WIN32
// Windows files have no permission bits, nor a file-size limit that a
// child could run under: the tests that look at them are skipped there
// (tests/windows/skips.txt), and these stand-ins only let them build.
inline unsigned mode_of(const fs::path&) { return 0; }
inline int run_with_file_limit(std::size_t, const std::function<void()>&, bool = false) { return -1; }
#else
// The permission bits of a file (links not followed).
inline unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}
#endif

// The names in a folder, sorted.
inline std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

// Sets a file's modification time an hour back, so a rewrite would show.
inline fs::file_time_type age(const fs::path& p) {
    auto t = fs::last_write_time(p) - std::chrono::hours(1);
    fs::last_write_time(p, t);
    return fs::last_write_time(p);
}

#ifndef _WIN32
// Runs `work` in a forked child whose files may not grow beyond `limit`
// bytes; returns 0 when `work` returned, 1 when it threw, other values when
// the child died otherwise.
inline int run_with_file_limit(std::size_t limit, const std::function<void()>& work, bool crash = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // With `crash` the signal keeps its default action and ends the
        // process in the middle of the write, as a crash would.
        if (!crash) std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        int code = 0;
        try {
            work();
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}
#endif

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~EnvVar() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Changes the process's current folder for the life of the object.
class InFolder {
public:
    explicit InFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(old_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path old_;
};

}  // namespace zarv::testing
