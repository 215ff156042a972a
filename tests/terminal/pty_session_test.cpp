// Agent terminal sessions: the session base's delivery, status and drain,
// the POSIX pseudo-terminal session's start, input, liveness and exit codes,
// and the stop of a whole process tree.  The agents are the fake program
// tests/fakes/pty_agent.cpp.
#include "terminal/pty_session.hpp"

#include "orchestrator/spawn_spec.hpp"
#include "support/testenv.hpp"
#include "support/wait.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace zarv::testing {
namespace {

using namespace std::chrono_literals;
using pty_session::PtySession;
using pty_session::StopOutcome;


// Collects what a session delivers.
class Output {
public:
    pty_session::OutputCallback callback() {
        return [this](std::string_view data) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                data_.append(data);
                ++calls_;
            }
            changed_.notify_all();
        };
    }
    bool wait_for(std::string_view needle, double seconds = WAIT_SECONDS) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return data_.find(needle) != std::string::npos; });
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string data_;
    int calls_ = 0;
};

std::string fake_agent() { return (fakes_dir() / "pty_agent").string(); }

// Reaps a process that this test process adopted, waiting a bounded time.
bool reap_adopted(pid_t pid) {
    return wait_until([pid] {
        int status;
        pid_t rc = ::waitpid(pid, &status, WNOHANG);
        return rc == pid || (rc < 0 && errno == ECHILD);
    });
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) < 0 && errno == ESRCH; }

// Sets a variable of this process until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

class PtySessionTest : public IsolatedTest {
protected:
    orchestrator::SpawnSpec spec(std::vector<std::string> args, std::int64_t session_id = 7) {
        orchestrator::SpawnSpec s;
        s.session_id = session_id;
        s.role = "zuz";
        s.argv = {fake_agent()};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        s.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (root() / "home").string()}, {"ZARV_MARK", "a b=c"}};
        s.cwd = root();
        return s;
    }
    std::string path(const std::string& name) const { return (root() / name).string(); }

    // Waits for a file the fake writes in one step, then reads it.
    std::string await_file(const std::string& file) {
        EXPECT_TRUE(wait_until([&] { return fs::exists(file); })) << file;
        return fs::exists(file) ? read_file(file) : std::string();
    }

    static void finish(PtySession& session) {
        session.stop(2.0);
        session.reap_group();
        session.close();
    }
};

// ---- the session base ----------------------------------------------------------------------

// A session with no process: the base's own work, driven by hand.
class BareSession : public pty_session::AgentSession {
public:
    explicit BareSession(const orchestrator::SpawnSpec& spec) : AgentSession(spec, 4242) {}

    using AgentSession::deliver;
    using AgentSession::drain;
    using AgentSession::wait;

    void write(std::string_view) override {}
    void resize(int, int) override {}
    bool is_alive() override {
        ++alive_checks;
        return alive;
    }
    std::optional<int> exit_status() override { return std::nullopt; }
    StopOutcome stop(double) override { return StopOutcome::ALREADY_EXITED; }
    void reap_group() override {}
    void close() override { drain(); }
    bool tree_gone() override { return true; }

    bool alive = true;
    int alive_checks = 0;
    std::vector<std::string> answers;
    std::vector<std::optional<pty_session::ProgramStatus>> status_at_answer;

protected:
    void answer(std::string_view data) override {
        answers.emplace_back(data);
        status_at_answer.push_back(status());
    }
};

std::string osc(const std::string& body) { return "\x1b]7501;" + body + "\x07"; }
std::string state(const std::string& name) { return osc("state=" + name + ":app=x"); }

