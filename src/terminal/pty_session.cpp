// Agent terminal sessions: the base both systems' sessions share, the
// process-group helpers and the POSIX pseudo-terminal session.
//
// Every descriptor made here is close-on-exec and the child gets only the
// terminal as its three standard streams.  The agent's process is never
// reaped before its group has been dealt with: its end is noticed with
// WNOWAIT, so its process and group ids stay ours (a zombie holds them) and a
// later signal to the group can never reach a stranger that reused them.
#include "terminal/pty_session.hpp"

#include "orchestrator/spawn_spec.hpp"
#include "terminal/program_status.hpp"
#include "system/stopgap.hpp"
#include "system/system.hpp"
#if !defined(_WIN32)
#include "system/posix_fd.hpp"
#endif
#include "text.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace zarv::pty_session {

namespace {

std::string decimal(long long value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return std::string(buf, end);
}

#if !defined(_WIN32)
[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}
#endif

}  // namespace

std::string_view to_text(StopOutcome outcome) {
    switch (outcome) {
    case StopOutcome::ALREADY_EXITED:
        return "already_exited";
    case StopOutcome::TERMINATED:
        return "terminated";
    case StopOutcome::KILLED:
        return "killed";
    }
    return "";
}

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- the session base -------------------------------------------------------------------

struct AgentSession::State {
    explicit State(double now) : started_at(now), last_output_at(now) {}

    double started_at;
    std::atomic<double> last_output_at;  // written by the reader only

    std::thread reader;
    std::thread::id reader_id;
    std::mutex reader_mutex;
    std::condition_variable reader_ended;
    bool reader_started = false;
    bool reader_done = false;
    std::atomic<bool> closed{false};
    std::atomic<bool> output_complete{true};

    program_status::StatusReader status_reader;  // fed by the reader only
    mutable std::mutex fields;                   // status and stop_outcome, each replaced whole
    std::optional<ProgramStatus> status;
    std::optional<StopOutcome> stop_outcome;
};

AgentSession::AgentSession(const orchestrator::SpawnSpec& spec, int pid)
    : spec_(std::make_unique<orchestrator::SpawnSpec>(spec)), state_(std::make_unique<State>(monotonic())) {
    pid_ = pid;
}

AgentSession::~AgentSession() {
    // A subclass joins its reader before its own members go; this is the
    // last line of defence for one that did not.
    join_reader();
}

double AgentSession::silent_for() const { return monotonic() - state_->last_output_at.load(); }

std::optional<StopOutcome> AgentSession::stop_outcome() const {
    std::lock_guard<std::mutex> lock(state_->fields);
    return state_->stop_outcome;
}

void AgentSession::set_stop_outcome(StopOutcome outcome) {
    std::lock_guard<std::mutex> lock(state_->fields);
    state_->stop_outcome = outcome;
}

std::optional<ProgramStatus> AgentSession::status() const {
    std::lock_guard<std::mutex> lock(state_->fields);
    return state_->status;
}

double AgentSession::started_at() const { return state_->started_at; }

bool AgentSession::output_complete() const { return state_->output_complete.load(); }

std::int64_t AgentSession::session_id() const { return spec_->session_id; }

int AgentSession::pid() const { return pid_; }

bool AgentSession::closed() const { return state_->closed.load(); }

void AgentSession::deliver(std::string_view data, const OutputCallback& on_output) {
    State& s = *state_;
    s.last_output_at.store(monotonic());
    on_output(data);
    program_status::Feed feed = s.status_reader.feed(data);
    std::optional<ProgramStatus> running = status();
    double now = monotonic();
    for (const auto& next : feed.states) {
        // A repeated turn end takes the new text but keeps the time at
        // which the turn first ended.
        if (running && program_status::is_turn_ended(next.state) && program_status::is_turn_ended(running->first))
            running = ProgramStatus(next.state, running->second);
        else
            running = ProgramStatus(next.state, now);
    }
    if (!feed.states.empty()) {
        std::lock_guard<std::mutex> lock(s.fields);
        s.status = std::move(running);
    }
    if (feed.probe) answer(program_status::PROBE_ANSWER);
}

