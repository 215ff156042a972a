// The Windows agent session over the pseudo console, and the pseudo console
// itself.
//
// The console's process is the launcher: it joins the session's job by name
// and only then starts the agent, so the job holds the whole tree.  The
// console's output pipe ends only when the console is closed, so a watcher
// thread of the console closes it once its process has ended; the reader
// then reads what was left and sees the end.
#include "terminal/conpty/conpty_session.hpp"

#include "terminal/conpty/filters.hpp"
#include "terminal/conpty/launcher_argv.hpp"
#include "terminal/conpty/start_helpers.hpp"
#include "orchestrator/spawn_spec.hpp"
#include "system/system.hpp"
#include "system/windows_limits.hpp"
#include "text.hpp"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace zarv::conpty_session {

namespace fs = std::filesystem;
using system::windows::OSError;
using system::windows_job::Job;

namespace {

std::string decimal(long long value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return std::string(buf, end);
}

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp > 0xFFFF) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// How long the sequence that `lead` begins is; 0 for a byte that begins none.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `next` may follow `lead` as the second byte of a well-formed
// sequence (no overlongs, no surrogates, nothing past U+10FFFF).
bool second_byte_fits(unsigned char lead, unsigned char next) {
    if (lead == 0xE0) return next >= 0xA0 && next <= 0xBF;
    if (lead == 0xED) return next >= 0x80 && next <= 0x9F;
    if (lead == 0xF0) return next >= 0x90 && next <= 0xBF;
    if (lead == 0xF4) return next >= 0x80 && next <= 0x8F;
    return next >= 0x80 && next <= 0xBF;
}

// Where the unfinished, so far well-formed sequence at the end of `data`
// begins; data.size() when there is none.
std::size_t unfinished_start(std::string_view data) {
    const std::size_t n = data.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const std::size_t at = n - back;
        const auto lead = static_cast<unsigned char>(data[at]);
        if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t want = sequence_length(lead);
        if (want == 0 || back >= want) return n;
        for (std::size_t i = at + 1; i < n; ++i) {
            const auto byte = static_cast<unsigned char>(data[i]);
            const bool fits = i == at + 1 ? second_byte_fits(lead, byte) : (byte & 0xC0) == 0x80;
            if (!fits) return n;
        }
        return at;
    }
    return n;
}

}  // namespace

// ---- incremental UTF-8 input ------------------------------------------------------------

std::u16string Utf8Decoder::feed(std::string_view bytes) {
    std::string data = std::move(held_);
    held_.clear();
    data.append(bytes);
    const std::size_t cut = unfinished_start(data);
    held_ = data.substr(cut);
    std::u16string out;
    for (char32_t cp : text::decode(std::string_view(data).substr(0, cut))) append_utf16(out, cp);
    return out;
}

std::u16string Utf8Decoder::flush() {
    // A held prefix is one maximal ill-formed subsequence: one U+FFFD.
    if (held_.empty()) return {};
    held_.clear();
    return std::u16string(1, static_cast<char16_t>(text::REPLACEMENT));
}

// ---- the Windows pseudo console ------------------------------------------------------------

namespace {

constexpr DWORD READ_CHUNK = 65536;

void close_handle(HANDLE& h) {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
}

class WindowsConsole final : public PseudoConsole {
public:
    WindowsConsole(int cols, int rows);
    ~WindowsConsole() override;
    WindowsConsole(const WindowsConsole&) = delete;
    WindowsConsole& operator=(const WindowsConsole&) = delete;

    void start(const std::string& program, const std::string& arguments, const std::string& cwd,
               const std::string& env_block) override;
    int pid() const override { return static_cast<int>(pid_); }
    std::u16string read() override;
    bool eof() override { return eof_.load(); }
    void write(std::u16string_view text) override;
    void set_size(int cols, int rows) override;
    bool is_alive() override;
    std::optional<std::int64_t> exit_status() override;

private:
    // Closes the console once; its output then ends after what is left.
    void close_console();

    std::mutex mutex_;  // hpc_
    HPCON hpc_ = nullptr;
    HANDLE input_ = nullptr;   // the write end of the console's input
    HANDLE output_ = nullptr;  // the read end of the console's output
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    HANDLE released_ = nullptr;  // set when the last holder lets go
    std::thread watcher_;
    std::atomic<bool> eof_{false};
    Utf8Decoder decoder_;  // the reader's only
};

COORD console_size(int cols, int rows) {
    if (cols < 1 || cols > 32767 || rows < 1 || rows > 32767)
        throw std::invalid_argument("Not a terminal size: " + decimal(rows) + " x " + decimal(cols));
    return COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)};
}

