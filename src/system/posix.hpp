// The POSIX implementation of the operating-system interface (macOS and
// Linux).  Callers never include this header: they use system/system.hpp, which
// re-exports these names into zarv::system.
//
// Every descriptor opened here is close-on-exec, and a started child gets
// only its three standard streams.
#pragma once

#include "terminal/session.hpp"
#include "system/posix_env.hpp"
#include "system/records.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zarv::system::posix {

// ---- an agent session's environment and the agent programs -------------------------
// Taken unchanged from this system's environment table.
using posix_env::Environ;
using posix_env::INHERITED_ENV;
using posix_env::Search;
using posix_env::cli_missing_reason;
using posix_env::find_cli;
using posix_env::inherited;
using posix_env::program_name;
using posix_env::utf8_ctype;

// ---- files and locks ----------------------------------------------------------

// An exclusive lock on a file that the operating system drops when the
// holder's descriptor closes, also when its process ends in any way.  Two
// FileLock objects exclude each other whether they live in two processes or
// in one.  The lock file is created when missing (its folder must exist) and
// is never written or removed.  Destroying a held lock releases it.
class FileLock {
public:
    explicit FileLock(std::filesystem::path path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;

    // Takes the lock.  wait=true blocks until it is free and returns true;
    // wait=false returns false at once when another holder has it.  A second
    // acquire on a holder that holds the lock throws std::runtime_error
    // "<path> is already locked by this holder.".  Other failures of the
    // operating system are thrown as std::system_error.
    bool acquire(bool wait);
    // Gives the lock back; nothing when not held.
    void release();
    bool held() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

private:
    friend class LockSharedWithChildren;
    std::filesystem::path path_;
    int fd_ = -1;
};

// While one lives, the children that this thread starts with run_bounded or
// start_tree hold `lock` with this process: the lock stays taken until the
// last holder ends, also when this process dies while such a child still
// works under it.  Agents' terminals and background processes never get it.
// The lock must be held and outlive this object; one per thread at a time.
class LockSharedWithChildren {
public:
    explicit LockSharedWithChildren(const FileLock& lock);
    ~LockSharedWithChildren();
    LockSharedWithChildren(const LockSharedWithChildren&) = delete;
    LockSharedWithChildren& operator=(const LockSharedWithChildren&) = delete;

private:
    int previous_;
};

// Whether some process holds path's FileLock, asked without ever taking it.
// A missing lock file reads as not held.
bool lock_held(const std::filesystem::path& path);

// Renames source over target in one step.
void replace(const std::filesystem::path& source, const std::filesystem::path& target);

// A new file prefix + random part + suffix in dir, created exclusively with
// mode 0600, open for reading and writing and close-on-exec.
TempFile mkstemp(const std::filesystem::path& dir, const std::string& prefix = "tmp",
                 const std::string& suffix = "");

// Mode 0644 for a file made by mkstemp that other users must read.
void readable_by_all(int fd);

// A read-only descriptor of path that never goes through a final symbolic
// link (ELOOP) and never blocks (a FIFO opens at once).  The caller checks
// with fstat that it is a regular file, and closes it.
int open_regular(const std::filesystem::path& path);

// The error callback of a recursive tree removal: here a file's own mode
// never stops its removal, so `error` is thrown again unchanged.
void remove_read_only(const std::function<void(const std::filesystem::path&)>& function,
                      const std::filesystem::path& path, std::exception_ptr error);

// Whether a failed link creation means this account may not make links:
// never on POSIX systems.
bool links_refused(const std::error_code& error);
bool links_refused(const std::system_error& error);

// ---- process trees --------------------------------------------------------------

class ProcessTree;

// The exit code recorded for a child whose status was lost (reaped by
// someone else): a failure, never mistaken for success.
inline constexpr int LOST_EXIT_CODE = 255;

// Gives SIGCHLD its default action.  A process started with SIGCHLD ignored
// (which exec passes on) has its children's statuses discarded by the
// kernel; every entry calls this first so that no child's exit is lost.
void restore_child_signals();

// The default search path of a child whose environment has no PATH.
inline constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";

// The program as exec will run it: a word with a slash as it is (relative
// to the child's folder); a bare name along the absolute folders of
// `search` (a PATH value).  std::system_error ENOENT when it is nowhere,
// EACCES when it is found only where this user may not run it.
std::string find_program_on(const std::string& name, const std::string& search);

namespace detail {
// Starts argv; own_group makes the child the leader of a new session, whose
// process group kill_tree then ends.  Without it kill_tree ends the child
// alone.  pipe_ignored starts the child with SIGPIPE ignored (which the
// programs it starts inherit) instead of at its default; this process then
// ignores SIGPIPE too, if it did not already.
std::unique_ptr<ProcessTree> start_child(const std::vector<std::string>& argv, const StartOptions& options,
                                         bool own_group, bool pipe_ignored = false);
// Waits until the child has ended and reaps it (its exit code), until the
// deadline passes or, with watch_stop, until a stop signal has been caught
// (absent then).
std::optional<int> wait_child(ProcessTree& tree, std::optional<std::chrono::steady_clock::time_point> deadline,
                              bool watch_stop);
}  // namespace detail

// A started child that leads a new session, so its process group is the tree
// of everything it starts.  kill_tree may be called from any thread while
// another reads the pipes or waits; it and the reap are serialised, so the
// kill never reaches a group id that was reaped and reused.  A tree that is
// destroyed before its child was reaped kills the tree and reaps the child.
class ProcessTree {
public:
    ~ProcessTree();
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;

