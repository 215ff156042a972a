// Processes of the Windows implementation: starting children, process
// trees in jobs of their own, bounded runs, the pipe reader and background
// processes.
//
// A child inherits only its three standard handles: they are handed over in
// an explicit handle list, and the inheritable copies exist only while one
// start holds the start lock, so a child that another thread starts at the
// same moment never inherits a sibling's pipe end.
#include "system/windows.hpp"

#include "system/windows_bundle.hpp"
#include "text.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <io.h>

namespace zarv::system::windows {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD CREATE_NO_WINDOW_ = 0x08000000;
constexpr DWORD CREATE_SUSPENDED_ = 0x00000004;
constexpr std::size_t READ_CHUNK = 65536;

void close_handle(HANDLE& h) {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
}

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The PATH that the child will see: its own environment's (names compared
// without regard to case), else this process's.
std::string search_path(const std::optional<Environment>& env) {
    if (env) {
        for (const auto& [k, v] : *env)
            if (upper_ascii(k) == "PATH") return v;
        return {};
    }
    DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(L"PATH", value.data(), n);
    value.resize(n);
    return narrow(value);
}

bool is_file(const fs::path& p) {
    DWORD a = ::GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The program file that the child runs.  A name with a folder part is taken
// where it points (".exe" added when it has no extension); a bare name is
// looked for along the absolute folders of the child's PATH only, never in
// the current folder (a project, where a planted git.exe could stand in).
fs::path find_program(const std::string& name, const std::optional<Environment>& env) {
    if (name.empty()) throw OSError::from_errno(ENOENT, {}, fs::path());
    fs::path given = fs::u8path(name);
    auto with_exe = [](const fs::path& p) {
        std::vector<fs::path> c{p};
        if (!p.has_extension()) c.push_back(fs::path(p).concat(L".exe"));
        return c;
    };
    if (name.find_first_of("/\\:") != std::string::npos) {
        for (const auto& c : with_exe(given))
            if (is_file(c)) return c;
        throw OSError::from_windows(ERROR_FILE_NOT_FOUND, given);
    }
    for (const auto& dir : text::split(search_path(env), ";")) {
        if (dir.empty()) continue;
        fs::path folder = fs::u8path(dir);
        if (!folder.is_absolute()) continue;
        for (const auto& c : with_exe(folder / given))
            if (is_file(c)) return c;
    }
    throw OSError::from_windows(ERROR_FILE_NOT_FOUND, given);
}

// "NAME=value" entries in UTF-16, sorted by name without regard to case as
// process creation expects, with the closing extra NUL.
std::wstring environment_block(const Environment& env) {
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    for (const auto& [k, v] : env) entries.emplace_back(widen(k), widen(v));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return ::CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()), b.first.c_str(),
                                      static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& [k, v] : entries) {
        block += k + L"=" + v;
        block.push_back(L'\0');
    }
    if (entries.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// An inheritable copy of `h` for one start; null when `h` is none.
HANDLE inheritable_copy(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

struct Started {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

// Starts argv with the three given standard handles (null: none), which are
// this start's own and are not inherited elsewhere.
Started spawn(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd,
              const std::optional<Environment>& env, HANDLE in, HANDLE out, HANDLE err, DWORD flags) {
    if (argv.empty()) throw std::invalid_argument("An empty command line cannot be run.");
    if (cwd) {
        DWORD a = ::GetFileAttributesW(cwd->c_str());
        if (a == INVALID_FILE_ATTRIBUTES) throw OSError::from_windows(::GetLastError(), *cwd);
        if (!(a & FILE_ATTRIBUTE_DIRECTORY)) throw OSError::from_windows(ERROR_DIRECTORY, *cwd);
    }
    fs::path program = find_program(argv[0], env);
    std::wstring line = widen(detail::command_line(argv));
    std::wstring block;
    if (env) {
        block = environment_block(*env);
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    std::wstring folder = cwd ? cwd->wstring() : std::wstring();

    std::lock_guard<std::mutex> lock(detail::start_lock());
    HANDLE std3[3] = {inheritable_copy(in), inheritable_copy(out), inheritable_copy(err)};
    struct CloseCopies {
        HANDLE* h;
        ~CloseCopies() {
            for (int i = 0; i < 3; ++i) close_handle(h[i]);
        }
    } close_copies{std3};
    std::vector<HANDLE> list;
    for (HANDLE h : std3)
        if (h) list.push_back(h);

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = std3[0];
    info.StartupInfo.hStdOutput = std3[1];
    info.StartupInfo.hStdError = std3[2];
    std::vector<unsigned char> attributes;
    if (!list.empty()) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        auto* attr = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (::InitializeProcThreadAttributeList(attr, 1, 0, &size) &&
            ::UpdateProcThreadAttribute(attr, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                        list.size() * sizeof(HANDLE), nullptr, nullptr)) {
            info.lpAttributeList = attr;
            info.StartupInfo.cb = sizeof(STARTUPINFOEXW);
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        } else {
            info.StartupInfo.cb = sizeof(STARTUPINFOW);
        }
    }
    PROCESS_INFORMATION pi{};
    std::wstring app = program.wstring();
    BOOL ok = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, list.empty() ? FALSE : TRUE, flags,
                               env ? block.data() : nullptr, cwd ? folder.c_str() : nullptr, &info.StartupInfo, &pi);
    DWORD code = ::GetLastError();
    if (info.lpAttributeList) ::DeleteProcThreadAttributeList(info.lpAttributeList);
    if (!ok) {
        // A stop caught meanwhile comes first: while the work is being
        // cancelled, a start fails when the child is ended during it (Wine
        // then reports the ended process's code, 731), and the cancellation
        // is what the caller must learn.  Nothing of that child is left.
        if (auto sig = stop_signal()) throw Interrupted(*sig);
        throw OSError::from_windows(code, fs::u8path(argv[0]));
    }
    ::CloseHandle(pi.hThread);
    return Started{pi.hProcess, pi.dwProcessId};
}

struct PipeEnds {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ~PipeEnds() {
        close_handle(read);
        close_handle(write);
    }
};

void make_pipe(PipeEnds& p) {
    if (!::CreatePipe(&p.read, &p.write, nullptr, 0)) throw OSError::from_windows(::GetLastError());
}

HANDLE open_null() {
    HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw OSError::from_windows(::GetLastError(), fs::path("NUL"));
    return h;
}

// A C runtime descriptor that owns `h` from now on.
int to_fd(HANDLE& h, int flags) {
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) throw OSError::from_errno(errno);
    h = nullptr;
    return fd;
}

void close_fd(int& fd) {
    if (fd >= 0) ::_close(fd);
    fd = -1;
}

std::string as_text(const std::string& bytes) { return text::unify_line_ends(text::to_valid_utf8(bytes)); }

DWORD wait_ms(std::optional<Clock::time_point> deadline, DWORD cap = INFINITE) {
    if (!deadline) return cap;
    auto left = std::chrono::duration<double, std::milli>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    double ms = left + 0.999;
    return ms >= static_cast<double>(cap) ? cap : static_cast<DWORD>(ms);
}

}  // namespace

std::mutex& detail::start_lock() {
    static auto* m = new std::mutex;
    return *m;
}

// ---- command lines --------------------------------------------------------------------

std::string detail::command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) line += ' ';
        const std::string& arg = argv[i];
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') line.append(backslashes * 2 + 1, '\\');
            else line.append(backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return line;
}

