// Real sessions under the Windows pseudo console: the launcher joins the
// session's job, the agent's output reaches the session and typed input the
// agent, the exit code comes back, a stop ends the whole tree through the
// job, and a program planted in the worktree is not run.
#include "terminal/conpty/conpty_session.hpp"

#include "win_support.hpp"
#include "orchestrator/spawn_spec.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace zarv::conpty_session {
namespace {

using pty_session::StopOutcome;
using wintest::self;

class PseudoConsoleSession : public ::testing::Test {
protected:
    orchestrator::SpawnSpec spec(std::vector<std::string> argv) {
        orchestrator::SpawnSpec s;
        s.session_id = ++next_id;
        s.role = "zuz";
        s.argv = std::move(argv);
        s.env = wintest::own_environment();
        s.cwd = dir.path();
        return s;
    }
    std::unique_ptr<ConPtySession> start(std::vector<std::string> argv, int cols = 200) {
        return ConPtySession::spawn(spec(std::move(argv)), output.callback(), 25, cols);
    }
    static bool ended(ConPtySession& session, double seconds = 30.0) {
        const double deadline = pty_session::monotonic() + seconds;
        while (session.is_alive()) {
            if (pty_session::monotonic() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    static bool gone(ConPtySession& session) {
        for (int i = 0; i < 500; ++i) {
            if (session.tree_gone()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static inline std::int64_t next_id = 700;
    wintest::TempDir dir;
    wintest::Collected output;
};

TEST_F(PseudoConsoleSession, OutputAndInputPassAndTheExitCodeComesBack) {
    auto session = start({self(), "agent", "echo", "5"});
    ASSERT_TRUE(output.wait_for_text("ready")) << output.visible();
    session->write("hel");
    session->write("lo \xC3");  // a character split between two writes
    session->write("\xA9\r");
    ASSERT_TRUE(output.wait_for_text("got hello")) << output.visible();
    ASSERT_TRUE(ended(*session));
    EXPECT_EQ(session->exit_status(), 5);
    session->close();
    EXPECT_EQ(session->exit_status(), 5);
    EXPECT_TRUE(gone(*session));
    EXPECT_TRUE(session->job_closed());
    const std::string text = output.visible();
    EXPECT_NE(text.find("got hello \xC3\xA9 [ 104 101 108 108 111 32 233 ]"), std::string::npos) << text;
    EXPECT_THROW(session->write("x"), std::system_error);
}

TEST_F(PseudoConsoleSession, TheStartQuestionIsAnsweredAndNotDelivered) {
    if (wintest::under_wine())
        GTEST_SKIP() << "needs real Windows: Wine's pseudo console asks the terminal no start question (ESC [ c)";
    auto session = start({self(), "agent", "echo", "0"});
    ASSERT_TRUE(output.wait_for_text("ready")) << output.visible();
    EXPECT_EQ(output.bytes().find("\x1b[c"), std::string::npos);
    session->write("x\r");
    ASSERT_TRUE(output.wait_for_text("got x")) << output.visible();
    // The console took the session's answer as its own: the agent reads
    // only what was typed.
    EXPECT_NE(output.visible().find("got x [ 120 ]"), std::string::npos) << output.visible();
    ASSERT_TRUE(ended(*session));
    session->close();
}

TEST_F(PseudoConsoleSession, TextOutsideAsciiArrivesAsUtf8) {
    auto session = start({self(), "agent", "wide"});
    ASSERT_TRUE(output.wait_for_text("end")) << output.visible();
    ASSERT_TRUE(ended(*session));
    session->close();
    EXPECT_NE(output.visible().find("h\xC3\xA9 "), std::string::npos) << output.visible();
    // Wine's console keeps one UTF-16 unit per cell and writes U+FFFD for
    // each half of a pair; the halves' own path is the filters' tests'.
    if (!wintest::under_wine()) {
        EXPECT_NE(output.visible().find("h\xC3\xA9 \xF0\x9F\x98\x80 end"), std::string::npos) << output.visible();
    }
}

TEST_F(PseudoConsoleSession, TheAgentRunsInTheSessionsJobOnTheConsole) {
    auto session = start({self(), "agent", "info"});
    ASSERT_TRUE(output.wait_for_text("job=")) << output.visible();
    ASSERT_TRUE(ended(*session));
    session->close();
    const std::string text = output.visible();
    EXPECT_NE(text.find("console=111"), std::string::npos) << text;
    EXPECT_NE(text.find("job=1"), std::string::npos) << text;
}

TEST_F(PseudoConsoleSession, AnExitCodeOfCtrlCComesBackBitForBit) {
    auto session = start({self(), "agent", "exit", "0xC000013A"});
    ASSERT_TRUE(ended(*session));
    ASSERT_TRUE(session->exit_status());
    EXPECT_EQ(static_cast<std::uint32_t>(*session->exit_status()), 0xC000013Au);
    session->close();
}

TEST_F(PseudoConsoleSession, StopEndsTheWholeTreeThroughTheJob) {
    auto session = start({self(), "agent", "tree"});
    ASSERT_TRUE(output.wait_for_text("waiting")) << output.visible();
    const std::string text = output.visible();
    const std::size_t at = text.find("child=");
    ASSERT_NE(at, std::string::npos) << text;
    const DWORD grandchild = static_cast<DWORD>(std::stoul(text.substr(at + 6)));
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, grandchild);
    ASSERT_NE(process, nullptr);
    // Both ignore Ctrl+C: the job ends them after the grace.  (Wine's
    // pseudo console ends itself at a typed Ctrl+C and takes the launcher
    // with it, so there the stop sees a clean end; the job must still end
    // the tree.)
    const StopOutcome outcome = session->stop(0.5);
    EXPECT_EQ(::WaitForSingleObject(process, 10000), WAIT_OBJECT_0) << "the grandchild outlived the stop";
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    EXPECT_EQ(code, KILLED_EXIT);
    ::CloseHandle(process);
    EXPECT_FALSE(session->is_alive());
    if (!wintest::under_wine()) {
        EXPECT_EQ(outcome, StopOutcome::KILLED);
        EXPECT_EQ(session->exit_status(), 137);
    }
    EXPECT_TRUE(gone(*session));
    session->close();
}

TEST_F(PseudoConsoleSession, CtrlCReachesTheAgentAndNotTheLauncher) {
    if (wintest::under_wine())
        GTEST_SKIP() << "needs real Windows: Wine's pseudo console ends itself at a typed Ctrl+C instead of "
                        "sending the console's processes a control event";
    auto session = start({self(), "agent", "ctrlc"});
    ASSERT_TRUE(output.wait_for_text("waiting")) << output.visible();
    EXPECT_EQ(session->stop(5.0), StopOutcome::TERMINATED);
    // The launcher waited for the agent and ended with its code.
    EXPECT_EQ(session->exit_status(), 42);
    session->close();
}

TEST_F(PseudoConsoleSession, AProgramPlantedInTheWorktreeIsNotRun) {
    wintest::TempDir bin;
    const std::filesystem::path real = bin.path() / "zagent.exe";
    const std::filesystem::path planted = dir.path() / "zagent.exe";
    std::filesystem::copy_file(self(), real);
    std::filesystem::copy_file(self(), planted);
    orchestrator::SpawnSpec s = spec({"zagent", "agent", "info"});
    s.env = wintest::with_path(s.env, bin.text());
    auto session = ConPtySession::spawn(s, output.callback(), 25, 250);
    ASSERT_TRUE(output.wait_for_text("job=")) << output.visible();
    ASSERT_TRUE(ended(*session));
    session->close();
    const std::string text = output.visible();
    EXPECT_NE(text.find("exe=" + real.string()), std::string::npos) << text;
    EXPECT_EQ(text.find("exe=" + planted.string()), std::string::npos) << text;
    EXPECT_EQ(session->exit_status(), 0);
}

TEST_F(PseudoConsoleSession, TheSessionClassIsThisOne) {
    pty_session::SessionClass kind = system::session_class();
    EXPECT_EQ(kind.name(), "ConPtySession");
    auto session = kind.spawn(spec({self(), "agent", "exit", "3"}), output.callback());
    ASSERT_NE(dynamic_cast<ConPtySession*>(session.get()), nullptr);
    for (int i = 0; i < 1500 && session->is_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(session->exit_status(), 3);
    session->close();
}

}  // namespace
}  // namespace zarv::conpty_session
