// The Windows implementation of the operating-system interface.  Callers
// never include this header: they use system/system.hpp, which re-exports these
// names into zarv::system, the same names as the POSIX implementation's.
//
// Processes go into job objects (windows_job.hpp): a process tree starts
// suspended, joins a kill-on-close job of its own and only then runs, so the
// tree ends as a whole.  Every handle opened here is not inherited, and a
// started child inherits only its three standard streams.
#pragma once

#include "terminal/session.hpp"
#include "system/records.hpp"
#include "system/windows_env.hpp"
#include "system/windows_error.hpp"
#include "system/windows_job.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zarv::system::windows {

// ---- an agent session's environment and the agent programs ---------------------------
// Taken unchanged from this system's environment table.
using windows_env::Environ;
using windows_env::INHERITED_ENV;
using windows_env::Search;
using windows_env::cli_missing_reason;
using windows_env::find_cli;
using windows_env::inherited;
using windows_env::program_name;
using windows_env::utf8_ctype;

// ---- constants ----------------------------------------------------------------------
inline constexpr std::chrono::duration<double> LOCK_POLL{0.05};     // a waiting acquire's pause
inline constexpr std::chrono::duration<double> REPLACE_RETRY{2.0};  // replace's retries, from the start
inline constexpr std::chrono::duration<double> REPLACE_POLL{0.05};  // pause between replace's tries
inline constexpr int MKSTEMP_TRIES = 100;                           // names mkstemp tries
inline constexpr std::chrono::duration<double> PIPE_JOIN{2.0};      // PipeReader::close's wait per thread
inline constexpr int TREE_KILLED_EXIT = 1;                          // exit code of kill_tree's processes
// The exit code recorded for a child whose status was lost: a failure.
inline constexpr int LOST_EXIT_CODE = 255;

// ---- files and locks ----------------------------------------------------------

// The named mutex beside a lock file: "Local\zarv-" and the SHA-256 hex digest
// of the lock file's full path, lower-cased the same way in every process.
std::string mutex_name(const std::filesystem::path& path);

// An exclusive byte-range lock on byte 0 of a file, which the operating
// system drops when the holder's process ends, and beside it a named mutex
// whose existence tells lock_held that a holder exists.  Two FileLock
// objects exclude each other in one process as in two.  The lock file is
// created when missing (its folder must exist), never written or removed.
// Destroying a held lock releases it.
class FileLock {
public:
    explicit FileLock(std::filesystem::path path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;

    // Takes the lock: wait=true waits without limit, trying every
    // LOCK_POLL; wait=false returns false at once when another holder has
    // it.  A holder that holds already: std::runtime_error "<path> is
    // already locked by this holder.".  Other failures: OSError.
    bool acquire(bool wait);
    // Gives the lock back; nothing when not held.
    void release();
    bool held() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uintptr_t mutex_ = 0;
};

// The same interface as on POSIX systems, where children started while one
// lives hold the lock too.  Windows drops a byte-range lock with the process
// that took it whatever its children inherit, so here it changes nothing.
class LockSharedWithChildren {
public:
    explicit LockSharedWithChildren(const FileLock&) {}
    LockSharedWithChildren(const LockSharedWithChildren&) = delete;
    LockSharedWithChildren& operator=(const LockSharedWithChildren&) = delete;
};

// Whether some process holds path's FileLock: only the holder's mutex is
// looked for; the lock file is never opened.
bool lock_held(const std::filesystem::path& path);

// Renames source over target in one step, retrying a refusal of access
// (a reader holds the target open) for up to REPLACE_RETRY.
void replace(const std::filesystem::path& source, const std::filesystem::path& target);

// A new file prefix + 12 random hex digits + suffix in dir, created
// exclusively, open for reading and writing, not inherited.
TempFile mkstemp(const std::filesystem::path& dir, const std::string& prefix = "tmp",
                 const std::string& suffix = "");

// Nothing on Windows: a new file takes its folder's permissions.
void readable_by_all(int fd);

// A read-only descriptor of path, never through a link or junction at its
// last component (ELOOP "It is a link"), and of the very file that was
// examined (ELOOP "It changed while being opened").
int open_regular(const std::filesystem::path& path);

// The error callback of a tree removal: a read-only entry whose removal was
// refused loses the attribute and `function` runs again; any other error
// is thrown again unchanged.
void remove_read_only(const std::function<void(const std::filesystem::path&)>& function,
                      const std::filesystem::path& path, std::exception_ptr error);

// Whether a failed link creation means this account may not make links
// (Windows error 1314).
bool links_refused(const std::error_code& error);
bool links_refused(const std::system_error& error);

// ---- process trees --------------------------------------------------------------

class ProcessTree;

// Nothing on Windows: there is no SIGCHLD.
void restore_child_signals();

namespace detail {
// Starts argv with the options and the Windows creation flags; the caller
// gets the process and the ends of the pipes it asked for.
std::unique_ptr<ProcessTree> start_child(const std::vector<std::string>& argv, const StartOptions& options,
                                         std::uint32_t creationflags);
// The first started process of a tree, then joined to a job of its own and
// resumed (the steps of start_tree).
std::unique_ptr<ProcessTree> start_in_job(const std::vector<std::string>& argv, const StartOptions& options,
                                          std::uint32_t creationflags);
// One Windows command line that the C runtime splits back into argv.
std::string command_line(const std::vector<std::string>& argv);
// Held by every start of this layer for the whole process creation; a
// thread that ends processes of this process's job takes it so that it
// never ends a child whose start is still under way.
std::mutex& start_lock();
}  // namespace detail

// A started child in a kill-on-close job of its own (when made by
// start_tree): kill_tree ends it and every process it started.  kill_tree
// may be called from any thread, before or after release.  A tree destroyed
// before its child was waited for ends the tree and waits for the child.
class ProcessTree {
public:
    ~ProcessTree();
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;