// ---- ProcessTree --------------------------------------------------------------------

std::unique_ptr<ProcessTree> detail::start_child(const std::vector<std::string>& argv, const StartOptions& options,
                                                 std::uint32_t creationflags) {
    PipeEnds in, out, err;
    HANDLE null = nullptr;
    struct CloseNull {
        HANDLE* h;
        ~CloseNull() { close_handle(*h); }
    } close_null{&null};
    auto end_for = [&](Stream how, PipeEnds& pipe, bool child_reads, DWORD std_id) -> HANDLE {
        switch (how) {
        case Stream::inherit:
            return ::GetStdHandle(std_id);
        case Stream::null:
            if (!null) null = open_null();
            return null;
        case Stream::pipe:
            make_pipe(pipe);
            return child_reads ? pipe.read : pipe.write;
        }
        return nullptr;
    };
    HANDLE h_in = end_for(options.in, in, true, STD_INPUT_HANDLE);
    HANDLE h_out = end_for(options.out, out, false, STD_OUTPUT_HANDLE);
    HANDLE h_err = end_for(options.err, err, false, STD_ERROR_HANDLE);
    Started started = spawn(argv, options.cwd, options.env, h_in, h_out, h_err, creationflags);

    std::unique_ptr<ProcessTree> tree(new ProcessTree());
    tree->args_ = argv;
    tree->pid_ = static_cast<int>(started.pid);
    tree->process_ = reinterpret_cast<std::uintptr_t>(started.process);
    // The child's ends close with this scope; ours go to the tree.
    if (options.in == Stream::pipe) tree->in_ = to_fd(in.write, _O_WRONLY);
    if (options.out == Stream::pipe) tree->out_ = to_fd(out.read, _O_RDONLY);
    if (options.err == Stream::pipe) tree->err_ = to_fd(err.read, _O_RDONLY);
    return tree;
}