    int pid() const { return pid_; }
    const std::vector<std::string>& args() const { return args_; }
    // The exit code once the child has been reaped (minus the signal number
    // when a signal ended it; LOST_EXIT_CODE when its status was lost);
    // absent before.
    std::optional<int> returncode() const;
    // Reaps the child when it has ended, without blocking.
    std::optional<int> poll();
    // Waits for the child's end and reaps it.
    int wait();
    // Waits up to `timeout` seconds; absent when the child still runs.
    std::optional<int> wait(double timeout);

    // The caller's ends of the pipes asked for at the start; -1 when the
    // stream was not a pipe or has been closed.
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    void close_stdin();
    void close_stdout();
    void close_stderr();

    // True from the moment kill_tree sent its kill.
    bool killed() const { return killed_.load(); }
    // SIGKILL to the child's process group; nothing once the child has been
    // reaped.  "No such group" and "not permitted" are ignored.
    void kill_tree();
    // Lets go of the tree after the wait: nothing to do here.
    void release();

private:
    friend std::unique_ptr<ProcessTree> detail::start_child(const std::vector<std::string>&, const StartOptions&,
                                                            bool, bool);
    friend std::optional<int> detail::wait_child(ProcessTree&, std::optional<std::chrono::steady_clock::time_point>,
                                                 bool);
    ProcessTree() = default;
    // Reaps the child without blocking; the caller holds mutex_.
    bool reap_locked();

