// Process trees, bounded runs, the pipe reader, background processes,
// private standard input and the Load's cancellation, with real children.
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <io.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

namespace sys = zarv::system;
namespace win = zarv::system::windows;
namespace wj = zarv::system::windows_job;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string self() { return sys::executable_path().string(); }
std::vector<std::string> child(std::vector<std::string> args) {
    args.insert(args.begin(), {self(), "child"});
    return args;
}

bool process_alive(int pid) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    DWORD code = 0;
    bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    ::CloseHandle(h);
    return alive;
}

TEST(WindowsCommandLine, QuotesAsTheCRuntimeSplits) {
    EXPECT_EQ(win::detail::command_line({"git", "log", "-1"}), "git log -1");
    EXPECT_EQ(win::detail::command_line({"a b", ""}), "\"a b\" \"\"");
    EXPECT_EQ(win::detail::command_line({"say \"hi\""}), "\"say \\\"hi\\\"\"");
    EXPECT_EQ(win::detail::command_line({"C:\\dir with space\\"}), "\"C:\\dir with space\\\\\"");
    EXPECT_EQ(win::detail::command_line({"a\\\\b"}), "a\\\\b");
}

TEST(WindowsRun, CapturesOutputPassesInputAndReportsTheExitCode) {
    auto run = sys::run_bounded(child({"echo", "out", "err", "3"}), 30.0);
    EXPECT_EQ(run.returncode, 3);
    EXPECT_EQ(run.out, "out");
    EXPECT_EQ(run.err, "err");
    auto plain = sys::run_bounded(child({"cat"}), std::nullopt, std::string("ab\ncd"));
    EXPECT_EQ(plain.out, "ab\ncd");
    EXPECT_EQ(plain.returncode, 0);
    auto timed = sys::run_bounded(child({"cat"}), 30.0, std::string(200000, 'x'));
    EXPECT_EQ(timed.out.size(), 200000u);
    sys::RunOptions text;
    text.text = true;
    auto t = sys::run_bounded(child({"bytes"}), 30.0, std::nullopt, text);
    EXPECT_EQ(t.out, "a\nb\nc\xEF\xBF\xBD");
    EXPECT_EQ(sys::run_bounded(child({"bytes"}), std::nullopt).out, "a\r\nb\rc\xff");
    EXPECT_THROW(sys::run_bounded({"zarv-no-such-program-here"}, 5.0), std::system_error);
}

TEST(WindowsRun, TheTimeOutEndsAGrandchildThatHoldsThePipes) {
    auto start = Clock::now();
    try {
        sys::run_bounded(child({"grandchild", "60", "60"}), 1.0);
        FAIL() << "no time-out";
    } catch (const sys::TimeoutExpired& e) {
        EXPECT_EQ(e.timeout(), 1.0);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
}

TEST(WindowsRun, AProcessThatLeavesADescendantWithoutThePipesReturnsAndTheDescendantEnds) {
    // The child starts a grandchild that inherits its pipes for 2 s and
    // exits at once: the run returns once the pipes end and the release
    // ends nothing that matters; the record is the child's.
    auto run = sys::run_bounded(child({"grandchild", "1", "0"}), 30.0);
    EXPECT_EQ(run.returncode, 0);
    int pid = std::stoi(run.out);
    EXPECT_FALSE(process_alive(pid));
}

TEST(WindowsTree, KillTreeEndsEveryProcessAndReleaseIsFinal) {
    sys::StartOptions o;
    o.out = sys::Stream::pipe;
    auto tree = sys::start_tree(child({"grandchild", "60", "60"}), o);
    char buf[32] = {};
    int n = ::_read(tree->stdout_fd(), buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    int grandchild = std::stoi(std::string(buf, n));
    EXPECT_TRUE(wj::in_a_job(static_cast<std::uint32_t>(grandchild)));
    EXPECT_FALSE(tree->killed());
    tree->kill_tree();
    EXPECT_TRUE(tree->killed());
    EXPECT_EQ(tree->wait(), win::TREE_KILLED_EXIT);
    tree->kill_tree();  // an empty job: the error, if any, is ignored
    tree->release();
    tree->release();
    EXPECT_FALSE(process_alive(grandchild));
}

TEST(WindowsTree, ReleaseEndsADescendantThatOutlivedTheProcess) {
    sys::StartOptions o;
    o.out = sys::Stream::pipe;
    auto tree = sys::start_tree(child({"grandchild", "60", "0"}), o);
    char buf[32] = {};
    int n = ::_read(tree->stdout_fd(), buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    int grandchild = std::stoi(std::string(buf, n));
    EXPECT_EQ(tree->wait(), 0);
    EXPECT_TRUE(process_alive(grandchild));
    tree->release();
    for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(process_alive(grandchild));
    tree->kill_tree();  // after the release: nothing
    EXPECT_FALSE(tree->killed());
}

TEST(WindowsPipeReader, ReadsAsDataComesAndEndsEachStreamOnce) {
    sys::StartOptions o;
    o.out = o.err = sys::Stream::pipe;
    auto tree = sys::start_tree(child({"echo", "hello", "warn"}), o);
    sys::PipeReader reader({tree->stdout_fd(), tree->stderr_fd()}, 2);
    std::string out, err;
    int ends[2] = {0, 0};
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (reader.open() && Clock::now() < deadline) {
        for (const auto& piece : reader.read(1.0)) {
            EXPECT_LE(piece.data.size(), 2u);
            if (piece.data.empty()) ++ends[piece.index];
            else (piece.index == 0 ? out : err) += piece.data;
        }
    }
    EXPECT_FALSE(reader.open());
    EXPECT_EQ(out, "hello");
    EXPECT_EQ(err, "warn");
    EXPECT_EQ(ends[0], 1);
    EXPECT_EQ(ends[1], 1);
    tree->wait();
    reader.close();
    tree->release();
    EXPECT_TRUE(reader.read(0).empty());
    EXPECT_TRUE(reader.read(-1).empty());
}

TEST(WindowsPipeReader, NoStreamsAndACloseThatGivesUpOnALiveWriter) {
    sys::PipeReader none({}, 16);
    EXPECT_FALSE(none.open());
    auto start = Clock::now();
    EXPECT_TRUE(none.read(0.2).empty());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));

    sys::StartOptions o;
    o.out = sys::Stream::pipe;
    auto tree = sys::start_tree(child({"grandchild", "4", "0"}), o);
    sys::PipeReader reader({tree->stdout_fd()}, 64);
    tree->wait();
    start = Clock::now();
    reader.close();  // the grandchild still holds the pipe: about PIPE_JOIN
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(4));
    tree->close_stdout();  // the reader thread reads its own copy
    tree->release();
}

