// Processes of the POSIX implementation: process trees, bounded runs, pipe
// reading and background processes.
//
// Children are started with posix_spawn: only their three standard streams
// pass to them (every other descriptor is closed in the child), SIGXFSZ is
// back at its default and no signal is blocked.  SIGPIPE is back at its
// default too, except in a bounded run's child, which keeps it ignored: see
// run_bounded.  A child that cannot start is reported by posix_spawn itself,
// so it never looks like a child that ran and exited with 127.
#include "system/posix.hpp"
#include "system/posix_fd.hpp"

#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zarv::system::posix {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using detail::throw_errno;

std::string find_program_on(const std::string& name, const std::string& search) {
    if (name.empty()) throw_errno(ENOENT, name);
    if (name.find('/') != std::string::npos) return name;
    int error = ENOENT;
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t colon = search.find(':', start);
        if (colon == std::string::npos) colon = search.size();
        std::string dir = search.substr(start, colon - start);
        start = colon + 1;
        // An empty or relative entry would find the program in the child's
        // folder (a project or worktree), where a planted `git` could stand
        // in for the installed one: only absolute folders are searched.
        if (dir.empty() || dir.front() != '/') continue;
        fs::path candidate = fs::path(dir) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        error = EACCES;  // there, but not a program this user may run
    }
    throw_errno(error, name);
}

namespace {

using fd::above_std;
using fd::Fd;
using fd::make_pipe;
using fd::Pipe;
using fd::set_nonblocking;

constexpr std::size_t READ_CHUNK = 65536;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

Fd open_null() {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, "/dev/null");
    return Fd(above_std(fd));
}


// The program as exec will run it, along the PATH of the child's own
// environment.
std::string find_program(const std::string& name, const std::optional<Environment>& env) {
    std::string search;
    if (env) {
        auto it = env->find("PATH");
        search = it != env->end() ? it->second : DEFAULT_PATH;
    } else {
        const char* p = std::getenv("PATH");
        search = p ? p : DEFAULT_PATH;
    }
    return find_program_on(name, search);
}

// Descriptors that become the child's standard streams; -1 inherits the
// caller's.
struct ChildStreams {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Makes this process ignore SIGPIPE when it is at its default, so that a
// child started afterwards keeps it ignored: an ignored signal stays ignored
// across exec.  Every entry of the program ignores it from its start
// anyway; this covers a program that did not (a test program).  A handler
// of the process's own is left alone; exec resets that to the default.
void ignore_broken_pipes() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

// `pipe_ignored`: the child starts with SIGPIPE ignored instead of at its
// default.
// The lock descriptor that children of this thread share, or -1.
thread_local int shared_lock_fd = -1;

// The descriptor number at which a child holds the shared lock.
constexpr int SHARED_LOCK_TARGET = 3;

pid_t spawn(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd,
            const std::optional<Environment>& env, const ChildStreams& streams, bool new_session,
            bool pipe_ignored = false, int shared_fd = -1) {
    if (argv.empty()) throw std::invalid_argument("An empty command line cannot be run.");
    if (cwd) {
        struct stat st {};
        if (::stat(cwd->c_str(), &st) != 0) throw_errno(errno, cwd->string());
        if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR, cwd->string());
    }
    std::string program = find_program(argv[0], env);

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<std::string> entries;
    std::vector<char*> cenv;
    char** envp = environ;
    if (env) {
        for (const auto& [k, v] : *env) entries.push_back(k + "=" + v);
        for (auto& e : entries) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        envp = cenv.data();
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions)) throw_errno(rc, "posix_spawn");
    if (int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        throw_errno(rc, "posix_spawn");
    }
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* t;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(t);
        }
    } cleanup{&actions, &attr};

    int rc = 0;
    const int sources[3] = {streams.in, streams.out, streams.err};
    for (int target = 0; target < 3 && rc == 0; ++target) {
        if (sources[target] >= 0) rc = posix_spawn_file_actions_adddup2(&actions, sources[target], target);
#if defined(__APPLE__)
        else rc = posix_spawn_file_actions_addinherit_np(&actions, target);
#endif
    }
    // A shared lock reaches the child through a copy above the target
    // number, so the child's dup2 always makes a new descriptor, which
    // exec keeps.  The copy itself is close-on-exec and goes after the spawn.
    Fd lock_copy;
    if (rc == 0 && shared_fd >= 0) {
        lock_copy = Fd(::fcntl(shared_fd, F_DUPFD_CLOEXEC, SHARED_LOCK_TARGET + 1));
        if (lock_copy.get() < 0) throw_errno(errno, "fcntl");
        rc = posix_spawn_file_actions_adddup2(&actions, lock_copy.get(), SHARED_LOCK_TARGET);
    }
    const int first_closed = shared_fd >= 0 ? SHARED_LOCK_TARGET + 1 : 3;
