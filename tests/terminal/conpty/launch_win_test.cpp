// The Windows launcher: its words and exit codes in this process, and as a
// child under a real pseudo console: joining a job, the messages of a failed
// join and a failed start.  Also the test program's "launch" entry and the
// fake agent ("agent <mode>") that the session tests start.
#include "terminal/conpty/launch.hpp"

#include "terminal/conpty/conpty_session.hpp"
#include "terminal/conpty/filters.hpp"
#include "terminal/conpty/start_helpers.hpp"
#include "win_support.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <shellapi.h>
#include <io.h>

#include <string>
#include <vector>

// ---- the entries of the test program ---------------------------------------------------

namespace {

namespace sys = zarv::system;

// The words after the first `skip` ones, from the wide command line (main's
// narrow argv is in the ANSI code page).
std::vector<std::string> words_after(int skip) {
    int argc = 0;
    wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::vector<std::string> words;
    for (int i = skip; i < argc; ++i) words.push_back(sys::windows::narrow(wargv[i]));
    ::LocalFree(wargv);
    return words;
}

void say(const std::wstring& text) {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0, put = 0;
    if (::GetConsoleMode(out, &mode)) {
        ::WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
    } else {
        std::string bytes = sys::windows::narrow(text);
        ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    }
}

void say(const std::string& text) { say(sys::windows::widen(text)); }

bool is_console(DWORD which) {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

// One line of the console's input, without its line end.
std::wstring read_line() {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    std::wstring line;
    wchar_t buf[256];
    DWORD got = 0;
    DWORD mode = 0;
    if (::GetConsoleMode(in, &mode)) {
        if (!::ReadConsoleW(in, buf, 256, &got, nullptr)) return L"<read failed>";
        line.assign(buf, got);
    } else {
        char bytes[256];
        if (!::ReadFile(in, bytes, sizeof bytes, &got, nullptr)) return L"<read failed>";
        line = sys::windows::widen(std::string(bytes, got));
    }
    while (!line.empty() && (line.back() == L'\r' || line.back() == L'\n')) line.pop_back();
    return line;
}

HANDLE g_ctrl_c = nullptr;

BOOL WINAPI on_ctrl_c(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    ::SetEvent(g_ctrl_c);
    return TRUE;
}

}  // namespace

int launch_entry(int, char**) { return zarv::launch::main(words_after(2)); }

// The fake agent.  Modes: "echo <code>" types back one input line;
// "info" names its own file, its standard handles and its job; "exit <code>"
// ends with that 32-bit code; "tree" starts a grandchild that ignores Ctrl+C
// and waits; "ignore" ignores Ctrl+C and waits; "ctrlc" waits for a Ctrl+C
// and ends with 42; "wide" writes text outside ASCII.
int agent_entry(int, char**) {
    std::vector<std::string> words = words_after(2);
    std::string mode = words.empty() ? "" : words[0];
    auto arg = [&](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
    if (mode == "echo") {
        say("ready\r\n");
        std::wstring line = read_line();
        std::string units;
        for (wchar_t u : line) units += " " + std::to_string(static_cast<unsigned>(u));
        say(L"got " + line + L" [" + sys::windows::widen(units) + L" ]\r\n");
        return std::stoi(arg(1).empty() ? "0" : arg(1));
    }
    if (mode == "info") {
        say("exe=" + sys::executable_path().string() + "\r\n");
        say(std::string("console=") + (is_console(STD_INPUT_HANDLE) ? "1" : "0") +
            (is_console(STD_OUTPUT_HANDLE) ? "1" : "0") + (is_console(STD_ERROR_HANDLE) ? "1" : "0") + "\r\n");
        say(std::string("job=") + (sys::windows_job::in_a_job() ? "1" : "0") + "\r\n");
        return 0;
    }
    if (mode == "exit") {
        say("bye\r\n");
        ::ExitProcess(static_cast<UINT>(std::stoul(arg(1), nullptr, 0)));
    }
    if (mode == "ignore" || mode == "tree") {
        ::SetConsoleCtrlHandler(nullptr, TRUE);
        if (mode == "tree") {
            std::wstring line = sys::windows::widen(zarv::conpty_session::command_line(
                {zarv::wintest::self(), "agent", "ignore"}));
            STARTUPINFOW info{};
            info.cb = sizeof info;
            PROCESS_INFORMATION pi{};
            if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &info, &pi))
                return 9;
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
            say("child=" + std::to_string(pi.dwProcessId) + "\r\n");
        }
        say("waiting\r\n");
        ::Sleep(60000);
        return 0;
    }
    if (mode == "ctrlc") {
        g_ctrl_c = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::SetConsoleCtrlHandler(on_ctrl_c, TRUE);
        say("waiting\r\n");
        return ::WaitForSingleObject(g_ctrl_c, 30000) == WAIT_OBJECT_0 ? 42 : 1;
    }
    if (mode == "wide") {
        say(L"h\u00e9 \U0001F600 end\r\n");
        return 0;
    }
    say("unknown agent mode " + mode + "\r\n");
    return 99;
}

// ---- the launcher ------------------------------------------------------------------

