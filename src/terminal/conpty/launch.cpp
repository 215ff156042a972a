#include "terminal/conpty/launch.hpp"

#include <cstdio>

#if defined(_WIN32)
#include "terminal/conpty/start_helpers.hpp"
#include "system/system.hpp"

#include <windows.h>

#include <charconv>
#include <filesystem>
#endif

namespace zarv::launch {

std::optional<std::pair<std::string, std::vector<std::string>>> parse(const std::vector<std::string>& argv) {
    if (argv.size() < 3) return std::nullopt;
    if (argv[1] != "--") return std::nullopt;
    if (argv[0].empty()) return std::nullopt;
    return std::make_pair(argv[0], std::vector<std::string>(argv.begin() + 2, argv.end()));
}

int exit_code(std::int64_t code) {
    if (code >= 2147483648LL) return static_cast<int>(code - 4294967296LL);
    return static_cast<int>(code);
}

#if defined(_WIN32)

namespace {

using system::windows::OSError;

// One line on standard error: on a console as text, elsewhere as UTF-8.
void say(const std::string& line) {
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err && err != INVALID_HANDLE_VALUE && ::GetConsoleMode(err, &mode)) {
        std::wstring wide = system::windows::widen(line + "\r\n");
        DWORD put = 0;
        ::WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &put, nullptr);
        return;
    }
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// The error's text: its Windows number and message.
std::string error_text(const std::system_error& error) {
    if (const auto* os = dynamic_cast<const OSError*>(&error)) {
        if (std::optional<std::uint32_t> code = os->winerror()) {
            char buf[16];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *code);
            (void)ec;
            return "[WinError " + std::string(buf, end) + "] " + os->message();
        }
        return os->message();
    }
    return error.what();
}

// While the agent runs, the launcher's own Ctrl+C and Ctrl+Break do nothing:
// what they mean is the agent's to decide.  A console routine, unlike a C
// runtime signal handler, is not reset when it runs, so a stop's second
// Ctrl+C cannot end the launcher either.
BOOL WINAPI keep_waiting(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

std::string environment_value(const wchar_t* name) {
    DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return system::windows::narrow(value);
}

std::string current_folder() {
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec) return {};
    std::u8string u8 = here.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace

namespace detail {

void join_job(const std::string& name) {
    system::windows_job::Job job = system::windows_job::Job::by_name(name);
    try {
        job.assign_current();
    } catch (...) {
        job.close();
        throw;
    }
    // From here only the host holds the job: its handle alone decides how
    // long the launcher and the agent may live.
    job.close();
}

void clear_ignore_flag() { ::SetConsoleCtrlHandler(nullptr, FALSE); }

void console_standard_handles() {
    struct Stream {
        DWORD which;
        const wchar_t* device;
    };
    static constexpr Stream STREAMS[] = {
        {STD_INPUT_HANDLE, L"CONIN$"}, {STD_OUTPUT_HANDLE, L"CONOUT$"}, {STD_ERROR_HANDLE, L"CONOUT$"}};
    for (const Stream& stream : STREAMS) {
        HANDLE present = ::GetStdHandle(stream.which);
        DWORD mode = 0;
        if (present && present != INVALID_HANDLE_VALUE && ::GetConsoleMode(present, &mode)) continue;
        // A process started under a pseudo console keeps its parent's
        // non-console handles: the agent would read nothing and write
        // elsewhere.  Without a console there is nothing to open.
        HANDLE console = ::CreateFileW(stream.device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
        if (console == INVALID_HANDLE_VALUE) continue;
        ::SetStdHandle(stream.which, console);
    }
}

}  // namespace detail

std::int64_t run(const std::vector<std::string>& command) {
    // The routine goes in before the flag is cleared, so no Ctrl+C can end
    // the launcher in between.
    ::SetConsoleCtrlHandler(keep_waiting, TRUE);
    struct Restore {
        ~Restore() { ::SetConsoleCtrlHandler(keep_waiting, FALSE); }
    } restore;
    detail::clear_ignore_flag();

    const std::string& first = command.front();
    // Without an application name Windows would look in the launcher's
    // folder and the current folder (the worktree) before PATH: a bare name
    // is found along PATH only, and the file found is started by its path.
    std::optional<std::string> file =
        conpty_session::find_program(first, {{"PATH", environment_value(L"PATH")}}, current_folder());
    if (!file) {
        say("zarv launch: could not start " + first + ": " + error_text(OSError::from_windows(ERROR_FILE_NOT_FOUND)));
        return EXIT_NOT_STARTED;
    }
    std::wstring app = system::windows::widen(*file);
    std::wstring line = system::windows::widen(conpty_session::command_line(command));
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION pi{};
    // Flags 0: the agent shares this console and process group (it sees the
    // console's Ctrl+C), and is in the session's job from its first
    // instruction.  It inherits no handle, only the environment and folder.
    if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &info, &pi)) {
        say("zarv launch: could not start " + first + ": " + error_text(OSError::from_windows(::GetLastError())));
        return EXIT_NOT_STARTED;
    }
    ::CloseHandle(pi.hThread);
    struct CloseProcess {
        HANDLE h;
        ~CloseProcess() { ::CloseHandle(h); }
    } close_process{pi.hProcess};
    for (;;) {
        DWORD waited = ::WaitForSingleObject(pi.hProcess, INFINITE);
        if (waited == WAIT_OBJECT_0) break;
        if (waited == WAIT_FAILED) throw OSError::from_windows(::GetLastError());
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(pi.hProcess, &code)) throw OSError::from_windows(::GetLastError());
    return static_cast<std::int64_t>(code);
}

int main(const std::vector<std::string>& argv, const std::optional<JoinFunction>& join) {
    auto parsed = parse(argv);
    if (!parsed) {
        say(std::string(USAGE));
        return EXIT_USAGE;
    }
    auto& [name, command] = *parsed;
    detail::console_standard_handles();
    try {
        if (join)
            (*join)(name);
        else
            detail::join_job(name);
    } catch (const std::system_error& e) {
        say("zarv launch: could not join the job " + name + ": " + error_text(e));
        return EXIT_NOT_STARTED;
    }
    return exit_code(run(command));
}

#endif

}  // namespace zarv::launch