WindowsConsole::WindowsConsole(int cols, int rows) {
    COORD size = console_size(cols, rows);
    HANDLE in_read = nullptr, out_write = nullptr;
    // Pipes are made non-inheritable; the console duplicates its own ends.
    if (!::CreatePipe(&in_read, &input_, nullptr, 0)) throw OSError::from_windows(::GetLastError());
    if (!::CreatePipe(&output_, &out_write, nullptr, 0)) {
        DWORD code = ::GetLastError();
        close_handle(in_read);
        close_handle(input_);
        throw OSError::from_windows(code);
    }
    HRESULT hr = ::CreatePseudoConsole(size, in_read, out_write, 0, &hpc_);
    close_handle(in_read);
    close_handle(out_write);
    if (FAILED(hr)) {
        hpc_ = nullptr;
        close_handle(input_);
        close_handle(output_);
        throw OSError::from_windows(static_cast<std::uint32_t>(HRESULT_CODE(hr)));
    }
    released_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!released_) {
        DWORD code = ::GetLastError();
        ::ClosePseudoConsole(hpc_);
        hpc_ = nullptr;
        close_handle(input_);
        close_handle(output_);
        throw OSError::from_windows(code);
    }
}

WindowsConsole::~WindowsConsole() {
    // The reader is gone (it holds the console while it reads): with the
    // output's read end closed, the console cannot block on its last writes.
    close_handle(output_);
    ::SetEvent(released_);
    if (watcher_.joinable()) watcher_.join();
    close_console();
    close_handle(input_);
    close_handle(process_);
    close_handle(released_);
}

void WindowsConsole::close_console() {
    HPCON hpc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hpc = hpc_;
        hpc_ = nullptr;
    }
    if (hpc) ::ClosePseudoConsole(hpc);
}

void WindowsConsole::start(const std::string& program, const std::string& arguments, const std::string& cwd,
                           const std::string& env_block) {
    std::wstring app = system::windows::widen(program);
    // The form that the length check counted: the quoted program, a space,
    // the arguments.
    std::wstring line = system::windows::widen("\"" + program + "\" " + arguments);
    std::wstring env = system::windows::widen(env_block);
    env.push_back(L'\0');
    if (env.size() == 1) env.push_back(L'\0');  // an empty block still ends with two
    std::wstring folder = system::windows::widen(cwd);

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* attr = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(attr, 1, 0, &size)) throw OSError::from_windows(::GetLastError());
    PROCESS_INFORMATION pi{};
    BOOL ok;
    DWORD code = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!hpc_) {
            ::DeleteProcThreadAttributeList(attr);
            throw OSError::from_windows(ERROR_INVALID_HANDLE);
        }
        if (!::UpdateProcThreadAttribute(attr, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, hpc_, sizeof(HPCON), nullptr,
                                         nullptr)) {
            code = ::GetLastError();
            ::DeleteProcThreadAttributeList(attr);
            throw OSError::from_windows(code);
        }
        STARTUPINFOEXW info{};
        info.StartupInfo.cb = sizeof info;
        info.lpAttributeList = attr;
        ok = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE,
                              EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, env.data(),
                              folder.empty() ? nullptr : folder.c_str(), &info.StartupInfo, &pi);
        code = ::GetLastError();
    }
    ::DeleteProcThreadAttributeList(attr);
    if (!ok) throw OSError::from_windows(code, fs::u8path(program));
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    watcher_ = std::thread([this] {
        HANDLE waits[2] = {process_, released_};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) close_console();
    });
}

std::u16string WindowsConsole::read() {
    if (eof_.load()) return {};
    std::string buf(READ_CHUNK, '\0');
    DWORD got = 0;
    if (!::ReadFile(output_, buf.data(), READ_CHUNK, &got, nullptr)) {
        DWORD code = ::GetLastError();
        if (code != ERROR_BROKEN_PIPE) throw OSError::from_windows(code);
        eof_.store(true);
        return decoder_.flush();
    }
    return decoder_.feed(std::string_view(buf.data(), got));
}

void WindowsConsole::write(std::u16string_view text) {
    std::string bytes = system::windows::narrow(std::wstring(text.begin(), text.end()));
    std::string_view rest = bytes;
    while (!rest.empty()) {
        DWORD put = 0;
        DWORD n = static_cast<DWORD>(std::min<std::size_t>(rest.size(), READ_CHUNK));
        if (!::WriteFile(input_, rest.data(), n, &put, nullptr)) throw OSError::from_windows(::GetLastError());
        rest.remove_prefix(put);
    }
}