#if !defined(__APPLE__) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that some library opened without close-on-exec stay out
    // of the child as well.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
#else
    (void)first_closed;
#endif
    if (rc == 0 && cwd) rc = posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    if (rc != 0) throw_errno(rc, "posix_spawn");

    sigset_t defaults;
    sigemptyset(&defaults);
    if (pipe_ignored) ignore_broken_pipes();
    else sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGCHLD);
    sigset_t none;
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
    if (rc != 0) throw_errno(rc, "posix_spawn");

    pid_t pid = -1;
    rc = posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), envp);
    if (rc != 0) throw_errno(rc, argv[0]);
    if (pid <= 0) throw_errno(ECHILD, argv[0]);
    return pid;
}

int open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return fd >= 0 ? fd : -1;  // close-on-exec by nature
#else
    (void)pid;
    return -1;
#endif
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

// Milliseconds until the deadline for poll(): -1 without one, never less
// than 0, rounded up so that a wait never ends just before the deadline.
int poll_ms(std::optional<Clock::time_point> deadline, int cap_ms = -1) {
    if (!deadline) return cap_ms;
    auto left = std::chrono::duration<double, std::milli>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    double ms = left + 0.999;
    if (cap_ms >= 0 && ms > cap_ms) return cap_ms;
    return ms > 1e9 ? 1000000000 : static_cast<int>(ms);
}

bool passed(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

}  // namespace

// ---- ProcessTree --------------------------------------------------------------------

namespace detail {

std::unique_ptr<ProcessTree> start_child(const std::vector<std::string>& argv, const StartOptions& options,
                                         bool own_group, bool pipe_ignored) {
    // Our ends of the pipes and the null device stay open here until the
    // tree owns them; the child's ends close when this scope ends.
    std::optional<Pipe> in, out, err;
    Fd null;
    auto end_for = [&](Stream how, std::optional<Pipe>& pipe, bool child_reads) -> int {
        switch (how) {
        case Stream::inherit:
            return -1;
        case Stream::null:
            if (null.get() < 0) null = open_null();
            return null.get();
        case Stream::pipe:
            pipe = make_pipe();
            return child_reads ? pipe->read.get() : pipe->write.get();
        }
        return -1;
    };
    ChildStreams streams;
    streams.in = end_for(options.in, in, true);
    streams.out = end_for(options.out, out, false);
    streams.err = end_for(options.err, err, false);

    // The tree exists only once the child does: its destructor signals and
    // reaps pid_, which must never be a placeholder such as -1 (every
    // process) or 0 (our own group).
    pid_t pid = spawn(argv, options.cwd, options.env, streams, own_group, pipe_ignored, shared_lock_fd);
    std::unique_ptr<ProcessTree> tree(new ProcessTree());
    tree->args_ = argv;
    tree->own_group_ = own_group;
    tree->pid_ = pid;
    tree->pidfd_ = open_pidfd(pid);
    if (in) tree->in_ = in->write.release();
    if (out) tree->out_ = out->read.release();
    if (err) tree->err_ = err->read.release();
    return tree;
}

std::optional<int> wait_child(ProcessTree& tree, std::optional<Clock::time_point> deadline, bool watch_stop) {
    auto slice = std::chrono::milliseconds(1);
    for (;;) {
        if (auto code = tree.poll()) return code;
        if (watch_stop && stop_signal()) return std::nullopt;
        if (passed(deadline)) return std::nullopt;
        pollfd fds[2];
        nfds_t n = 0;
        int ms;
        if (tree.pidfd_ >= 0) {
            fds[n++] = pollfd{tree.pidfd_, POLLIN, 0};
            ms = poll_ms(deadline);
        } else {
            // No descriptor tells the child's end here: look again soon,
            // less often the longer it runs.
            ms = poll_ms(deadline, static_cast<int>(slice.count()));
            slice = std::min(slice * 2, std::chrono::milliseconds(50));
        }
        if (watch_stop) fds[n++] = pollfd{stop_wakeup_fd(), POLLIN, 0};
        if (::poll(fds, n, ms) < 0 && errno != EINTR) throw_errno(errno, "poll");
    }
}

}  // namespace detail