void AgentSession::drain() {
    State& s = *state_;
    {
        std::unique_lock<std::mutex> lock(s.reader_mutex);
        if (s.reader_started) {
            bool ended = s.reader_ended.wait_for(lock, std::chrono::duration<double>(DRAIN_TIMEOUT),
                                                 [&] { return s.reader_done; });
            s.output_complete.store(ended);
        }
    }
    s.closed.store(true);
}

bool AgentSession::wait(double timeout) {
    double deadline = monotonic() + timeout;
    while (is_alive()) {
        if (monotonic() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void name_this_thread(const std::string& name) {
#if defined(__APPLE__)
    pthread_setname_np(name.c_str());
#elif !defined(_WIN32)
    // Linux keeps at most 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
    (void)name;
#endif
}

void AgentSession::start_reader(std::string name, std::function<void()> body) {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.reader_mutex);
    bool running = false;
    s.reader = std::thread([&s, &running, name, body = std::move(body)] {
        name_this_thread(name);
        {
            std::lock_guard<std::mutex> started(s.reader_mutex);
            running = true;
        }
        s.reader_ended.notify_all();
        try {
            body();
        } catch (const std::exception& e) {
            std::cerr << "Exception in thread " + name + ": " + e.what() + "\n";
        } catch (...) {
            std::cerr << "Exception in thread " + name + "\n";
        }
        {
            std::lock_guard<std::mutex> done(s.reader_mutex);
            s.reader_done = true;
        }
        s.reader_ended.notify_all();
    });
    s.reader_id = s.reader.get_id();
    s.reader_started = true;
    // The session is handed out only once its reader runs under its name.
    s.reader_ended.wait(lock, [&] { return running; });
}

void AgentSession::join_reader() {
    State& s = *state_;
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(s.reader_mutex);
        if (!s.reader.joinable()) return;
        if (std::this_thread::get_id() == s.reader_id) {
            // Called from the output callback: the thread ends by itself
            // once the callback returns.
            s.reader.detach();
            return;
        }
        reader = std::move(s.reader);
    }
    reader.join();
}

// ---- process groups ------------------------------------------------------------------------

namespace detail {

void killpg(int pgid, int sig) {
    if constexpr (stopgap::WINDOWS) stopgap::not_on_windows("Signalling a process group");
    // 0 would be this process's own group, and negative ids are no group.
    if (pgid <= 0) throw std::invalid_argument("Not a process group: " + decimal(pgid));
#if !defined(_WIN32)
    if (::killpg(pgid, sig) == 0) return;
    if (errno == ESRCH || errno == EPERM) return;
    throw_errno(errno, "killpg");
#else
    (void)sig;
#endif
}

std::vector<ProcessRow> parse_process_table(std::string_view out) {
    std::vector<ProcessRow> rows;
    for (const std::string& line : text::splitlines(text::to_valid_utf8(out))) {
        std::vector<std::string> words = text::split_whitespace(line);
        if (words.size() != 3) throw std::invalid_argument("Unexpected process table line: " + text::quoted(line));
        int values[3];
        for (int i = 0; i < 3; ++i) {
            std::optional<std::int64_t> value = text::parse_int(words[static_cast<std::size_t>(i)]);
            if (!value || *value < INT32_MIN || *value > INT32_MAX)
                throw std::invalid_argument("Unexpected process table line: " + text::quoted(line));
            values[i] = static_cast<int>(*value);
        }
        rows.push_back(ProcessRow{values[0], values[1], values[2]});
    }
    return rows;
}

}  // namespace detail

std::vector<ProcessRow> process_table() {
    system::CompletedRun run = system::run_bounded({"ps", "-A", "-o", "pid=,ppid=,pgid="}, PS_TIMEOUT);
    if (run.returncode != 0) throw std::runtime_error("ps exited with status " + decimal(run.returncode));
    return detail::parse_process_table(run.out);
}

std::set<int> descendant_groups(const std::vector<ProcessRow>& table, int leader) {
    std::map<int, std::vector<std::pair<int, int>>> children;  // parent -> (pid, pgid), in table order
    for (const ProcessRow& row : table) children[row.ppid].emplace_back(row.pid, row.pgid);
    std::set<int> groups;
    std::set<int> visited{leader};  // a table read while ids were reused must not make the walk loop
    std::vector<int> stack{leader};
    while (!stack.empty()) {
        int parent = stack.back();
        stack.pop_back();
        auto found = children.find(parent);
        if (found == children.end()) continue;
        for (const auto& [pid, pgid] : found->second) {
            // 0 and below name no group of the tree (0 would be our own).
            if (pgid > 0) groups.insert(pgid);
            if (visited.insert(pid).second) stack.push_back(pid);
        }
    }
    if constexpr (stopgap::WINDOWS) stopgap::not_on_windows("Process groups");
#if !defined(_WIN32)
    groups.erase(static_cast<int>(::getpgrp()));
#endif
    return groups;
}

bool group_gone(int pgid) {
    if constexpr (stopgap::WINDOWS) stopgap::not_on_windows("Signalling a process group");
    if (pgid <= 0) throw std::invalid_argument("Not a process group: " + decimal(pgid));
#if !defined(_WIN32)
    if (::killpg(pgid, 0) == 0) return false;
    if (errno == ESRCH) return true;
    if (errno == EPERM) return false;
    throw_errno(errno, "killpg");
#else
    return true;
#endif
}

// ---- the POSIX pseudo-terminal session ---------------------------------------------------

struct PtySession::Terminal {
    // Liveness: the end is noticed without reaping; the leader is reaped
    // only once its group has been dealt with.
    std::mutex alive;
    std::optional<int> exit_code;
    bool reaped = false;

    // The terminal: write, resize and the answers hold the lock shared, the
    // close holds it alone to release the descriptor.
    std::shared_mutex io;
    int master = -1;
    // Readable once the session closes: it wakes the reader's and the
    // writers' waits, which a close of the master would not.
    int wake_read = -1;
    int wake_write = -1;
    std::once_flag woken;

    mutable std::mutex groups;
    std::vector<int> stopped_groups;

    // Whether the leader still runs; notes its exit code, without reaping,
    // once it has ended.  The caller holds `alive`.
    bool alive_locked(int pid);
    // Reaps the leader once it has ended; the caller holds `alive`.
    void reap_locked(int pid);

    void wake() {
        std::call_once(woken, [this] {
#if !defined(_WIN32)
            char byte = 1;
            while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
            }
#endif
        });
    }
};