    int pid() const { return pid_; }
    const std::vector<std::string>& args() const { return args_; }
    // The process handle, as an integer.
    std::uintptr_t handle() const { return process_; }
    // The exit code once the child has ended; absent before.
    std::optional<int> returncode() const;
    std::optional<int> poll();
    int wait();
    std::optional<int> wait(double timeout);
    // Ends the process alone (exit code 1).
    void kill();

    // The caller's ends of the pipes (C runtime descriptors); -1 when the
    // stream was not a pipe or has been closed.
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    void close_stdin();
    void close_stdout();
    void close_stderr();

    // True once kill_tree has found the job open and ended its processes.
    bool killed() const { return killed_.load(); }
    // Ends every process of the tree's job with TREE_KILLED_EXIT; nothing
    // after release; an operating-system error is ignored.
    void kill_tree();
    // Closes the job's only handle (kill-on-close ends what is left in it);
    // a second call does nothing.
    void release();

private:
    friend std::unique_ptr<ProcessTree> detail::start_child(const std::vector<std::string>&, const StartOptions&,
                                                            std::uint32_t);
    friend std::unique_ptr<ProcessTree> detail::start_in_job(const std::vector<std::string>&,
                                                             const StartOptions&, std::uint32_t);
    ProcessTree() = default;