ProcessTree::~ProcessTree() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    bool reaped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reaped = returncode_.has_value();
    }
    if (!reaped && pid_ > 0) {
        // The owner let go of a running child: end it rather than leave it
        // running unwatched or as a zombie.
        try {
            kill_tree();
        } catch (...) {
        }
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessTree::reap_locked() {
    if (returncode_) return true;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) {
        // Reaped by someone else (SIGCHLD ignored, for one): the code is
        // lost, and an unknown end must not read as success.
        if (errno == ECHILD) {
            returncode_ = LOST_EXIT_CODE;
            return true;
        }
        throw_errno(errno, "waitpid");
    }
    returncode_ = exit_code(status);
    return true;
}

std::optional<int> ProcessTree::returncode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return returncode_;
}

std::optional<int> ProcessTree::poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    reap_locked();
    return returncode_;
}

int ProcessTree::wait() { return *detail::wait_child(*this, std::nullopt, false); }

std::optional<int> ProcessTree::wait(double timeout) {
    return detail::wait_child(*this, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(std::max(timeout, 0.0))),
                              false);
}

void ProcessTree::close_stdin() { close_fd(in_); }
void ProcessTree::close_stdout() { close_fd(out_); }
void ProcessTree::close_stderr() { close_fd(err_); }

void ProcessTree::kill_tree() {
    // Under the reap's lock: once the child is reaped its id may belong to
    // another process or group, so nothing is sent from then on.
    std::lock_guard<std::mutex> lock(mutex_);
    if (returncode_ || pid_ <= 0) return;
    killed_ = true;
    int rc = own_group_ ? ::killpg(pid_, SIGKILL) : ::kill(pid_, SIGKILL);
    if (rc < 0 && errno != ESRCH && errno != EPERM) throw_errno(errno, "killpg");
}

void ProcessTree::release() {}

std::unique_ptr<ProcessTree> start_tree(const std::vector<std::string>& argv, const StartOptions& options) {
    return detail::start_child(argv, options, true);
}

// ---- run_bounded ----------------------------------------------------------------------

namespace {

// Writes to a pipe whose reader may be gone without the process dying of
// SIGPIPE: the signal is blocked in this thread for the write and a SIGPIPE
// that the write raised is taken back.  Nothing process-wide changes.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = ::write(fd, data, size);
    int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
#if defined(__APPLE__)
        int sig;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) sigwait(&pipe_set, &sig);
#else
        struct timespec zero {};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
#endif
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

std::string as_text(const std::string& bytes) { return text::unify_line_ends(text::to_valid_utf8(bytes)); }

// Reads once from a child's pipe into `sink`; closes the pipe at its end.
void drain_once(ProcessTree& child, int fd, bool is_out, std::string& sink) {
    char buf[READ_CHUNK];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
        if (is_out) child.close_stdout();
        else child.close_stderr();
    } else if (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK) {
        throw_errno(errno, "read");
    }
}

}  // namespace