void WindowsConsole::set_size(int cols, int rows) {
    COORD size = console_size(cols, rows);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!hpc_) return;  // closed after its process ended: nothing to size
    HRESULT hr = ::ResizePseudoConsole(hpc_, size);
    if (FAILED(hr)) throw OSError::from_windows(static_cast<std::uint32_t>(HRESULT_CODE(hr)));
}

bool WindowsConsole::is_alive() {
    return process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

std::optional<std::int64_t> WindowsConsole::exit_status() {
    DWORD code = 0;
    // Asked only once the process has ended, so 259 is a real exit code.
    if (!process_ || !::GetExitCodeProcess(process_, &code)) return std::nullopt;
    return static_cast<std::int64_t>(code);
}

}  // namespace

std::shared_ptr<PseudoConsole> open_console(int cols, int rows) {
    return std::make_shared<WindowsConsole>(cols, rows);
}

// ---- the session -----------------------------------------------------------------------------

ConPtySession::ConPtySession(const orchestrator::SpawnSpec& spec, std::shared_ptr<PseudoConsole> pty, Job&& job)
    : AgentSession(spec, pty->pid()), pty_(std::move(pty)), job_(std::move(job)) {}

ConPtySession::~ConPtySession() {
    // Let go of without a stop: nothing of the tree may run on unwatched.
    terminate_job();
    join_reader();
}

void ConPtySession::terminate_job() {
    std::lock_guard<std::mutex> lock(job_mutex_);
    if (job_.closed()) return;
    try {
        job_.terminate(KILLED_EXIT);
    } catch (const OSError&) {
        // Ended already, or not ours to end: closing it is all that is left.
    }
    job_.close();
}

std::shared_ptr<PseudoConsole> ConPtySession::console() const {
    std::lock_guard<std::mutex> lock(pty_mutex_);
    return pty_;
}

bool ConPtySession::job_closed() const {
    std::lock_guard<std::mutex> lock(job_mutex_);
    return job_.closed();
}

namespace detail {

std::unique_ptr<ConPtySession> spawn(const orchestrator::SpawnSpec& spec, pty_session::OutputCallback on_output,
                                     int rows, int cols, const ConsoleFactory& make) {
    if (spec.argv.empty()) throw std::invalid_argument("An empty command line cannot be run.");
    const std::u8string cwd_u8 = spec.cwd.u8string();
    const std::string cwd(cwd_u8.begin(), cwd_u8.end());
    if (!find_program(spec.argv[0], spec.env, cwd))
        throw OSError::from_errno(ENOENT, "The agent's program was not found", fs::u8path(spec.argv[0]));
    const std::string job_name = system::windows_job::session_job_name(spec.session_id);
    const std::vector<std::string> launcher = launcher_argv(job_name, spec.argv);
    const std::string& program = launcher.front();
    const std::string arguments = command_line(std::vector<std::string>(launcher.begin() + 1, launcher.end()));
    system::windows_limits::check_command(program, arguments);

    Job job = Job::create(job_name);
    std::shared_ptr<PseudoConsole> pty;
    try {
        pty = make(cols, rows);
        pty->start(program, arguments, cwd, environment_block(spec.env));
    } catch (...) {
        // Kill-on-close ends whatever already runs in the job.
        job.close();
        throw;
    }

    std::unique_ptr<ConPtySession> session;
    try {
        session.reset(new ConPtySession(spec, pty, std::move(job)));
    } catch (...) {
        // The launcher runs already: end it with its job and let go of the
        // console, so nothing is left running unseen.
        if (!job.closed()) {
            try {
                job.terminate(KILLED_EXIT);
            } catch (const OSError&) {
            }
            job.close();
        }
        throw;
    }
    ConPtySession* self = session.get();
    try {
        session->start_reader("conpty-" + decimal(spec.session_id),
                              [self, pty, on_output = std::move(on_output)] { self->pump(pty, on_output); });
    } catch (...) {
        session->terminate_job();
        {
            std::lock_guard<std::mutex> lock(session->pty_mutex_);
            session->pty_.reset();
        }
        throw;
    }
    return session;
}

std::unique_ptr<pty_session::AgentSession> spawn_conpty(const orchestrator::SpawnSpec& spec,
                                                        pty_session::OutputCallback on_output, int rows, int cols) {
    return ConPtySession::spawn(spec, std::move(on_output), rows, cols);
}

}  // namespace detail

std::unique_ptr<ConPtySession> ConPtySession::spawn(const orchestrator::SpawnSpec& spec,
                                                    pty_session::OutputCallback on_output, int rows, int cols) {
    return detail::spawn(spec, std::move(on_output), rows, cols, &open_console);
}