std::unique_ptr<ProcessTree> detail::start_in_job(const std::vector<std::string>& argv, const StartOptions& options,
                                                  std::uint32_t creationflags) {
    auto tree = start_child(argv, options, creationflags | CREATE_SUSPENDED_);
    std::optional<windows_job::Job> job;
    try {
        job.emplace(windows_job::Job::create(std::nullopt, windows_job::JobLimits{true, false}));
        // Suspended, the process has started nothing yet: its whole tree
        // will be in the job.
        job->assign_handle(tree->process_);
        windows_job::resume_process(tree->process_);
    } catch (...) {
        if (job) job->close();
        tree->kill();
        tree->wait();
        tree->close_stdin();
        tree->close_stdout();
        tree->close_stderr();
        // The Load's cancellation may have ended the suspended process
        // between its start and its resumption: then the stop is the cause.
        if (auto sig = stop_signal()) throw Interrupted(*sig);
        throw;
    }
    tree->job_.emplace(std::move(*job));
    return tree;
}

ProcessTree::~ProcessTree() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    if (!returncode()) {
        // The owner let go of a running child: end it rather than leave it
        // running unwatched.
        kill_tree();
        kill();
        try {
            wait();
        } catch (...) {
        }
    }
    release();
    HANDLE h = reinterpret_cast<HANDLE>(process_);
    close_handle(h);
}

std::optional<int> ProcessTree::returncode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return returncode_;
}

std::optional<int> ProcessTree::poll() { return wait(0.0); }

int ProcessTree::wait() {
    std::optional<int> code;
    while (!(code = wait(3600.0))) {
    }
    return *code;
}

std::optional<int> ProcessTree::wait(double timeout) {
    if (auto code = returncode()) return code;
    HANDLE h = reinterpret_cast<HANDLE>(process_);
    double ms = std::max(timeout, 0.0) * 1000.0 + 0.999;
    DWORD r = ::WaitForSingleObject(h, ms >= 4e9 ? INFINITE - 1 : static_cast<DWORD>(ms));
    if (r == WAIT_TIMEOUT) return std::nullopt;
    if (r != WAIT_OBJECT_0) throw OSError::from_windows(::GetLastError());
    DWORD status = 0;
    int code = LOST_EXIT_CODE;
    if (::GetExitCodeProcess(h, &status)) code = static_cast<int>(status);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!returncode_) returncode_ = code;
    return returncode_;
}

void ProcessTree::kill() {
    if (returncode()) return;
    ::TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
}

void ProcessTree::close_stdin() { close_fd(in_); }
void ProcessTree::close_stdout() { close_fd(out_); }
void ProcessTree::close_stderr() { close_fd(err_); }

void ProcessTree::kill_tree() {
    std::lock_guard<std::mutex> lock(job_lock_);
    if (!job_ || job_->closed()) return;
    killed_ = true;
    try {
        job_->terminate(TREE_KILLED_EXIT);
    } catch (const OSError&) {
    }
}

void ProcessTree::release() {
    std::lock_guard<std::mutex> lock(job_lock_);
    if (job_) job_->close();
}

std::unique_ptr<ProcessTree> start_tree(const std::vector<std::string>& argv, const StartOptions& options) {
    return detail::start_in_job(argv, options, 0);
}

// ---- run_bounded ----------------------------------------------------------------------