#if !defined(_WIN32)

namespace {

constexpr std::size_t READ_CHUNK = 65536;

using system::posix::fd::above_std;
using system::posix::fd::Fd;
using system::posix::fd::make_pipe;
using system::posix::fd::set_cloexec;
using system::posix::fd::set_nonblocking;

// The program as exec will run it: a word with a slash as it is (relative to
// the child's folder); a bare name along the absolute folders of the PATH of
// the session's own environment, never the host's.
std::string find_program(const std::string& name, const std::vector<std::pair<std::string, std::string>>& env) {
    std::string search = system::posix::DEFAULT_PATH;
    for (const auto& [key, value] : env)
        if (key == "PATH") search = value;
    return system::posix::find_program_on(name, search);
}

// What the child reports through its close-on-exec pipe when it cannot run
// the program; nothing arrives when the exec succeeded.
struct ChildFailure {
    int stage;  // STAGE_*
    int error;
};
constexpr int STAGE_TERMINAL = 1;
constexpr int STAGE_CHDIR = 2;
constexpr int STAGE_EXEC = 3;

// Everything the child needs, made before the fork: after it only
// async-signal-safe calls are allowed.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd;  // null: stay in the host's folder
    int slave;
    int report;
    int max_fd;
};

[[noreturn]] void fail_child(int report, int stage, int error) {
    ChildFailure failure{stage, error};
    ssize_t unused = ::write(report, &failure, sizeof failure);
    (void)unused;
    ::_exit(127);
}