void ConPtySession::pump(std::shared_ptr<PseudoConsole> pty, const pty_session::OutputCallback& on_output) {
    Utf8Output utf8;
    StartQuestion question;
    for (;;) {
        std::u16string text;
        bool ended;
        try {
            text = pty->read();
            ended = pty->eof();
        } catch (const std::system_error&) {
            text.clear();
            ended = true;
        } catch (const std::invalid_argument&) {
            text.clear();
            ended = true;
        }
        if (closed()) return;  // read after the drain: dropped
        auto [out, reply] = question.feed(utf8.feed(text));
        if (ended) {
            // The carried sequence came before the held half in the stream.
            out += question.flush();
            out += utf8.flush();
        }
        if (!out.empty()) deliver(out, on_output);
        if (reply) answer(*reply);
        if (ended) return;
        if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ConPtySession::answer(std::string_view data) {
    try {
        write(data);
    } catch (const std::system_error&) {
        // The agent or its console is gone.
    } catch (const std::invalid_argument&) {
    }
}

void ConPtySession::write(std::string_view data) {
    std::lock_guard<std::mutex> lock(input_mutex_);
    std::shared_ptr<PseudoConsole> pty = console();
    if (!pty) throw OSError::from_errno(EBADF, "The session's terminal is closed.");
    std::u16string text = input_.feed(data);
    if (!text.empty()) pty->write(text);
}

void ConPtySession::resize(int rows, int cols) {
    if (std::shared_ptr<PseudoConsole> pty = console()) pty->set_size(cols, rows);
}

bool ConPtySession::is_alive() {
    std::lock_guard<std::mutex> lock(alive_mutex_);
    std::shared_ptr<PseudoConsole> pty = console();
    if (!pty || exit_code_) return false;
    if (pty->is_alive()) return true;
    std::optional<std::int64_t> status = pty->exit_status();
    exit_code_ = status ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(*status) & 0xFFFFFFFFu) : KILLED_EXIT;
    return false;
}

std::optional<int> ConPtySession::exit_status() {
    if (is_alive()) return std::nullopt;
    std::lock_guard<std::mutex> lock(alive_mutex_);
    if (!exit_code_) return std::nullopt;
    return static_cast<int>(*exit_code_);
}

pty_session::StopOutcome ConPtySession::stop(double grace) {
    using pty_session::StopOutcome;
    if (!is_alive()) {
        reap_group();
        set_stop_outcome(StopOutcome::ALREADY_EXITED);
        return StopOutcome::ALREADY_EXITED;
    }
    answer(CTRL_C);
    if (!wait(CTRL_C_GAP)) answer(CTRL_C);
    StopOutcome outcome = StopOutcome::TERMINATED;
    if (!wait(grace)) {
        outcome = StopOutcome::KILLED;
        set_stop_outcome(StopOutcome::KILLED);
    }
    // The job ends after a clean exit too: no process of the tree outlives
    // the stop.
    reap_group();
    if (outcome == StopOutcome::KILLED) wait(grace);
    set_stop_outcome(outcome);
    return outcome;
}

void ConPtySession::reap_group() {
    std::lock_guard<std::mutex> lock(job_mutex_);
    if (job_.closed()) return;
    try {
        job_.terminate(KILLED_EXIT);
    } catch (const OSError&) {
    }
}

bool ConPtySession::tree_gone() {
    if (is_alive()) return false;
    std::lock_guard<std::mutex> lock(job_mutex_);
    if (job_.closed()) return true;
    if (job_.active_processes() > 0) return false;
    job_.close();
    return true;
}

void ConPtySession::close() {
    drain();
    if (is_alive()) {
        reap_group();
        wait(pty_session::STOP_GRACE);
    }
    is_alive();  // the exit code is read while the console is still held
    std::shared_ptr<PseudoConsole> dropped;
    {
        std::lock_guard<std::mutex> input(input_mutex_);
        std::lock_guard<std::mutex> alive(alive_mutex_);
        {
            std::lock_guard<std::mutex> pointer(pty_mutex_);
            dropped = std::move(pty_);
            pty_.reset();
        }
        if (!exit_code_) exit_code_ = KILLED_EXIT;
    }
    // The console closes here, or when the reader lets go of it.
    dropped.reset();
    const double deadline = pty_session::monotonic() + JOB_EMPTY_WAIT;
    while (!tree_gone() && pty_session::monotonic() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace zarv::conpty_session

// Linking this module makes ConPtySession the class that session_class()
// returns; the build names this symbol so the module is always linked with
// whatever uses it.
extern "C" void zarv_conpty_session_link() {}

namespace {
const bool registered =
    (zarv::system::windows::detail::register_session_spawn(&zarv::conpty_session::detail::spawn_conpty), true);
}