namespace zarv::launch {
namespace {

using wintest::self;

TEST(Launch, ParsesTheJobNameTheSeparatorAndTheAgentsWords) {
    using Words = std::vector<std::string>;
    for (const Words& bad : {Words{}, Words{"J"}, Words{"J", "--"}, Words{"J", "-", "x"}, Words{"", "--", "x"},
                             Words{"J", "x", "--"}}) {
        EXPECT_EQ(parse(bad), std::nullopt) << bad.size();
    }
    auto parsed = parse({"J", "--", "prog", "--", "more"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, "J");
    EXPECT_EQ(parsed->second, (Words{"prog", "--", "more"}));
    EXPECT_EQ(parse({" ", "--", ""})->second, Words{""});
}

TEST(Launch, ExitCodesKeepTheir32Bits) {
    struct Case {
        std::int64_t code;
        int result;
    };
    for (const Case& c : {Case{0, 0}, Case{2147483647, 2147483647}, Case{2147483648LL, -2147483647 - 1},
                          Case{3221225786LL, -1073741510}, Case{4294967295LL, -1}, Case{-1, -1}}) {
        EXPECT_EQ(exit_code(c.code), c.result) << c.code;
    }
}

TEST(Launch, AUsageErrorComesFirstAndStartsNothing) {
    int joins = 0;
    JoinFunction join = [&](const std::string&) { ++joins; };
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, {"J", "--"}, {"J", "-", "x"}, {"", "--", "x"}}) {
        EXPECT_EQ(main(words, join), EXIT_USAGE);
    }
    EXPECT_EQ(joins, 0);
    // As a process, whose standard error is a pipe here: the line.
    sys::StartOptions options;
    options.in = sys::Stream::null;
    options.err = sys::Stream::pipe;
    auto child = sys::windows::detail::start_child({self(), "launch", "J"}, options, 0);
    std::string err;
    char buf[256];
    int n;
    while ((n = ::_read(child->stderr_fd(), buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(child->wait(), EXIT_USAGE);
    EXPECT_EQ(err, std::string(USAGE) + "\r\n");  // a text stream of Windows
}

// Runs the launcher with `words` under a pseudo console of its own and
// returns its exit code and the visible text of the console.
std::pair<std::int64_t, std::string> launch_under_console(const std::vector<std::string>& words,
                                                         const std::string& cwd = {}) {
    std::shared_ptr<conpty_session::PseudoConsole> console = conpty_session::open_console(200, 25);
    std::vector<std::string> args{"launch"};
    args.insert(args.end(), words.begin(), words.end());
    console->start(self(), conpty_session::command_line(args), cwd,
                   conpty_session::environment_block(wintest::own_environment()));
    std::string bytes;
    conpty_session::Utf8Output utf8;
    while (!console->eof()) bytes += utf8.feed(console->read());
    std::optional<std::int64_t> code = console->exit_status();
    return {code.value_or(-999), wintest::visible_text(bytes)};
}

TEST(Launch, AJobThatCannotBeJoinedStartsNothing) {
    const std::string name = sys::windows_job::session_job_name(9001) + "-missing";
    auto [code, text] = launch_under_console({name, "--", self(), "agent", "info"});
    EXPECT_EQ(code, EXIT_NOT_STARTED);
    EXPECT_NE(text.find("zarv launch: could not join the job " + name + ": [WinError 2] "), std::string::npos)
        << text;
    EXPECT_EQ(text.find("exe="), std::string::npos) << "the agent ran: " << text;
}

TEST(Launch, AnAgentThatCannotStartIsReportedWithItsFirstWord) {
    wintest::TempDir dir;
    const std::string name = sys::windows_job::session_job_name(9002);
    sys::windows_job::Job job = sys::windows_job::Job::create(name);
    // Not a program at all, found by its full path.
    const std::string bad = (dir.path() / "bad.exe").string();
    {
        HANDLE f = ::CreateFileW((dir.path() / "bad.exe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD put = 0;
        ::WriteFile(f, "not a program", 13, &put, nullptr);
        ::CloseHandle(f);
    }
    auto [code, text] = launch_under_console({name, "--", bad, "x"});
    EXPECT_EQ(code, EXIT_NOT_STARTED);
    EXPECT_NE(text.find("zarv launch: could not start " + bad + ": [WinError "), std::string::npos) << text;
    // A bare name that is nowhere on PATH.
    std::tie(code, text) = launch_under_console({name, "--", "no-such-agent-here", "x"});
    EXPECT_EQ(code, EXIT_NOT_STARTED);
    EXPECT_NE(text.find("zarv launch: could not start no-such-agent-here: [WinError 2] "), std::string::npos) << text;
    EXPECT_EQ(job.active_processes(), 0u);
    job.close();
}

TEST(Launch, JoinsTheJobThenRunsTheAgentOnTheConsoleAndEndsWithItsCode) {
    const std::string name = sys::windows_job::session_job_name(9003);
    sys::windows_job::Job job = sys::windows_job::Job::create(name);
    auto [code, text] = launch_under_console({name, "--", self(), "agent", "info"});
    EXPECT_EQ(code, 0);
    // The agent's standard handles are the console's, and it is in the job.
    EXPECT_NE(text.find("console=111"), std::string::npos) << text;
    EXPECT_NE(text.find("job=1"), std::string::npos) << text;
    EXPECT_EQ(job.total_processes(), 2u);  // the launcher and the agent
    std::tie(code, text) = launch_under_console({name, "--", self(), "agent", "exit", "0xC000013A"});
    EXPECT_EQ(code, 0xC000013A);
    EXPECT_NE(text.find("bye"), std::string::npos) << text;
    job.close();
}

}  // namespace
}  // namespace zarv::launch