namespace {

// The exchange with a child: a writer thread for its input, one reader
// thread for each captured output; the threads end at their pipe's end.
class Exchange {
public:
    Exchange(ProcessTree& child, const std::optional<std::string>& input) : child_(child) {
        if (child.stdin_fd() >= 0) start([this, input] { write_input(input.value_or("")); });
        if (child.stdout_fd() >= 0) start([this] { read_all(child_.stdout_fd(), out); });
        if (child.stderr_fd() >= 0) start([this] { read_all(child_.stderr_fd(), err); });
    }
    ~Exchange() { join(); }

    // Waits until every thread has ended, the deadline has passed or a stop
    // has been caught; true when the threads have ended.
    bool wait(std::optional<Clock::time_point> deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (running_ == 0) return true;
            if (stop_signal()) return false;
            if (deadline && Clock::now() >= *deadline) return false;
            cv_.wait_for(lock, std::chrono::milliseconds(wait_ms(deadline, 50)));
        }
    }
    void join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

    std::string out, err;

private:
    template <class F>
    void start(F body) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
        }
        threads_.emplace_back([this, body] {
            try {
                body();
            } catch (...) {
            }
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            cv_.notify_all();
        });
    }
    void write_input(const std::string& input) {
        std::size_t written = 0;
        while (written < input.size()) {
            unsigned n = static_cast<unsigned>(std::min<std::size_t>(input.size() - written, READ_CHUNK));
            int w = ::_write(child_.stdin_fd(), input.data() + written, n);
            if (w <= 0) break;  // a child that stopped reading its input is no error
            written += static_cast<std::size_t>(w);
        }
        child_.close_stdin();
    }
    static void read_all(int fd, std::string& sink) {
        std::string buf(READ_CHUNK, '\0');
        for (;;) {
            int n = ::_read(fd, buf.data(), static_cast<unsigned>(buf.size()));
            if (n <= 0) return;
            sink.append(buf.data(), static_cast<std::size_t>(n));
        }
    }

    ProcessTree& child_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int running_ = 0;
    std::vector<std::thread> threads_;
};

// Waits for the child's end until the deadline or a stop; its exit code, or
// absent.
std::optional<int> wait_end(ProcessTree& child, std::optional<Clock::time_point> deadline) {
    HANDLE handles[2] = {reinterpret_cast<HANDLE>(child.handle()), reinterpret_cast<HANDLE>(detail::stop_event())};
    for (;;) {
        // A stop comes first: the Load's cancellation records it before it
        // ends the child, whose exit is then no result.
        if (stop_signal()) return std::nullopt;
        if (auto code = child.poll()) return code;
        if (deadline && Clock::now() >= *deadline) return std::nullopt;
        ::WaitForMultipleObjects(2, handles, FALSE, wait_ms(deadline, 1000));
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
    // With a time limit the child is a tree in a job of its own, so the
    // limit ends everything it started, also a process that holds its pipes.
    auto child = timeout ? detail::start_in_job(argv, start, 0) : detail::start_child(argv, start, 0);

    std::optional<int> code;
    CompletedRun run;
    {
        Exchange exchange(*child, input);
        bool done = exchange.wait(deadline);
        if (done) code = wait_end(*child, deadline);
        if (!code) {
            // Time-out or stop: the whole job ends (the child alone in the
            // plain run), so the pipes end and the threads with them; what
            // they read then is dropped.
            child->kill_tree();
            child->kill();
            exchange.join();
            child->wait();
            child->release();
            if (auto sig = stop_signal()) throw Interrupted(*sig);
            throw TimeoutExpired(argv, *timeout);
        }
        exchange.join();
        run.out = options.text ? as_text(exchange.out) : std::move(exchange.out);
        run.err = options.text ? as_text(exchange.err) : std::move(exchange.err);
    }
    // Kill-on-close ends whatever the child left running in its job.
    child->release();
    run.args = argv;
    run.returncode = *code;
    return run;
}

// ---- PipeReader -----------------------------------------------------------------------

struct PipeReader::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<PipeChunk> queue;
    std::atomic<bool> discard{false};
    std::vector<bool> done;  // per thread: its body has returned
};