void close_other_descriptors(int keep, int max_fd) {
    // The report pipe stays until the exec closes it.
#if defined(__linux__) && defined(SYS_close_range)
    bool done = true;
    if (keep > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0) done = false;
    if (done && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) done = false;
    if (done) return;
#endif
    for (int fd = 3; fd < max_fd; ++fd)
        if (fd != keep) ::close(fd);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    // Signal dispositions the host changed (SIGPIPE ignored, for one) and
    // its blocked signals are not the agent's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);

    // A new session and process group led by the agent, with the terminal
    // as its controlling terminal and standard streams.
    if (::setsid() < 0) fail_child(plan.report, STAGE_TERMINAL, errno);
    if (::ioctl(plan.slave, TIOCSCTTY, 0) < 0) fail_child(plan.report, STAGE_TERMINAL, errno);
    for (int target = 0; target < 3; ++target)
        if (::dup2(plan.slave, target) < 0) fail_child(plan.report, STAGE_TERMINAL, errno);
    if (plan.cwd && ::chdir(plan.cwd) < 0) fail_child(plan.report, STAGE_CHDIR, errno);
    close_other_descriptors(plan.report, plan.max_fd);
    ::execve(plan.program, plan.argv, plan.envp);
    fail_child(plan.report, STAGE_EXEC, errno);
}

int open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1048576)
        return static_cast<int>(limit.rlim_cur);
    return 1048576;
}

// A new pseudo-terminal: its master and slave, both close-on-exec and above
// the standard streams, sized rows x cols.
std::pair<Fd, Fd> open_terminal(int rows, int cols) {
#if defined(__APPLE__)
    int m = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m >= 0) set_cloexec(m);
#else
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
#endif
    if (m < 0) throw_errno(errno, "posix_openpt");
    Fd master(above_std(m));
    if (::grantpt(master.get()) < 0) throw_errno(errno, "grantpt");
    if (::unlockpt(master.get()) < 0) throw_errno(errno, "unlockpt");
    char name[256];
    if (int rc = ::ptsname_r(master.get(), name, sizeof name)) throw_errno(rc > 0 ? rc : errno, "ptsname");
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) throw_errno(errno, name);
    Fd slave(above_std(s));
    struct winsize size {};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    if (::ioctl(master.get(), TIOCSWINSZ, &size) < 0) throw_errno(errno, "ioctl");
    return {std::move(master), std::move(slave)};
}

void check_size(int rows, int cols) {
    if (rows < 0 || rows > 65535 || cols < 0 || cols > 65535)
        throw std::invalid_argument("Not a terminal size: " + decimal(rows) + " x " + decimal(cols));
}

}  // namespace