    int pid_ = -1;
    int pidfd_ = -1;  // readable once the child has ended (Linux); -1 elsewhere
    bool own_group_ = true;
    std::vector<std::string> args_;
    int in_ = -1, out_ = -1, err_ = -1;
    std::atomic<bool> killed_{false};
    mutable std::mutex mutex_;  // serialises kill_tree with the reap
    std::optional<int> returncode_;
};

// Starts argv as a ProcessTree with the caller's options.  A child that
// cannot start (missing program or folder, no permission) throws the
// operating system's error as std::system_error; nothing is left running.
std::unique_ptr<ProcessTree> start_tree(const std::vector<std::string>& argv, const StartOptions& options = {});

// Runs argv to its end.  `timeout` (seconds) absent: no limit.  `input` is
// written to the child's standard input, which is then closed; without it
// standard input is inherited.  A non-zero exit is a result.  Past the
// time-out the child's whole process group is killed, its pipes are not read
// any further and TimeoutExpired is thrown.  A stop signal caught by
// catch_stop_signals ends the child and throws Interrupted.  A child that
// cannot start throws std::system_error.
CompletedRun run_bounded(const std::vector<std::string>& argv, std::optional<double> timeout,
                         const std::optional<std::string>& input = std::nullopt, const RunOptions& options = {});

// Reads a child's pipes as their data comes, in the caller's thread.
class PipeReader {
public:
    // `streams`: readable descriptors in order (their index is their tag);
    // `chunk`: the most bytes one read takes from one stream.  The reader
    // does not own the descriptors.
    PipeReader(std::vector<int> streams, std::size_t chunk);

    // True while some stream has not ended.
    bool open() const;
    // What came within `timeout` seconds: at most one chunk per ready
    // stream; empty data says that stream ended (reported once); an empty
    // list says the time ran out.  Returns as soon as any stream is ready.
    std::vector<PipeChunk> read(double timeout);
    // Releases the readiness wait; the streams stay open.
    void close();

private:
    std::vector<int> fds_;       // -1 once a stream has ended
    std::size_t chunk_;
};

// Starts argv to outlive the caller: a new session, standard streams on the
// null device, never waited for by the caller (it is reaped in the
// background so it leaves no zombie).
BackgroundProcess start_background(const std::vector<std::string>& argv);

// Opens the install's desktop app around the host program with `args`,
// waits for the opener and returns its exit code.
int open_bundled_app(const std::filesystem::path& program, const std::vector<std::string>& args);

// ---- signals and standard input ----------------------------------------------------

// SIGTERM and SIGINT call `stop` on the event loop's thread through `loop`,
// never in signal context.  The handlers stay for the life of the process.
void on_stop_signals(LoopPost loop, std::function<void()> stop);

// A descriptor from which one thread reads standard input to its end: 0.
int private_stdin();

// Nothing to do on POSIX systems: a Load is cancelled with SIGTERM.
void watch_load_cancel();

// Nothing to do on POSIX systems: the stop protocol and the terminal's
// hang-up end the agents.
void enter_host_job();

// The file of the running program as the system records it (not the link
// or PATH entry it was started through; links inside it may remain).
// std::filesystem::filesystem_error when the system cannot say.
std::filesystem::path executable_path();

// The class that runs one agent in a terminal: PtySession once the
// terminal-session module is linked in; until then its spawn refuses.
pty_session::SessionClass session_class();

// The one mechanism for a stop signal that must end long waits: after
// catch_stop_signals(), SIGINT and SIGTERM only set a flag and wake the
// waits, which end their child and throw Interrupted.
void catch_stop_signals();
// The first stop signal caught, if any.
std::optional<int> stop_signal();
// Throws Interrupted when a stop signal has been caught.
void check_stop();
// A descriptor that turns readable once a stop signal has been caught; waits
// add it to their poll set.  Its pipe and the one of on_stop_signals are made
// together on first use (the first bounded run, for one) and stay open as
// long as the process.
int stop_wakeup_fd();

namespace detail {
// The terminal-session module hands its spawn to session_class() here when
// it is loaded (the operating-system layer does not link against it).
using SessionSpawn = std::unique_ptr<pty_session::AgentSession> (*)(const orchestrator::SpawnSpec& spec,
                                                                    pty_session::OutputCallback on_output,
                                                                    int rows, int cols);
void register_session_spawn(SessionSpawn spawn);
// Forgets a caught stop signal (tests only).
void reset_stop();
// Throws the operating-system error `err` as std::system_error whose
// message starts with `what` (a path or a program).
[[noreturn]] void throw_errno(int err, const std::string& what);
}  // namespace detail

}  // namespace zarv::system::posix