CompletedRun run_bounded(const std::vector<std::string>& argv, std::optional<double> timeout,
                         const std::optional<std::string>& input, const RunOptions& options) {
    std::optional<Clock::time_point> deadline;
    if (timeout)
        deadline = Clock::now() +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(*timeout, 0.0)));
    StartOptions start;
    start.cwd = options.cwd;
    start.env = options.env;
    start.in = input ? Stream::pipe : Stream::inherit;
    start.out = options.capture ? Stream::pipe : Stream::inherit;
    start.err = options.capture ? Stream::pipe : Stream::inherit;
    // With a time limit the child leads a group of its own, so the limit
    // ends everything it started, also a process that holds its pipes.
    // The child keeps SIGPIPE ignored: when this process dies while the
    // child still writes to it, the child's write fails and the child goes
    // on to its own end.  With the default the write would kill it where it
    // stands: git half-way through a merge, with its merge state left
    // behind.
    auto child = detail::start_child(argv, start, timeout.has_value(), true);

    // Ends the child (its group, when it leads one), stops reading and reaps.
    auto end_child = [&] {
        child->kill_tree();
        child->close_stdin();
        child->close_stdout();
        child->close_stderr();
        child->wait();
    };
    auto check_stop_or_time = [&] {
        if (auto sig = stop_signal()) {
            end_child();
            throw Interrupted(*sig);
        }
        if (passed(deadline)) {
            end_child();
            throw TimeoutExpired(argv, *timeout);
        }
    };

    std::string out, err;
    std::size_t written = 0;
    if (child->stdin_fd() >= 0) {
        set_nonblocking(child->stdin_fd());
        if (input->empty()) child->close_stdin();
    }
    for (;;) {
        check_stop_or_time();
        pollfd fds[4];
        nfds_t n = 0;
        int in_at = -1, out_at = -1, err_at = -1;
        if (child->stdin_fd() >= 0) {
            in_at = static_cast<int>(n);
            fds[n++] = pollfd{child->stdin_fd(), POLLOUT, 0};
        }
        if (child->stdout_fd() >= 0) {
            out_at = static_cast<int>(n);
            fds[n++] = pollfd{child->stdout_fd(), POLLIN, 0};
        }
        if (child->stderr_fd() >= 0) {
            err_at = static_cast<int>(n);
            fds[n++] = pollfd{child->stderr_fd(), POLLIN, 0};
        }
        if (n == 0) break;
        fds[n++] = pollfd{stop_wakeup_fd(), POLLIN, 0};
        int ready = ::poll(fds, n, poll_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "poll");
        }
        if (ready == 0) continue;
        if (in_at >= 0 && fds[in_at].revents) {
            std::size_t left = input->size() - written;
            ssize_t w = write_no_sigpipe(child->stdin_fd(), input->data() + written, std::min<std::size_t>(left, READ_CHUNK));
            if (w > 0) {
                written += static_cast<std::size_t>(w);
                if (written == input->size()) child->close_stdin();
            } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // A child that stopped reading its input is no error.
                if (errno != EPIPE && errno != EINVAL) throw_errno(errno, "write");
                child->close_stdin();
            }
        }
        if (out_at >= 0 && fds[out_at].revents) drain_once(*child, child->stdout_fd(), true, out);
        if (err_at >= 0 && fds[err_at].revents) drain_once(*child, child->stderr_fd(), false, err);
    }
    std::optional<int> code;
    while (!(code = detail::wait_child(*child, deadline, true))) check_stop_or_time();

    CompletedRun run;
    run.args = argv;
    run.returncode = *code;
    run.out = options.text ? as_text(out) : std::move(out);
    run.err = options.text ? as_text(err) : std::move(err);
    return run;
}

// ---- PipeReader -----------------------------------------------------------------------

PipeReader::PipeReader(std::vector<int> streams, std::size_t chunk) : fds_(std::move(streams)), chunk_(chunk) {
    if (chunk_ == 0) throw std::invalid_argument("PipeReader needs a chunk of at least one byte");
}

bool PipeReader::open() const {
    return std::any_of(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; });
}

std::vector<PipeChunk> PipeReader::read(double timeout) {
    std::vector<PipeChunk> result;
    std::vector<pollfd> fds;
    std::vector<int> index;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) continue;
        fds.push_back(pollfd{fds_[i], POLLIN, 0});
        index.push_back(static_cast<int>(i));
    }
    if (fds.empty()) return result;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::max(timeout, 0.0)));
    int ready;
    for (;;) {
        ready = ::poll(fds.data(), fds.size(), poll_ms(deadline));
        if (ready >= 0) break;
        if (errno != EINTR) throw_errno(errno, "poll");
    }
    std::string buf;
    for (std::size_t k = 0; k < fds.size() && ready > 0; ++k) {
        short ev = fds[k].revents;
        if (!ev) continue;
        if (ev & POLLNVAL) throw_errno(EBADF, "read");
        buf.resize(chunk_);
        ssize_t n;
        do n = ::read(fds[k].fd, buf.data(), chunk_);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw_errno(errno, "read");
        }
        buf.resize(static_cast<std::size_t>(n));
        if (n == 0) fds_[static_cast<std::size_t>(index[k])] = -1;  // ended: never reported again
        result.push_back(PipeChunk{index[k], buf});
    }
    return result;
}

void PipeReader::close() { std::fill(fds_.begin(), fds_.end(), -1); }

// ---- a lock shared with children ---------------------------------------------------------

LockSharedWithChildren::LockSharedWithChildren(const FileLock& lock) : previous_(shared_lock_fd) {
    if (lock.fd_ < 0) throw std::logic_error(lock.path().string() + " is not held; it cannot be shared.");
    shared_lock_fd = lock.fd_;
}

LockSharedWithChildren::~LockSharedWithChildren() { shared_lock_fd = previous_; }

// ---- background processes ---------------------------------------------------------------

BackgroundProcess start_background(const std::vector<std::string>& argv) {
    Fd null = open_null();
    ChildStreams streams{null.get(), null.get(), null.get()};
    pid_t pid = spawn(argv, std::nullopt, std::nullopt, streams, true);
    // Nobody waits for it, so a thread of its own reaps it when it ends.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return BackgroundProcess{static_cast<int>(pid), argv};
}

}  // namespace zarv::system::posix