std::unique_ptr<PtySession> PtySession::spawn(const orchestrator::SpawnSpec& spec, OutputCallback on_output,
                                               int rows, int cols) {
    if constexpr (stopgap::WINDOWS) stopgap::not_on_windows("A PTY");
    if (spec.argv.empty()) throw std::invalid_argument("An empty command line cannot be run.");
    check_size(rows, cols);
    std::string program = find_program(spec.argv[0], spec.env);

    std::vector<char*> argv;
    for (const auto& word : spec.argv) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    entries.reserve(spec.env.size());
    for (const auto& [key, value] : spec.env) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string cwd = spec.cwd.string();

    auto [master, slave] = open_terminal(rows, cols);
    auto [report_read, report_write] = make_pipe();
    auto [wake_read, wake_write] = make_pipe();
    set_nonblocking(wake_read.get());
    set_nonblocking(master.get());

    ChildPlan plan{program.c_str(), argv.data(),  envp.data(),   cwd.empty() ? nullptr : cwd.c_str(),
                   slave.get(),     report_write.get(), open_file_limit()};
    pid_t pid = ::fork();
    if (pid < 0) throw_errno(errno, "fork");
    if (pid == 0) run_child(plan);

    slave.reset();
    report_write.reset();
    ChildFailure failure{};
    ssize_t got;
    do got = ::read(report_read.get(), &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        // The child never ran the program and has exited: collect it.
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (failure.stage == STAGE_CHDIR) throw_errno(failure.error, cwd);
        if (failure.stage == STAGE_TERMINAL) throw_errno(failure.error, "terminal");
        throw_errno(failure.error, spec.argv[0]);
    }

    std::unique_ptr<Terminal> terminal;
    std::unique_ptr<PtySession> session;
    try {
        terminal = std::make_unique<Terminal>();
        terminal->master = master.release();
        terminal->wake_read = wake_read.release();
        terminal->wake_write = wake_write.release();
        session.reset(new PtySession(spec, pid, std::move(terminal)));
    } catch (...) {
        // Nothing may outlive a start that failed: end the child and reap it.
        ::killpg(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (terminal) {
            ::close(terminal->master);
            ::close(terminal->wake_read);
            ::close(terminal->wake_write);
        }
        throw;
    }
    // From here the session owns the child: its destructor ends and reaps it.
    PtySession* self = session.get();
    session->start_reader("pty-" + decimal(spec.session_id),
                          [self, on_output = std::move(on_output)] { self->pump(on_output); });
    return session;
}

PtySession::PtySession(const orchestrator::SpawnSpec& spec, int pid, std::unique_ptr<Terminal> terminal)
    : AgentSession(spec, pid), terminal_(std::move(terminal)) {}

PtySession::~PtySession() {
    Terminal& t = *terminal_;
    t.wake();
    join_reader();
    {
        std::lock_guard<std::mutex> lock(t.alive);
        if (!t.reaped) {
            // Let go of without a stop: end the whole group rather than leave
            // it running unwatched, and leave no zombie.
            ::killpg(pid(), SIGKILL);
            int status;
            while (::waitpid(pid(), &status, 0) < 0 && errno == EINTR) {
            }
            t.reaped = true;
        }
    }
    if (t.master >= 0) ::close(t.master);
    ::close(t.wake_read);
    ::close(t.wake_write);
}

void PtySession::pump(const OutputCallback& on_output) {
    Terminal& t = *terminal_;
    std::string buf(READ_CHUNK, '\0');
    for (;;) {
        pollfd fds[2] = {{t.master, POLLIN, 0}, {t.wake_read, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;  // the session is closing
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(t.master, buf.data(), buf.size());
        if (n > 0) {
            if (closed()) return;  // read after the drain: dropped
            deliver(std::string_view(buf.data(), static_cast<std::size_t>(n)), on_output);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // End of the stream (Linux reports EIO once the child side closed)
        // or a released terminal.
        return;
    }
}

void PtySession::write_all(std::string_view data) {
    Terminal& t = *terminal_;
    std::shared_lock<std::shared_mutex> lock(t.io);
    if (t.master < 0) throw_errno(EBADF, "write");
    while (!data.empty()) {
        ssize_t n = ::write(t.master, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            // The agent is not reading: wait for room, or for the close.
            pollfd fds[2] = {{t.master, POLLOUT, 0}, {t.wake_read, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) throw_errno(errno, "poll");
            if (fds[1].revents != 0) throw_errno(EBADF, "write");
            continue;
        }
        throw_errno(errno, "write");
    }
}

void PtySession::write(std::string_view data) { write_all(data); }

void PtySession::answer(std::string_view data) {
    try {
        write_all(data);
    } catch (const std::system_error&) {
        // The agent is gone or the terminal released: the next read ends.
    }
}

void PtySession::resize(int rows, int cols) {
    check_size(rows, cols);
    Terminal& t = *terminal_;
    std::shared_lock<std::shared_mutex> lock(t.io);
    if (t.master < 0) throw_errno(EBADF, "ioctl");
    struct winsize size {};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    if (::ioctl(t.master, TIOCSWINSZ, &size) < 0) throw_errno(errno, "ioctl");
}

bool PtySession::Terminal::alive_locked(int pid) {
    if (exit_code) return false;
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        if (errno != ECHILD) throw_errno(errno, "waitid");
        // Reaped by someone else (SIGCHLD ignored, for one): the code is
        // lost, and the ids may already belong to another process.
        exit_code = system::LOST_EXIT_CODE;
        reaped = true;
        return false;
    }
    if (info.si_pid == 0) return true;
    exit_code = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    return false;
}

void PtySession::Terminal::reap_locked(int pid) {
    if (reaped || !exit_code) return;
    int status;
    pid_t rc;
    do rc = ::waitpid(pid, &status, WNOHANG);
    while (rc < 0 && errno == EINTR);
    if (rc == pid || (rc < 0 && errno == ECHILD)) reaped = true;
}

bool PtySession::is_alive() {
    Terminal& t = *terminal_;
    std::lock_guard<std::mutex> lock(t.alive);
    return t.alive_locked(pid());
}

std::optional<int> PtySession::exit_status() {
    Terminal& t = *terminal_;
    std::lock_guard<std::mutex> lock(t.alive);
    if (t.alive_locked(pid())) return std::nullopt;
    return t.exit_code;
}

std::vector<int> PtySession::stopped_groups() const {
    std::lock_guard<std::mutex> lock(terminal_->groups);
    return terminal_->stopped_groups;
}

void PtySession::note_group(int group) {
    std::lock_guard<std::mutex> lock(terminal_->groups);
    terminal_->stopped_groups.push_back(group);
}

void PtySession::signal_group(int group, int sig) {
    if (group == pgid()) {
        // Under the alive lock, so the leader cannot be reaped meanwhile.
        Terminal& t = *terminal_;
        std::lock_guard<std::mutex> lock(t.alive);
        if (!t.reaped) detail::killpg(group, sig);
        return;
    }
    detail::killpg(group, sig);
}

void PtySession::freeze() {
    note_group(pgid());
    signal_group(pgid(), SIGSTOP);
    for (int round = 0; round < FREEZE_ROUNDS; ++round) {
        std::set<int> found;
        try {
            found = descendant_groups(process_table(), pid());
        } catch (const std::runtime_error&) {
            return;  // ps missing, failing, timed out or interrupted
        } catch (const std::invalid_argument&) {
            return;  // a line that does not parse
        }
        std::vector<int> noted = stopped_groups();
        std::vector<int> fresh;
        for (int group : found)
            if (std::find(noted.begin(), noted.end(), group) == noted.end()) fresh.push_back(group);
        if (fresh.empty()) return;
        for (int group : fresh) {
            signal_group(group, SIGSTOP);
            note_group(group);
        }
    }
}

StopOutcome PtySession::stop(double grace) {
    if (!is_alive()) {
        reap_group();
        set_stop_outcome(StopOutcome::ALREADY_EXITED);
        return StopOutcome::ALREADY_EXITED;
    }
    {
        std::lock_guard<std::mutex> lock(terminal_->groups);
        terminal_->stopped_groups.clear();
    }
    // The whole tree is frozen before the SIGTERM, so nothing in it can
    // start a group the stop misses; the SIGCONT always follows, so no noted
    // group stays stopped even when a step failed.
    std::exception_ptr error;
    try {
        freeze();
        for (int group : stopped_groups()) signal_group(group, SIGTERM);
    } catch (...) {
        error = std::current_exception();
    }
    for (int group : stopped_groups()) {
        try {
            signal_group(group, SIGCONT);
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);

    StopOutcome outcome = StopOutcome::TERMINATED;
    if (!wait(grace)) {
        outcome = StopOutcome::KILLED;
        set_stop_outcome(StopOutcome::KILLED);
        signal_group(pgid(), SIGKILL);
        wait(grace);
    }
    for (int group : stopped_groups()) signal_group(group, SIGKILL);
    {
        // The group has been dealt with: the ended leader may go now.
        Terminal& t = *terminal_;
        std::lock_guard<std::mutex> lock(t.alive);
        t.reap_locked(pid());
    }
    set_stop_outcome(outcome);
    return outcome;
}

void PtySession::reap_group() {
    Terminal& t = *terminal_;
    std::lock_guard<std::mutex> lock(t.alive);
    if (t.reaped) return;
    detail::killpg(pgid(), SIGKILL);
    // Only once the group has had its SIGKILL is the ended leader reaped.
    if (!t.alive_locked(pid())) t.reap_locked(pid());
}

void PtySession::close() {
    drain();
    Terminal& t = *terminal_;
    t.wake();
    join_reader();
    std::unique_lock<std::shared_mutex> lock(t.io);
    if (t.master >= 0) {
        ::close(t.master);  // its failure changes nothing: the descriptor is gone
        t.master = -1;
    }
}

bool PtySession::tree_gone() {
    if (!group_gone(pgid())) return false;
    for (int group : stopped_groups())
        if (!group_gone(group)) return false;
    return true;
}

#else  // Windows: the POSIX session refuses, the Windows session serves

std::unique_ptr<PtySession> PtySession::spawn(const orchestrator::SpawnSpec&, OutputCallback, int, int) {
    stopgap::not_on_windows("A PTY");
}
PtySession::PtySession(const orchestrator::SpawnSpec& spec, int pid, std::unique_ptr<Terminal> terminal)
    : AgentSession(spec, pid), terminal_(std::move(terminal)) {}
PtySession::~PtySession() = default;
void PtySession::pump(const OutputCallback&) {}
void PtySession::write_all(std::string_view) { stopgap::not_on_windows("A PTY"); }
void PtySession::write(std::string_view) { stopgap::not_on_windows("A PTY"); }
void PtySession::answer(std::string_view) {}
void PtySession::resize(int, int) { stopgap::not_on_windows("A PTY"); }
bool PtySession::is_alive() { stopgap::not_on_windows("A PTY"); }
std::optional<int> PtySession::exit_status() { stopgap::not_on_windows("A PTY"); }
std::vector<int> PtySession::stopped_groups() const { return {}; }
void PtySession::note_group(int) {}
void PtySession::signal_group(int group, int sig) { detail::killpg(group, sig); }
void PtySession::freeze() { stopgap::not_on_windows("Process groups"); }
StopOutcome PtySession::stop(double) { stopgap::not_on_windows("Signalling a process group"); }
void PtySession::reap_group() { stopgap::not_on_windows("Signalling a process group"); }
void PtySession::close() {}
bool PtySession::tree_gone() { stopgap::not_on_windows("Signalling a process group"); }

#endif

namespace detail {

std::unique_ptr<AgentSession> spawn_pty(const orchestrator::SpawnSpec& spec, OutputCallback on_output, int rows,
                                        int cols) {
    return PtySession::spawn(spec, std::move(on_output), rows, cols);
}

}  // namespace detail

}  // namespace zarv::pty_session

#if !defined(_WIN32)
// Linking this module makes PtySession the class that session_class()
// returns; the build names this symbol so the module is always linked with
// whatever uses it.
extern "C" void zarv_pty_session_link() {}

namespace {
const bool registered = (zarv::system::posix::detail::register_session_spawn(&zarv::pty_session::detail::spawn_pty),
                         true);
}
#endif