namespace {

// A reader thread's body: reads its own duplicate of the descriptor, so it
// never reads a descriptor that the owner has closed meanwhile.
void pump(std::shared_ptr<PipeReader::Shared> shared, int index, int fd, std::size_t chunk) {
    detail::name_this_thread(L"zarv-pipe");
    std::string buf(chunk, '\0');
    for (;;) {
        int n = fd >= 0 ? ::_read(fd, buf.data(), static_cast<unsigned>(chunk)) : -1;
        std::string data = n > 0 ? buf.substr(0, static_cast<std::size_t>(n)) : std::string();
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (data.empty() || !shared->discard.load()) {
                shared->queue.push_back(PipeChunk{index, std::move(data)});
                shared->cv.notify_all();
            }
            if (n <= 0) {
                shared->done[static_cast<std::size_t>(index)] = true;
                shared->cv.notify_all();
            }
        }
        if (n <= 0) break;
    }
    if (fd >= 0) ::_close(fd);
}

int private_copy(int fd) {
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return -1;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return -1;
    int out = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY | _O_BINARY);
    if (out < 0) ::CloseHandle(copy);
    return out;
}

}  // namespace

PipeReader::PipeReader(std::vector<int> streams, std::size_t chunk)
    : shared_(std::make_shared<Shared>()), left_(streams.size()) {
    if (chunk == 0) throw std::invalid_argument("PipeReader needs a chunk of at least one byte");
    shared_->done.assign(streams.size(), false);
    std::vector<int> copies;
    for (int fd : streams) copies.push_back(private_copy(fd));
    for (std::size_t i = 0; i < copies.size(); ++i)
        threads_.emplace_back(pump, shared_, static_cast<int>(i), copies[i], chunk);
}

PipeReader::~PipeReader() {
    shared_->discard = true;
    for (auto& t : threads_)
        if (t.joinable()) t.detach();
}

bool PipeReader::open() const { return left_ > 0; }

std::vector<PipeChunk> PipeReader::read(double timeout) {
    std::vector<PipeChunk> batch;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    auto wait_for = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(timeout, 0.0)));
    if (!shared_->cv.wait_for(lock, wait_for, [&] { return !shared_->queue.empty(); })) return batch;
    while (!shared_->queue.empty()) {
        batch.push_back(std::move(shared_->queue.front()));
        shared_->queue.pop_front();
    }
    lock.unlock();
    for (const auto& piece : batch)
        if (piece.data.empty() && left_ > 0) --left_;
    return batch;
}

void PipeReader::close() {
    shared_->discard = true;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        auto& t = threads_[i];
        if (!t.joinable()) continue;
        bool ended;
        {
            std::unique_lock<std::mutex> lock(shared_->mutex);
            ended = shared_->cv.wait_for(lock, std::chrono::duration_cast<Clock::duration>(PIPE_JOIN),
                                         [&] { return static_cast<bool>(shared_->done[i]); });
        }
        if (ended) t.join();
        else t.detach();  // still reading: it ends at its pipe's end, on its own copy
    }
}

// ---- background processes ---------------------------------------------------------------

BackgroundProcess start_background(const std::vector<std::string>& argv) {
    HANDLE null = open_null();
    struct CloseNull {
        HANDLE* h;
        ~CloseNull() { close_handle(*h); }
    } close_null{&null};
    // Its own console without a window keeps a Ctrl+C at the host's console
    // from reaching it; never a new process group, whose Ctrl+C ignore flag
    // the agents it starts would inherit.
    DWORD flags = CREATE_NO_WINDOW_ | CREATE_BREAKAWAY_FROM_JOB;  // <windows.h>'s macro: 0x01000000
    Started started;
    try {
        started = spawn(argv, std::nullopt, std::nullopt, null, null, null, flags);
    } catch (const OSError& e) {
        // A job that holds the host refuses the breakaway: the process then
        // starts inside it and ends with the host.
        if (e.winerror() != ERROR_ACCESS_DENIED) throw;
        flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
        started = spawn(argv, std::nullopt, std::nullopt, null, null, null, flags);
    }
    ::CloseHandle(started.process);
    return BackgroundProcess{static_cast<int>(started.pid), argv};
}

int open_bundled_app(const std::filesystem::path& program, const std::vector<std::string>& args) {
    start_background(windows_bundle::bundled_app_command(program, args));
    return 0;
}

}  // namespace zarv::system::windows