TEST_F(PtySessionTest, StatusFollowsTheReadsAndATurnEndKeepsItsFirstTime) {
    BareSession session(spec({}));
    auto noop = [](std::string_view) {};
    EXPECT_EQ(session.status(), std::nullopt);
    // Before any output the silence counts from the session's making.
    double silent = session.silent_for();
    EXPECT_GE(silent, 0.0);
    EXPECT_LE(silent, pty_session::monotonic() - session.started_at());

    double before = pty_session::monotonic();
    session.deliver(state("working"), noop);
    auto working = session.status();
    ASSERT_TRUE(working);
    EXPECT_EQ(working->first, "working");
    EXPECT_GE(working->second, before);

    // Plain output leaves the status exactly as it was, time included.
    session.deliver("plain text", noop);
    EXPECT_EQ(session.status(), working);

    std::this_thread::sleep_for(5ms);
    session.deliver(state("done"), noop);
    auto done = session.status();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->first, "done");
    EXPECT_GT(done->second, working->second);

    // done -> done and done -> idle keep the time at which the turn ended.
    std::this_thread::sleep_for(5ms);
    session.deliver(state("done"), noop);
    EXPECT_EQ(session.status(), done);
    session.deliver(state("idle"), noop);
    EXPECT_EQ(session.status(), pty_session::ProgramStatus("idle", done->second));

    // idle -> blocked takes the read's time.
    std::this_thread::sleep_for(5ms);
    session.deliver(state("blocked"), noop);
    auto blocked = session.status();
    EXPECT_EQ(blocked->first, "blocked");
    EXPECT_GT(blocked->second, done->second);

    // Several statuses in one read share one time: working then done
    // gives done at that read's time, not at an earlier turn end.
    session.deliver(state("idle"), noop);
    std::this_thread::sleep_for(5ms);
    session.deliver(state("working") + state("done"), noop);
    auto last = session.status();
    EXPECT_EQ(last->first, "done");
    EXPECT_GT(last->second, blocked->second);
    EXPECT_TRUE(session.answers.empty());
}

TEST_F(PtySessionTest, OutputComesFirstAndAReadWithProbesGetsOneAnswerAfterTheStatus) {
    BareSession session(spec({}));
    std::vector<std::string> seen;
    std::vector<std::optional<pty_session::ProgramStatus>> status_at_output;
    auto record = [&](std::string_view data) {
        seen.emplace_back(data);
        status_at_output.push_back(session.status());
    };
    std::string chunk = osc("?") + "text" + state("working") + osc("?x");
    double before_read = pty_session::monotonic();
    session.deliver(chunk, record);
    // The callback got the bytes exactly as read, before anything was parsed.
    ASSERT_EQ(seen, std::vector<std::string>{chunk});
    EXPECT_EQ(status_at_output[0], std::nullopt);
    // One answer, written after the status was replaced.
    ASSERT_EQ(session.answers.size(), 1u);
    EXPECT_EQ(session.answers[0], "\x1b]7501;?\x1b\\");
    ASSERT_TRUE(session.status_at_answer[0]);
    EXPECT_EQ(session.status_at_answer[0]->first, "working");
    // The output moved the silence clock (to no earlier than the read).
    EXPECT_LE(session.silent_for(), pty_session::monotonic() - before_read + 1e-6);
}

TEST_F(PtySessionTest, DrainWithoutReaderAndWaitAskLivenessFirst) {
    BareSession session(spec({}));
    session.drain();
    EXPECT_TRUE(session.output_complete());
    EXPECT_EQ(session.session_id(), 7);
    EXPECT_EQ(session.pid(), 4242);
    EXPECT_EQ(session.stop_outcome(), std::nullopt);

    session.alive = true;
    EXPECT_FALSE(session.wait(0.0));
    EXPECT_EQ(session.alive_checks, 1);
    session.alive = false;
    EXPECT_TRUE(session.wait(0.0));
}

TEST(StopOutcomeTest, Texts) {
    EXPECT_EQ(pty_session::to_text(StopOutcome::ALREADY_EXITED), "already_exited");
    EXPECT_EQ(pty_session::to_text(StopOutcome::TERMINATED), "terminated");
    EXPECT_EQ(pty_session::to_text(StopOutcome::KILLED), "killed");
    EXPECT_TRUE(StopOutcome::KILLED == "killed");
}

