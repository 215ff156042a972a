// Records and errors shared by every implementation of the operating-system
// interface.  Callers reach them through system/system.hpp (zarv::system).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarv::system {

// A child's whole environment: name to value.
using Environment = std::map<std::string, std::string>;

// What one standard stream of a started child is connected to.
enum class Stream {
    inherit,  // the caller's own stream
    null,     // the null device
    pipe,     // a new pipe whose other end the caller gets
};

// How start_tree starts a child.  Absent cwd: the caller's folder; absent
// env: the caller's environment.  A given env is the child's whole
// environment (it is not laid over the caller's).
struct StartOptions {
    std::optional<std::filesystem::path> cwd;
    std::optional<Environment> env;
    Stream in = Stream::inherit;
    Stream out = Stream::inherit;
    Stream err = Stream::inherit;
};

// Further options of run_bounded.
struct RunOptions {
    std::optional<std::filesystem::path> cwd;
    // The child's whole environment when given; the caller's otherwise.
    std::optional<Environment> env;
    // Capture standard output and error (else the child writes to the
    // caller's own streams and the record's out and err stay empty).
    bool capture = true;
    // Decode captured output as UTF-8 with undecodable bytes replaced by
    // U+FFFD, and turn every CR LF pair and lone CR into "\n".
    bool text = false;
};

// The record of a child that ran to its end.  `returncode` is the exit code,
// or minus the signal number when a signal ended the child.  `out` and `err`
// hold bytes, or UTF-8 text when RunOptions::text was set.
struct CompletedRun {
    std::vector<std::string> args;
    int returncode = 0;
    std::string out;
    std::string err;
};

// run_bounded passed its time limit; the child's process group was killed.
class TimeoutExpired : public std::runtime_error {
public:
    TimeoutExpired(std::vector<std::string> args, double timeout);
    const std::vector<std::string>& args() const { return args_; }
    double timeout() const { return timeout_; }

private:
    std::vector<std::string> args_;
    double timeout_;
};

// A stop signal (SIGINT, SIGTERM) arrived while the process waited for a
// child or a long operation; the child has been ended.  Command-line entry
// points turn it into exit code 130.
class Interrupted : public std::runtime_error {
public:
    explicit Interrupted(int signal_number);
    int signal_number() const { return signal_; }

private:
    int signal_;
};

// A new temporary file: its open descriptor (owned by the caller) and path.
struct TempFile {
    int fd;
    std::filesystem::path path;
};

// One piece read by PipeReader: the stream's index in the list it was given,
// and the bytes read (empty: that stream has ended).
struct PipeChunk {
    int index;
    std::string data;
};

// A handle on a process started to outlive the caller; nobody waits for it.
struct BackgroundProcess {
    int pid;
    std::vector<std::string> args;
};

// How an event loop runs a callable on its own thread (the loop's
// "call soon, thread-safe").
using LoopPost = std::function<void(std::function<void()>)>;

}  // namespace zarv::system
