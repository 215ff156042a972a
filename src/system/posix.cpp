// Stop signals, standard input for watcher threads, the host's job, the
// terminal-session class and the desktop app of the POSIX implementation.
//
// Signals: a handler only sets an atomic value and writes one byte to a
// pipe (both async-signal-safe).  A caught stop signal (catch_stop_signals)
// is seen by the waits of this layer, which end their child and throw
// Interrupted on the thread that owns the work; the pipe of caught signals is
// never drained, so every wait that polls it wakes at once.  The stop
// callbacks of on_stop_signals go through a second pipe, read by one thread
// that hands `stop` to the event loop.
#include "system/posix.hpp"

#include "system/posix_bundle.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace zarv::system::posix {

namespace {

enum Mode : int { NONE = 0, INTERRUPT = 1, CALLBACK = 2 };

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};

std::atomic<int> g_mode_term{NONE};
std::atomic<int> g_mode_int{NONE};
std::atomic<int> g_caught{0};
int g_wake[2] = {-1, -1};  // caught stop signals: never drained
int g_post[2] = {-1, -1};  // signals for on_stop_signals' callbacks

std::atomic<int>& mode_of(int signo) { return signo == SIGINT ? g_mode_int : g_mode_term; }

extern "C" void stop_signal_handler(int signo) {
    int saved = errno;
    int mode = (signo == SIGINT ? g_mode_int : g_mode_term).load();
    if (mode == INTERRUPT) {
        int none = 0;
        g_caught.compare_exchange_strong(none, signo);
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(g_wake[1], &byte, 1);
    } else if (mode == CALLBACK) {
        unsigned char byte = static_cast<unsigned char>(signo);
        [[maybe_unused]] ssize_t n = ::write(g_post[1], &byte, 1);
    }
    errno = saved;
}

void make_signal_pipe(int p[2]) {
#if defined(__linux__)
    // Close-on-exec from the start: a child started by another thread must
    // never inherit the self-pipe.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0) detail::throw_errno(errno, "pipe");
#else
    if (::pipe(p) < 0) detail::throw_errno(errno, "pipe");
    for (int i = 0; i < 2; ++i) {
        ::fcntl(p[i], F_SETFD, FD_CLOEXEC);
        ::fcntl(p[i], F_SETFL, ::fcntl(p[i], F_GETFL) | O_NONBLOCK);
    }
#endif
}

std::mutex& setup_mutex() {
    static auto* m = new std::mutex;  // never destroyed: the watcher may outlive static destruction
    return *m;
}

// Made once, before any handler is installed; a thread-safe static makes
// every later read of the descriptors see them.
void ensure_pipes() {
    static const bool made = [] {
        make_signal_pipe(g_wake);
        make_signal_pipe(g_post);
        return true;
    }();
    (void)made;
}

void install_handler(int signo) {
    struct sigaction sa {};
    sa.sa_handler = stop_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(signo, &sa, nullptr) < 0) detail::throw_errno(errno, "sigaction");
}

// The event loop and stop callable that on_stop_signals registered, per
// signal; read by the watcher thread.
struct Callbacks {
    std::mutex mutex;
    LoopPost loop_term, loop_int;
    std::function<void()> stop_term, stop_int;
    bool watcher = false;
};

Callbacks& callbacks() {
    static auto* c = new Callbacks;  // never destroyed, as above
    return *c;
}

void watch_posted_signals() {
    for (;;) {
        pollfd fd{g_post[0], POLLIN, 0};
        if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return;
        unsigned char byte;
        while (::read(g_post[0], &byte, 1) == 1) {
            LoopPost loop;
            std::function<void()> stop;
            {
                auto& c = callbacks();
                std::lock_guard<std::mutex> lock(c.mutex);
                loop = byte == SIGINT ? c.loop_int : c.loop_term;
                stop = byte == SIGINT ? c.stop_int : c.stop_term;
            }
            if (!loop || !stop) continue;
            try {
                loop(stop);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "zarv: stop signal: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "zarv: stop signal: unknown error\n");
            }
        }
    }
}

}  // namespace

void on_stop_signals(LoopPost loop, std::function<void()> stop) {
    std::lock_guard<std::mutex> setup(setup_mutex());
    ensure_pipes();
    auto& c = callbacks();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.loop_term = loop;
        c.loop_int = loop;
        c.stop_term = stop;
        c.stop_int = stop;
        if (!c.watcher) {
            std::thread(watch_posted_signals).detach();
            c.watcher = true;
        }
    }
    for (int signo : STOP_SIGNALS) {
        mode_of(signo) = CALLBACK;
        install_handler(signo);
    }
}

std::filesystem::path executable_path() {
#if defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        throw std::filesystem::filesystem_error("Cannot find the running program",
                                                std::make_error_code(std::errc::filename_too_long));
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return std::filesystem::path(buffer);
#else
    // The kernel's record of the running executable is the file itself,
    // whichever link or PATH entry the program was started through.
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::filesystem::filesystem_error("Cannot find the running program", "/proc/self/exe", ec);
    return exe;
#endif
}

void restore_child_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
}

void catch_stop_signals() {
    std::lock_guard<std::mutex> setup(setup_mutex());
    ensure_pipes();
    for (int signo : STOP_SIGNALS) {
        mode_of(signo) = INTERRUPT;
        install_handler(signo);
    }
}

std::optional<int> stop_signal() {
    int sig = g_caught.load();
    if (sig == 0) return std::nullopt;
    return sig;
}

void check_stop() {
    if (auto sig = stop_signal()) throw Interrupted(*sig);
}

int stop_wakeup_fd() {
    ensure_pipes();
    return g_wake[0];
}

namespace detail {
void reset_stop() {
    std::lock_guard<std::mutex> setup(setup_mutex());
    ensure_pipes();
    g_caught = 0;
    char buf[64];
    while (::read(g_wake[0], buf, sizeof buf) > 0) {
    }
}
}  // namespace detail

// ---- the rest of the interface ---------------------------------------------------------

int private_stdin() { return 0; }

void watch_load_cancel() {}

void enter_host_job() {}

namespace {
std::atomic<detail::SessionSpawn> g_session_spawn{nullptr};
}

void detail::register_session_spawn(SessionSpawn spawn) { g_session_spawn.store(spawn); }

pty_session::SessionClass session_class() {
    if (detail::SessionSpawn spawn = g_session_spawn.load()) return pty_session::SessionClass("PtySession", spawn);
    return pty_session::SessionClass(
        "PtySession",
        [](const orchestrator::SpawnSpec&, pty_session::OutputCallback, int, int)
            -> std::unique_ptr<pty_session::AgentSession> {
            throw std::logic_error("terminal sessions are not available in this build");
        });
}

int open_bundled_app(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // The opener hands the arguments to a new copy of the app and returns at
    // once; it inherits our streams and environment, and its exit code,
    // non-zero included, is the answer.
    RunOptions inherit_all;
    inherit_all.capture = false;
    return run_bounded(posix_bundle::bundled_app_command(program, args), std::nullopt, std::nullopt, inherit_all)
        .returncode;
}

}  // namespace zarv::system::posix