// ---- start, environment, terminal ------------------------------------------------------------

TEST_F(PtySessionTest, ChildGetsExactlyTheSpecsEnvironment) {
    ScopedEnv host_only("ZARV_HOST_ONLY", "1");
    std::string file = path("env.txt");
    auto s = spec({"env", file});
    auto session = PtySession::spawn(s, [](std::string_view) {});
    std::string got = await_file(file);
    std::string expected;
    for (const auto& [key, value] : s.env) expected += key + "=" + value + "\n";
    EXPECT_EQ(got, expected);  // in SpawnSpec::env's order, nothing inherited, nothing added
    finish(*session);
}

TEST_F(PtySessionTest, TerminalSizeAndOwnSessionAndNoForeignDescriptors) {
    struct Case {
        std::optional<std::pair<int, int>> size;
        std::string expected;
    };
    for (const Case& c : {Case{std::nullopt, "40 120 1 1 1"}, Case{std::make_pair(25, 81), "25 81 1 1 1"}}) {
        std::string file = path("terminal-" + c.expected.substr(0, 2) + ".txt");
        auto s = spec({"terminal", file});
        auto session = c.size ? PtySession::spawn(s, [](std::string_view) {}, c.size->first, c.size->second)
                              : PtySession::spawn(s, [](std::string_view) {});
        // rows cols, session leader, group leader, foreground group
        EXPECT_EQ(await_file(file), c.expected);
        EXPECT_EQ(session->pgid(), session->pid());
        finish(*session);
    }

    // Another session's terminal and pipes are open in the host meanwhile.
    auto other = PtySession::spawn(spec({"echo"}, 8), [](std::string_view) {});
    std::string file = path("fds.txt");
    auto session = PtySession::spawn(spec({"fds", file}), [](std::string_view) {});
    EXPECT_EQ(await_file(file), "0 1 2");
    finish(*session);
    finish(*other);
}

TEST_F(PtySessionTest, OutputInputAndResize) {
    Output out;
    auto session = PtySession::spawn(spec({"echo"}), out.callback());
    EXPECT_TRUE(session->is_alive());
    EXPECT_EQ(session->exit_status(), std::nullopt);
    session->write("hello\n");
    ASSERT_TRUE(out.wait_for("got:hello 40x120"));
    session->resize(30, 100);
    session->write("again\n");
    ASSERT_TRUE(out.wait_for("got:again 30x100"));
    EXPECT_LT(session->silent_for(), 10.0);
    EXPECT_THROW(session->resize(-1, 80), std::invalid_argument);
    finish(*session);
    // The terminal is released: input now fails with the system's error.
    EXPECT_THROW(session->write("late\n"), std::system_error);
    EXPECT_THROW(session->resize(30, 100), std::system_error);
}

TEST_F(PtySessionTest, ExitCodesAndSignals) {
    struct Case {
        std::vector<std::string> args;
        int expected;
    };
    for (const Case& c : {Case{{"exit", "3"}, 3}, Case{{"exit", "0"}, 0}, Case{{"signal", "15"}, -15},
                          Case{{"signal", "9"}, -9}}) {
        Output out;
        auto session = PtySession::spawn(spec(c.args), out.callback());
        ASSERT_TRUE(wait_until([&] { return !session->is_alive(); })) << c.args[1];
        EXPECT_EQ(session->exit_status(), c.expected) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(session->exit_status(), c.expected);  // stays fixed
        session->reap_group();
        session->close();
        EXPECT_TRUE(session->output_complete());
        EXPECT_NE(out.text().find("bye"), std::string::npos);  // output before the end is not lost
        EXPECT_EQ(session->exit_status(), c.expected);
    }
}

