// Stop signals, standard input, the Load's cancellation, the host's job, the
// terminal-session class and the running program of the Windows
// implementation.
//
// Stops: a console control routine (it runs on a thread of its own) only
// records the stop and sets an event; the waits of this layer watch the
// event, end their child and throw Interrupted on the thread that owns the
// work.  The Load's cancellation records a SIGTERM the same way.
#include "system/windows.hpp"

#include <windows.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <thread>

namespace zarv::system::windows {

namespace {

std::atomic<bool> g_catching{false};
std::atomic<int> g_caught{0};

HANDLE stop_event_handle() {
    // Manual reset and never reset but by tests: every wait that watches it
    // wakes at once after a stop.
    static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI console_routine(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return detail::raise_stop(SIGINT) ? TRUE : FALSE;
    case CTRL_CLOSE_EVENT:
        return detail::raise_stop(SIGTERM) ? TRUE : FALSE;
    default:
        return FALSE;
    }
}

// Never destroyed: the watcher thread may still use the job while the
// process exits.
std::optional<windows_job::Job>& load_job() {
    static auto* job = new std::optional<windows_job::Job>;
    return *job;
}


}  // namespace

namespace detail {

void name_this_thread(const wchar_t* name) {
    // SetThreadDescription exists from Windows 10 1607 on; looked up, since
    // a thread's name is only a help to a debugger.
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const Fn fn = [] {
        HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
        FARPROC proc = kernel32 ? ::GetProcAddress(kernel32, "SetThreadDescription") : nullptr;
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
    }();
    if (fn) fn(::GetCurrentThread(), name);
}

void throw_errno(int err, const std::string& what) { throw OSError::from_errno(err, {}, std::filesystem::path(what)); }

std::uintptr_t stop_event() { return reinterpret_cast<std::uintptr_t>(stop_event_handle()); }

bool raise_stop(int signal_number) {
    if (!g_catching.load()) return false;
    int none = 0;
    g_caught.compare_exchange_strong(none, signal_number);
    ::SetEvent(stop_event_handle());
    return true;
}

void reset_stop() {
    g_caught = 0;
    ::ResetEvent(stop_event_handle());
}

}  // namespace detail

void catch_stop_signals() {
    stop_event_handle();
    g_catching = true;
    ::SetConsoleCtrlHandler(console_routine, TRUE);
}

std::optional<int> stop_signal() {
    int sig = g_caught.load();
    if (sig == 0) return std::nullopt;
    return sig;
}

void check_stop() {
    if (auto sig = stop_signal()) throw Interrupted(*sig);
}

int stop_wakeup_fd() { return -1; }

void restore_child_signals() {}

void on_stop_signals(LoopPost /*loop*/, std::function<void()> /*stop*/) {}

// ---- standard input and the Load's cancellation ---------------------------------------

int private_stdin() {
    // A duplicate that no child inherits: the C runtime's own dup would give
    // an inheritable handle.
    HANDLE in = reinterpret_cast<HANDLE>(::_get_osfhandle(0));
    if (in == INVALID_HANDLE_VALUE) detail::throw_errno(EBADF, "stdin");
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), in, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        throw OSError::from_windows(::GetLastError());
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        int err = errno;
        ::CloseHandle(copy);
        detail::throw_errno(err, "stdin");
    }
    int null = ::_wopen(L"NUL", _O_RDONLY | _O_BINARY);
    if (null < 0) {
        int err = errno;
        ::_close(fd);
        detail::throw_errno(err, "NUL");
    }
    int rc = ::_dup2(null, 0);
    int err = errno;
    ::_close(null);
    if (rc != 0) {
        ::_close(fd);
        detail::throw_errno(err, "stdin");
    }
    ::SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(0)));
    return fd;
}

namespace detail {

windows_job::Job& enter_load_job() {
    auto& g_load_job = load_job();
    if (g_load_job) return *g_load_job;
    // No breakaway: Git's MSYS programs leave a job that allows it and would
    // keep git's pipes open.
    windows_job::Job job = windows_job::Job::create(std::nullopt, windows_job::JobLimits{true, false});
    try {
        job.assign_current();
    } catch (...) {
        job.close();
        throw;
    }
    g_load_job.emplace(std::move(job));
    return *g_load_job;
}

void cancel_at_stdin_end(int fd, windows_job::Job& job) {
    std::string buffer(65536, '\0');
    for (;;) {
        int n = ::_read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n <= 0) break;  // the end, or a read error, which counts as the end
    }
    ::_close(fd);
    // As SIGTERM would: first the main thread learns of the stop, then the
    // processes it may be waiting for end, so that its wait returns.
    if (!raise_stop(SIGTERM)) return;
    // A child that the main thread is starting right now is ended only once
    // its start is done: ending a process whose creation is still under way
    // brings down Wine's server (it then finds the process without a
    // thread), and every process of the prefix hangs.  A run started after
    // the listing sees the stop and ends its child itself.
    std::lock_guard<std::mutex> starts(start_lock());
    std::uint32_t self = ::GetCurrentProcessId();
    for (std::uint32_t pid : job.pids()) {
        if (pid != self) windows_job::terminate_process(pid);
    }
}

}  // namespace detail

void watch_load_cancel() {
    struct _stat64 st {};
    if (::_fstat64(0, &st) != 0) return;
    if ((st.st_mode & _S_IFMT) != _S_IFIFO) return;
    windows_job::Job& job = detail::enter_load_job();
    int fd = private_stdin();
    std::thread([fd, &job] {
        detail::name_this_thread(L"zarv-cancel");
        try {
            detail::cancel_at_stdin_end(fd, job);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zarv: load cancel: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "zarv: load cancel: unknown error\n");
        }
    }).detach();
}

// ---- the rest of the interface ---------------------------------------------------------

void enter_host_job() { windows_job::enter_host_job(); }

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw OSError::from_windows(::GetLastError());
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

namespace {
std::atomic<detail::SessionSpawn> g_session_spawn{nullptr};
}

void detail::register_session_spawn(SessionSpawn spawn) { g_session_spawn.store(spawn); }

pty_session::SessionClass session_class() {
    if (detail::SessionSpawn spawn = g_session_spawn.load())
        return pty_session::SessionClass("ConPtySession", spawn);
    return pty_session::SessionClass(
        "ConPtySession",
        [](const orchestrator::SpawnSpec&, pty_session::OutputCallback, int, int)
            -> std::unique_ptr<pty_session::AgentSession> {
            throw std::logic_error("terminal sessions are not available in this build");
        });
}

}  // namespace zarv::system::windows