    int pid_ = -1;
    std::uintptr_t process_ = 0;
    std::vector<std::string> args_;
    int in_ = -1, out_ = -1, err_ = -1;
    std::atomic<bool> killed_{false};
    mutable std::mutex mutex_;  // the exit code
    std::optional<int> returncode_;
    std::mutex job_lock_;  // kill_tree and release around job_
    std::optional<windows_job::Job> job_;
};

// Starts argv as a ProcessTree.  A child that cannot start throws OSError;
// a failure after the start ends the process and leaves no pipe open.
std::unique_ptr<ProcessTree> start_tree(const std::vector<std::string>& argv, const StartOptions& options = {});

// Runs argv to its end.  `timeout` absent: the plain run, no job, no limit.
// With a time-out the child is a ProcessTree whose whole job ends when the
// time runs out (then TimeoutExpired, without output).  `input` is written
// to the child's standard input, which is then closed.  A non-zero exit is
// a result.  A caught stop signal ends the child and throws Interrupted.
CompletedRun run_bounded(const std::vector<std::string>& argv, std::optional<double> timeout,
                         const std::optional<std::string>& input = std::nullopt, const RunOptions& options = {});

// Reads a child's pipes as their data comes: one reader thread "zarv-pipe"
// per stream, each on a private duplicate of its descriptor, all handing
// their reads to one queue.
class PipeReader {
public:
    // `streams`: readable descriptors in order (their index is their tag);
    // `chunk`: the most bytes one read takes.  The descriptors stay the
    // caller's.
    PipeReader(std::vector<int> streams, std::size_t chunk);
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // True while some stream's end has not been returned by read.
    bool open() const;
    // What came within `timeout` seconds, in arrival order: waits for the
    // first piece, then takes what is queued already; empty data says that
    // stream ended; an empty list says the time ran out.
    std::vector<PipeChunk> read(double timeout);
    // After the child has ended: later data is dropped, and each thread is
    // waited for up to PIPE_JOIN (one still reading is left to finish).
    void close();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::size_t left_;
    std::vector<std::thread> threads_;
};

// Starts argv to outlive the host: out of the host's job where it allows
// that, with a console of its own without a window and the standard streams
// on NUL; never waited for.
BackgroundProcess start_background(const std::vector<std::string>& argv);

// Starts the install's desktop app around the host program with `args` as
// start_background does and returns 0 at once.
int open_bundled_app(const std::filesystem::path& program, const std::vector<std::string>& args);

// ---- signals and standard input ----------------------------------------------------

// Does nothing on Windows: the event loop cannot watch signals there; the
// host stops at the end of its standard input and at the app's quit request.
void on_stop_signals(LoopPost loop, std::function<void()> stop);

// A private, non-inherited descriptor of standard input for one thread that
// reads it to its end; descriptor 0 and the standard input handle become
// NUL, so processes started afterwards never share the pipe.
int private_stdin();

// When standard input is a pipe: the process joins its Load job and a
// thread "zarv-cancel" cancels the Load at the pipe's end (as a SIGTERM
// would, and ending the other processes of the job).  Otherwise nothing.
void watch_load_cancel();

// The host joins its own kill-on-close job that allows breakaway.
void enter_host_job();

// The file of the running program.
std::filesystem::path executable_path();

// The class that runs one agent in a terminal: ConPtySession once the
// terminal-session module is linked in; until then its spawn refuses.
pty_session::SessionClass session_class();

// The stop mechanism: after catch_stop_signals(), a console Ctrl+C or
// Ctrl+Break (and the Load's cancellation) only records the stop, and the
// waits of this layer end their child and throw Interrupted.
void catch_stop_signals();
std::optional<int> stop_signal();
void check_stop();
// No descriptor on Windows (-1): the waits here watch an event instead.
int stop_wakeup_fd();

namespace detail {
using SessionSpawn = std::unique_ptr<pty_session::AgentSession> (*)(const orchestrator::SpawnSpec& spec,
                                                                    pty_session::OutputCallback on_output,
                                                                    int rows, int cols);
void register_session_spawn(SessionSpawn spawn);
// Forgets a caught stop signal (tests only).
void reset_stop();
// The event that is set once a stop has been caught.
std::uintptr_t stop_event();
// Records a stop as the handler would (the console routine and the Load's
// cancellation); true when a handler was installed (catch_stop_signals).
bool raise_stop(int signal_number);
// The Load's job, made and joined on the first call.
windows_job::Job& enter_load_job();
// The watcher's body: reads fd to its end, then cancels the Load.
void cancel_at_stdin_end(int fd, windows_job::Job& job);
// Names the calling thread for debuggers ("zarv-pipe", "zarv-cancel").
void name_this_thread(const wchar_t* name);
// Throws the C runtime error `err` as OSError whose file name is `what`.
[[noreturn]] void throw_errno(int err, const std::string& what);
}  // namespace detail

}  // namespace zarv::system::windows