TEST_F(PtySessionTest, StartFailuresAreTheSystemsErrorsAndLeaveNothing) {
    fs::create_directories(root() / "bin");
    write_file(root() / "bin" / "not-a-program", "text");
    fs::copy_file(fake_agent(), root() / "bin" / "agent");
    fs::create_directories(root() / "relative");
    fs::copy_file(fake_agent(), root() / "relative" / "hidden");
    struct Case {
        std::string program;
        std::string path;
        std::optional<fs::path> cwd;
        std::errc error;
        std::string named;
    };
    std::string bin = (root() / "bin").string();
    // The host's own PATH would find the fake agent: the session's does not.
    const char* host_path = std::getenv("PATH");
    ScopedEnv path_with_fakes("PATH", std::string(host_path ? host_path : "/usr/bin:/bin") + ":" +
                                          fakes_dir().string());
    for (const Case& c : {
             Case{"no-such-agent", bin, std::nullopt, std::errc::no_such_file_or_directory, "no-such-agent"},
             Case{"pty_agent", bin, std::nullopt, std::errc::no_such_file_or_directory, "pty_agent"},
             Case{"not-a-program", bin, std::nullopt, std::errc::permission_denied, "not-a-program"},
             Case{"hidden", "relative", std::nullopt, std::errc::no_such_file_or_directory, "hidden"},
             Case{(root() / "missing" / "agent").string(), bin, std::nullopt, std::errc::no_such_file_or_directory,
                  "agent"},
             Case{"agent", bin, root() / "no-folder", std::errc::no_such_file_or_directory, "no-folder"},
         }) {
        auto s = spec({"exit", "0"});
        s.argv[0] = c.program;
        s.env = {{"PATH", c.path}};
        s.cwd = c.cwd.value_or(root());
        try {
            PtySession::spawn(s, [](std::string_view) {});
            ADD_FAILURE() << c.program << " started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), c.error) << c.program;
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
        // No child was left behind, not even a zombie.
        int status;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    // Found along the session's own PATH, it runs.
    auto s = spec({"exit", "3"});
    s.argv[0] = "agent";
    s.env = {{"PATH", "relative:" + bin}};
    auto session = PtySession::spawn(s, [](std::string_view) {});
    ASSERT_TRUE(wait_until([&] { return !session->is_alive(); }));
    EXPECT_EQ(session->exit_status(), 3);
    finish(*session);
}

TEST_F(PtySessionTest, SessionClassSpawnsTerminalSessions) {
    auto cls = system::session_class();
    EXPECT_EQ(cls.name(), "PtySession");
    auto session = cls.spawn(spec({"exit", "3"}, 11), [](std::string_view) {});
    ASSERT_NE(dynamic_cast<PtySession*>(session.get()), nullptr);
    EXPECT_EQ(session->session_id(), 11);
    ASSERT_TRUE(wait_until([&] { return !session->is_alive(); }));
    EXPECT_EQ(session->exit_status(), 3);
    session->reap_group();
    session->close();
}

#if defined(__linux__)
TEST_F(PtySessionTest, ReaderThreadIsNamedAfterTheSession) {
    auto session = PtySession::spawn(spec({"echo"}, 7), [](std::string_view) {});
    bool found = false;
    for (const auto& entry : fs::directory_iterator("/proc/self/task"))
        if (text::strip(read_file(entry.path() / "comm")) == "pty-7") found = true;
    EXPECT_TRUE(found);
    finish(*session);
}
#endif

// ---- program status through a real terminal -------------------------------------------------

TEST_F(PtySessionTest, ProbeIsAnsweredAndStatusTracked) {
    Output out;
    auto session = PtySession::spawn(spec({"probe"}), out.callback());
    ASSERT_TRUE(out.wait_for("answer-ok")) << out.text();
    ASSERT_TRUE(wait_until([&] {
        auto st = session->status();
        return st && st->first == "done";
    }));
    EXPECT_GE(session->status()->second, session->started_at());
    EXPECT_EQ(out.text().find("answer-bad"), std::string::npos);
    finish(*session);
}

// ---- stopping the process tree --------------------------------------------------------------

// Makes this test process the reaper of the orphans its sessions leave (the
// container's first process may not reap them, and an unreaped zombie still
// counts as a member of its group).
class TreeTest : public PtySessionTest {
protected:
    void SetUp() override {
        PtySessionTest::SetUp();
#if defined(__linux__)
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    }
    void TearDown() override {
#if defined(__linux__)
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
        PtySessionTest::TearDown();
    }

    struct Tree {
        pid_t agent, child, grandchild;
    };
    Tree start_tree(std::unique_ptr<PtySession>& session, Output& out) {
        std::string file = path("tree.txt");
        session = PtySession::spawn(spec({"tree", file}), out.callback());
        std::istringstream words(await_file(file));
        Tree tree{};
        words >> tree.agent >> tree.child >> tree.grandchild;
        EXPECT_TRUE(out.wait_for("ready"));
        EXPECT_EQ(tree.agent, session->pid());
        return tree;
    }
};

TEST_F(TreeTest, StopEndsEveryGroupOfTheTree) {
    Output out;
    std::unique_ptr<PtySession> session;
    Tree tree = start_tree(session, out);
    // The child leads a group of its own; the grandchild a session of its own.
    ASSERT_EQ(::getpgid(tree.child), tree.child);
    ASSERT_EQ(::getsid(tree.grandchild), tree.grandchild);

    EXPECT_EQ(session->stop(5.0), StopOutcome::TERMINATED);
    EXPECT_EQ(session->stop_outcome(), StopOutcome::TERMINATED);
    std::vector<int> groups = session->stopped_groups();
    ASSERT_FALSE(groups.empty());
    EXPECT_EQ(groups[0], session->pgid());
    std::vector<int> sorted = groups;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> expected{tree.agent, tree.child, tree.grandchild};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    EXPECT_EQ(std::count(groups.begin(), groups.end(), static_cast<int>(::getpgrp())), 0);
    EXPECT_EQ(session->exit_status(), -15);

    EXPECT_TRUE(reap_adopted(tree.child));
    EXPECT_TRUE(reap_adopted(tree.grandchild));
    session->reap_group();
    session->close();
    EXPECT_TRUE(wait_until([&] { return session->tree_gone(); }));
    EXPECT_TRUE(process_gone(tree.grandchild));

    // A second stop finds the agent ended and says so.
    EXPECT_EQ(session->stop(5.0), StopOutcome::ALREADY_EXITED);
    EXPECT_EQ(session->stop_outcome(), StopOutcome::ALREADY_EXITED);
    EXPECT_EQ(session->stopped_groups(), groups);  // left as the last stop of a live agent left it
}

TEST_F(TreeTest, WithoutPsTheStopStillEndsTheAgentsOwnGroup) {
    Output out;
    std::unique_ptr<PtySession> session;
    Tree tree = start_tree(session, out);
    fs::create_directories(root() / "empty");
    {
        ScopedEnv no_ps("PATH", (root() / "empty").string());
        EXPECT_EQ(session->stop(5.0), StopOutcome::TERMINATED);
    }
    EXPECT_EQ(session->stopped_groups(), std::vector<int>{session->pgid()});
    EXPECT_EQ(session->exit_status(), -15);
    // The groups the stop could not see are still there: end them here.
    EXPECT_FALSE(process_gone(tree.grandchild));
    ::kill(tree.child, SIGKILL);
    ::kill(tree.grandchild, SIGKILL);
    EXPECT_TRUE(reap_adopted(tree.child));
    EXPECT_TRUE(reap_adopted(tree.grandchild));
    session->reap_group();
    session->close();
}

TEST_F(PtySessionTest, AnAgentThatIgnoresTermIsKilledAfterTheGrace) {
    Output out;
    auto session = PtySession::spawn(spec({"ignore-term"}), out.callback());
    ASSERT_TRUE(out.wait_for("ready"));
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(session->stop(0.3), StopOutcome::KILLED);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
    EXPECT_EQ(session->stop_outcome(), StopOutcome::KILLED);
    EXPECT_EQ(session->exit_status(), -9);
    session->reap_group();
    session->close();
    EXPECT_TRUE(session->tree_gone());
}

TEST_F(PtySessionTest, AnEndedAgentIsNotReapedBeforeItsGroupIsDealtWith) {
    auto session = PtySession::spawn(spec({"exit", "0"}), [](std::string_view) {});
    ASSERT_TRUE(wait_until([&] { return !session->is_alive(); }));
    // Noticed, but still ours: a zombie keeps its process and group ids from
    // being reused, so the group may still be signalled.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(session->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, session->pid());
    EXPECT_FALSE(session->tree_gone());  // the unreaped leader is still a member

    EXPECT_EQ(session->stop(), StopOutcome::ALREADY_EXITED);
    EXPECT_TRUE(session->stopped_groups().empty());
    // Now it has been reaped, and nothing is signalled under its ids again.
    int status;
    EXPECT_EQ(::waitpid(session->pid(), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(session->exit_status(), 0);
    EXPECT_NO_THROW(session->reap_group());
    EXPECT_EQ(session->stop(), StopOutcome::ALREADY_EXITED);
    session->close();
    EXPECT_TRUE(session->tree_gone());
}

// ---- the drain and the end of a session ----------------------------------------------------

TEST_F(PtySessionTest, NothingIsDeliveredAfterADrainThatGaveUp) {
    Output out;
    auto session = PtySession::spawn(spec({"hold"}), out.callback());
    // The agent ends at once; its child keeps the terminal open and writes on.
    ASSERT_TRUE(out.wait_for("tick"));
    ASSERT_TRUE(wait_until([&] { return !session->is_alive(); }));
    session->close();
    EXPECT_FALSE(session->output_complete());
    int calls = out.calls();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(out.calls(), calls);
    session->reap_group();
}

TEST_F(PtySessionTest, AReadCompletedAfterTheDrainIsDropped) {
    // The first delivery is slow: it lasts until the drain has given up, and
    // what the agent wrote meanwhile is read only after the drain.
    std::mutex mutex;
    std::condition_variable entered_cv;
    bool entered = false;
    std::string seen;
    std::atomic<PtySession*> watched{nullptr};
    auto slow = [&](std::string_view data) {
        bool first;
        {
            std::lock_guard<std::mutex> lock(mutex);
            first = !entered;
            entered = true;
        }
        entered_cv.notify_all();
        if (first) {
            // Held until the close's drain has given up waiting for it; a
            // delivery never waits without a bound.
            wait_until([&] { return watched.load() && !watched.load()->output_complete(); }, WAIT_SECONDS);
        }
        std::lock_guard<std::mutex> lock(mutex);
        seen.append(data);
    };
    auto session = PtySession::spawn(spec({"echo"}), slow);
    watched = session.get();
    session->write("a\n");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(entered_cv.wait_for(lock, std::chrono::duration<double>(WAIT_SECONDS), [&] { return entered; }));
    }
    // The agent's answer to b reaches the terminal while the first delivery
    // is still held.
    session->write("b\n");
    EXPECT_EQ(session->stop(2.0), StopOutcome::TERMINATED);
    session->reap_group();
    session->close();
    EXPECT_FALSE(session->output_complete());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen.find("got:b"), std::string::npos) << seen;
}

TEST_F(PtySessionTest, ManySessionsLeaveNoDescriptorThreadOrZombie) {
#if defined(__linux__)
    auto count = [](const char* dir) {
        return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    };
    // One session first, so that lazily made process-wide things exist: the
    // first bounded run (the stop's process-table read) makes the stop-signal
    // pipes, which stay open as long as the process.  The agent must still
    // run when it is stopped, or the stop never reads the table.
    {
        Output out;
        auto warm = PtySession::spawn(spec({"echo"}), out.callback());
        warm->write("x\n");
        ASSERT_TRUE(out.wait_for("got:x"));
        finish(*warm);
        ASSERT_EQ(warm->stop_outcome(), StopOutcome::TERMINATED);
    }
    auto fds = count("/proc/self/fd");
    auto threads = count("/proc/self/task");
    std::vector<int> pids;
    for (int i = 0; i < 20; ++i) {
        Output out;
        auto session = PtySession::spawn(spec({i % 2 ? "echo" : "exit", "0"}, i), out.callback());
        pids.push_back(session->pid());
        if (i % 2) {
            session->write("x\n");
            EXPECT_TRUE(out.wait_for("got:x"));
        }
        if (i % 4 == 3) continue;  // let go of without a stop: the destructor ends it
        finish(*session);
    }
    // A helper run of the stop (the process table's reader) may still be
    // closing its pipe on its own thread: wait for the counts to settle.
    const auto settle = [&](const char* dir, long expected) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (count(dir) != expected && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return count(dir);
    };
    EXPECT_EQ(settle("/proc/self/fd", fds), fds);
    EXPECT_EQ(settle("/proc/self/task", threads), threads);
    for (int pid : pids) {
        int status;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << pid;
    }
#else
    GTEST_SKIP() << "counts descriptors and threads through /proc";
#endif
}

// ---- process-group helpers -----------------------------------------------------------------

TEST(ProcessTableTest, ParsesThreeIntegersPerLineOrFailsWhole) {
    using pty_session::ProcessRow;
    EXPECT_EQ(pty_session::detail::parse_process_table("    1     0     1\n  250  1 250\n\t7 250 250  \n"),
              (std::vector<ProcessRow>{{1, 0, 1}, {250, 1, 250}, {7, 250, 250}}));
    EXPECT_TRUE(pty_session::detail::parse_process_table("").empty());
    for (const char* bad : {"1 0\n", "1 0 1 4\n", "1 x 1\n", "1 0 1\n\n2 1 2\n", "1 0 1.5\n",
                            "1 0 99999999999\n"}) {
        EXPECT_THROW(pty_session::detail::parse_process_table(bad), std::invalid_argument) << bad;
    }
    // A real read holds this process with its own group.
    auto table = pty_session::process_table();
    auto self = std::find_if(table.begin(), table.end(), [](const ProcessRow& r) { return r.pid == ::getpid(); });
    ASSERT_NE(self, table.end());
    EXPECT_EQ(self->pgid, ::getpgrp());
}

TEST(ProcessTableTest, DescendantGroupsWalkTheWholeTreeButNeverOurGroup) {
    using pty_session::ProcessRow;
    int own = ::getpgrp();
    std::vector<ProcessRow> table{
        {100, 1, 100},  {101, 100, 100}, {102, 100, 102}, {103, 102, 103},  // leader, child, grandchildren
        {104, 103, 104}, {105, 104, own},                                     // deeper, one in our group
        {200, 1, 200},  {201, 200, 201},                                     // unrelated
    };
    EXPECT_EQ(pty_session::descendant_groups(table, 100), (std::set<int>{100, 102, 103, 104}));
    EXPECT_EQ(pty_session::descendant_groups(table, 103), (std::set<int>{104}));
    EXPECT_TRUE(pty_session::descendant_groups(table, 999).empty());
    // Ids reused while the table was read must not make the walk loop.
    std::vector<ProcessRow> looped{{300, 301, 300}, {301, 300, 301}};
    EXPECT_EQ(pty_session::descendant_groups(looped, 300), (std::set<int>{300, 301}));
}

TEST(ProcessTableTest, GroupGoneAndSignalsToNoGroup) {
    EXPECT_FALSE(pty_session::group_gone(::getpgrp()));
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::_exit(0);
    }
    ::setpgid(child, child);
    int status;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(pty_session::group_gone(child));
    EXPECT_NO_THROW(pty_session::detail::killpg(child, SIGKILL));  // a group without members is ignored
    EXPECT_THROW(pty_session::detail::killpg(0, SIGKILL), std::invalid_argument);
    EXPECT_THROW(pty_session::group_gone(0), std::invalid_argument);
}

}  // namespace
}  // namespace zarv::testing