TEST(WindowsBackground, StartsAndIsNotWaitedFor) {
    auto start = Clock::now();
    sys::BackgroundProcess p = sys::start_background(child({"sleep", "2"}));
    EXPECT_GT(p.pid, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    wj::terminate_process(static_cast<std::uint32_t>(p.pid));
    EXPECT_THROW(sys::start_background({"zarv-no-such-program-here"}), std::system_error);
}

TEST(WindowsStdin, AChildWithoutItsOwnInputReadsTheNullDeviceAfterPrivateStdin) {
    // Run in a child whose standard input is a pipe that stays open: after
    // private_stdin, its own child must see an immediate end.
    sys::StartOptions o;
    o.in = o.out = sys::Stream::pipe;
    auto tree = sys::start_tree(child({"private-stdin"}), o);
    std::string out;
    char buf[64];
    int n;
    while ((n = ::_read(tree->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
    EXPECT_EQ(out, "eof");
    tree->close_stdin();
    tree->wait();
    tree->release();
}

TEST(WindowsLoad, TheEndOfStandardInputCancelsTheLoadAndEndsItsChild) {
    sys::StartOptions o;
    o.in = o.out = sys::Stream::pipe;
    auto tree = sys::start_tree(child({"load-cancel"}), o);
    char buf[64] = {};
    int n = ::_read(tree->stdout_fd(), buf, 6);
    ASSERT_EQ(std::string(buf, n > 0 ? n : 0), "ready\n");
    auto start = Clock::now();
    tree->close_stdin();  // the app cancels the Load
    std::string out;
    while ((n = ::_read(tree->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
    EXPECT_EQ(tree->wait(), 130);
    EXPECT_NE(out.find("Interrupted by SIGTERM"), std::string::npos) << out;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    tree->release();
}

TEST(WindowsLoad, AStartThatFailsAfterACaughtStopIsInterrupted) {
    // The Load's cancellation ends a child while it is being started; that
    // start's failure must reach the Load as the stop, not as an
    // operating-system error.  A file that is no program fails every start.
    std::random_device rd;
    fs::path bad = fs::temp_directory_path() / ("zarv-noexe-" + std::to_string(rd()) + ".exe");
    { std::ofstream(bad) << "no program"; }
    EXPECT_THROW(sys::run_bounded({bad.string()}, 30.0), sys::windows::OSError) << "no stop: the start's own error";
    auto run = sys::run_bounded(child({"start-after-stop", bad.string()}), 30.0);
    EXPECT_EQ(run.returncode, 130) << run.out;
    EXPECT_EQ(run.out, "Interrupted by SIGTERM\nInterrupted by SIGTERM\n");
    std::error_code ec;
    fs::remove(bad, ec);
}

TEST(WindowsLoad, NothingHappensWhenStandardInputIsNoPipe) {
    // The test program's own standard input under the test runner is a
    // console or a file, never the Load's pipe: no job, no thread.
    win::on_stop_signals(nullptr, nullptr);
    sys::RunOptions inherit;
    auto run = sys::run_bounded(child({"exit", "0"}), 30.0, std::nullopt, inherit);
    EXPECT_EQ(run.returncode, 0);
}

TEST(WindowsConsole, StopSignalsNeedRealWindows) {
    GTEST_SKIP() << "needs real Windows: Wine delivers no console control events to a test process";
}

}  // namespace
