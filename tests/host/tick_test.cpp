// The tick's terminal pass with fake agents: the close delay of a completed
// session (by silence or by the cap), stops of sessions that left active,
// ends while active, a failed stop tried again, and the removal of a
// cancelled task's worktree.
#include "host/host.hpp"

#include "tick_fixture.hpp"

#include "terminal/pty_session.hpp"
#include "system/posix.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace zarv::host {
namespace {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;
using testing::Access;
using testing::wait_for;
using testing::wait_until;

// Drives SessionManager::tick against fake agent programs and checks three things after each pass:
// the lines the pass returns, the task and session rows in the database, and the live terminals.
// Agents end on their own schedule, so most tests call tick repeatedly through wait_until,
// wait_for or tick_until until an expected line appears. The fixture's `now` clock stays still
// unless a test moves it, which is how the close cap is reached on purpose. The last test swaps in
// a spawn function whose sessions wrap real ones but fail their first stop, and a guard restores
// spawn_pty afterwards.
class TickTest : public testing::TickTest {};

TEST_F(TickTest, AQuietCompletedSessionClosesOnceSilentAChattyOneAtTheCap) {
    SessionManager& manager = host();
    const std::int64_t quiet_task = add_task("Quiet");
    const std::int64_t chatty_task = add_task("Chatty");
    const std::int64_t quiet = summon_fake(quiet_task, {fake("host_agent"), "silent"});
    // The "silent" agent prints ready and then nothing, while the "ticker" agent keeps printing
    // "tick", so after both submit only silence can tell them apart.
    const std::int64_t chatty = summon_fake(chatty_task, {fake("host_agent"), "ticker"});
    ASSERT_TRUE(output_shows(manager, quiet, "ready"));
    ASSERT_TRUE(output_shows(manager, chatty, "tick"));
    submit(quiet_task);
    submit(chatty_task);

    // Every line of every pass: the quiet one's stop may end, and its end be
    // handed on, in any pass from its closing on.
    std::vector<std::string> lines;
    // Each pass's lines go into `lines` and are also returned, so a check can look either at one
    // pass or at everything seen so far.
    auto pass = [&] {
        std::vector<std::string> got = manager.tick();
        lines.insert(lines.end(), got.begin(), got.end());
        return got;
    };

    // The clock stands still: the quiet one closes only by its silence; the
    // chatty one keeps writing and stays open.
    ASSERT_TRUE(wait_for("the quiet one's closing", [&] {
        pass();
        return has(lines, "TASK-001 #1: closing (completed)");
    }));
    EXPECT_FALSE(has(lines, "TASK-002 #1: closing"));

    // The cap counts from the first pass that saw it completed.
    now += CLOSE_CAP - 0.01;
    // One hundredth of a second short of CLOSE_CAP the chatty session stays open; the next 0.01
    // brings the elapsed time to exactly CLOSE_CAP, and its closing must then appear once.
    EXPECT_FALSE(has(pass(), "TASK-002 #1: closing"));
    now += 0.01;
    const std::vector<std::string> capped = pass();
    EXPECT_EQ(count(capped, "TASK-002 #1: closing (completed)"), 1u) << joined(capped);

    // Their ends: recorded closed, and the submissions handed on.
    EXPECT_TRUE(wait_for("both submissions handed on", [&] {
        // Moving the clock 10 seconds per pass carries both closed sessions past any time-based
        // wait, so the loop ends once both submissions are approved.
        now += 10.0;
        pass();
        return has(lines, "TASK-001: approved automatically") && has(lines, "TASK-002: approved automatically");
    })) << joined(lines);
    EXPECT_TRUE(has(lines, "TASK-001 #1: process ended (closed)")) << joined(lines);
    EXPECT_TRUE(has(lines, "TASK-002 #1: process ended (closed)")) << joined(lines);
    EXPECT_EQ(task_row(quiet_task).status, TaskStatus::DONE);
    EXPECT_EQ(task_row(chatty_task).status, TaskStatus::DONE);
    EXPECT_EQ(db::get_session(repo(), quiet).status, SessionStatus::CLOSED);
    EXPECT_EQ(db::get_session(repo(), chatty).status, SessionStatus::CLOSED);
    EXPECT_TRUE(manager.live_sessions().empty());
}

TEST_F(TickTest, AnAgentThatIgnoresTheRequestIsStoppedOnceAndKilledAfterTheGrace) {
    SessionManager& manager = host(0.3);
    const std::int64_t task = add_task();
    // The "ignore-term" agent ignores the stop request, so the stop has to escalate to a kill.
    const std::int64_t sid = summon_fake(task, {fake("pty_agent"), "ignore-term"});
    ASSERT_TRUE(output_shows(manager, sid, "ready"));
    const std::shared_ptr<pty_session::AgentSession> terminal = manager.pty(sid);
    manager.stop(task);  // a database write only
    EXPECT_EQ(task_row(task).status, TaskStatus::SUSPENDED);
    EXPECT_TRUE(terminal->is_alive());

    std::vector<std::string> lines;
    // Several passes run while the stop waits; the count of one closing line below shows the stop
    // was submitted only once across them.
    ASSERT_TRUE(wait_until([&] {
        for (std::string& line : manager.tick()) lines.push_back(std::move(line));
        return has(lines, "process ended");
    }));
    EXPECT_EQ(count(lines, "TASK-001 #1: closing (aborted)"), 1u) << joined(lines);
    EXPECT_TRUE(has(lines, "TASK-001 #1: process ended (aborted)")) << joined(lines);
    EXPECT_EQ(terminal->stop_outcome(), pty_session::StopOutcome::KILLED);
    EXPECT_TRUE(manager.live_sessions().empty());
    // Nothing is handed on for a stopped worker.
    EXPECT_FALSE(has(lines, "TASK-001: ")) << joined(lines);
}

TEST_F(TickTest, AWorkerThatExitsWhileActiveIsAbortedAndItsTaskSuspended) {
    SessionManager& manager = host();
    const std::int64_t task = add_task();
    // The agent exits while its session is still active rather than completed, so its end is
    // recorded as aborted instead of closed.
    const std::int64_t sid = summon_fake(task, {fake("pty_agent"), "exit", "0"});
    const std::vector<std::string> lines = tick_until("process ended");
    EXPECT_EQ(lines, (std::vector<std::string>{"TASK-001 #1: process ended (aborted)"}));
    EXPECT_EQ(db::get_session(repo(), sid).status, SessionStatus::ABORTED);
    EXPECT_EQ(task_row(task).status, TaskStatus::SUSPENDED);
    EXPECT_EQ(manager.pty(sid), nullptr);
    // The terminal is dropped, yet its history is still available by session id.
    EXPECT_TRUE(manager.history(sid).has_value());
}

TEST_F(TickTest, AZuzThatExitsIsClosedAndAfterQuitATickDoesNothing) {
    SessionManager& manager = host();
    // host_agent exits at once in an unknown mode; a ZUZ session that ends this way is recorded
    // closed, not aborted.
    set_agent_mode("no-such-mode");  // host_agent exits at once
    const std::int64_t sid = manager.start_zuz();
    const std::vector<std::string> lines = tick_until("process ended");
    EXPECT_TRUE(has(lines, "ZUZ: process ended (closed)")) << joined(lines);
    EXPECT_EQ(db::get_session(repo(), sid).status, SessionStatus::CLOSED);
    manager.quit();
    EXPECT_TRUE(manager.tick().empty());
}

TEST_F(TickTest, ACancelledTasksWorktreeGoesOnlyAfterItsLastTerminal) {
    SessionManager& manager = host();
    const std::int64_t task = add_task();
    const std::int64_t sid = summon_fake(task, {fake("host_agent"), "silent"});
    ASSERT_TRUE(output_shows(manager, sid, "ready"));
    // Cancel only records the cancellation; the terminal and the worktree are left for later
    // passes.
    const orchestrator::CancelResult result = manager.cancel(task, "not needed");
    EXPECT_EQ(result.previous_status, "running");
    EXPECT_TRUE(fs::exists(worktree(task)));  // left for the tick

    const std::vector<std::string> first = manager.tick();
    EXPECT_EQ(first, (std::vector<std::string>{"TASK-001 #1: closing (aborted)"}));
    EXPECT_TRUE(fs::exists(worktree(task)));

    // The worktree and branch go only in a pass after the process has ended, never in the pass
    // that issues the stop.
    const std::vector<std::string> lines = tick_until("removed the cancelled task's worktree and branch");
    EXPECT_TRUE(has(lines, "TASK-001 #1: process ended (aborted)")) << joined(lines);
    EXPECT_EQ(lines.back(), "TASK-001: removed the cancelled task's worktree and branch");
    EXPECT_FALSE(fs::exists(worktree(task)));
    EXPECT_FALSE(branch_exists("worker/TASK-001"));
    // Gone for good: no further line.
    EXPECT_TRUE(manager.tick().empty());
}

// A program that the host asks for its workers' conversation ids.
class ConversationAdapter : public testing::FakeAdapter {
public:
    // conversation_of records every query and returns an id numbered by the queries made so far,
    // so the second query returns "conversation-2"; `asked` is mutable because the method is
    // const.
    ConversationAdapter() : FakeAdapter("claude", "Claude Code") {}
    bool names = false;
    mutable std::vector<std::pair<fs::path, double>> asked;
    bool names_conversation() const override { return names; }
    std::optional<std::string> conversation_of(const fs::path& cwd, double since) const override {
        asked.emplace_back(cwd, since);
        return "conversation-" + std::to_string(asked.size());
    }
};

TEST_F(TickTest, AWorkersConversationIdIsLookedUpUntilItIsRecorded) {
    SessionManager& manager = host();
    ConversationAdapter program;
    orchestrator::detail::Programs programs;
    programs.usable = [&] { return std::vector<const adapters::base::Adapter*>{&program}; };
    programs.settings.known = {&program};
    programs.settings.pick_default = [](const agent_settings::Usable& u) -> const adapters::Adapter* {
        return u.empty() ? nullptr : u.front();
    };
    const std::int64_t named_task = add_task("Named");
    const std::int64_t task = add_task();
    const orchestrator::SpawnSpec named_spec = orchestrator::prepare_worker(repo(), named_task);
    const orchestrator::SpawnSpec spec = orchestrator::prepare_worker(repo(), task);
    // The override puts these programs in force only for the rest of this scope.
    orchestrator::detail::ProgramsOverride in_force(std::move(programs));

    // A program that names its conversations at spawn is never asked.
    program.names = true;
    manager.launch(with_fake(named_spec, {fake("host_agent"), "silent"}));
    manager.tick();
    EXPECT_TRUE(program.asked.empty());

    program.names = false;
    const std::int64_t sid = manager.launch(with_fake(spec, {fake("host_agent"), "silent"}));
    manager.tick();
    // The session launched while names was true has no recorded id either, so this tick asks about
    // both; asked[0] belongs to it and asked[1] to sid.
    ASSERT_EQ(program.asked.size(), 2u);  // the other worker has no id either
    const db::Session row = db::get_session(repo(), sid);
    EXPECT_EQ(program.asked[1].first, worktree(task));
    // The `since` passed to the lookup is the session's started_at, converted to seconds.
    EXPECT_EQ(program.asked[1].second, text::parse_iso8601(row.started_at)->seconds);
    EXPECT_EQ(row.conversation, "conversation-2");
    manager.tick();
    // With both ids recorded, a further pass asks nothing.
    EXPECT_EQ(program.asked.size(), 2u);  // both recorded now
    EXPECT_EQ(db::get_session(repo(), sid).conversation, "conversation-2");
}

// ---- a stop that fails is tried again ----------------------------------------------------

// A terminal session that hands everything to a real one, but whose first
// stops fail.
std::atomic<int> g_failing_stops{0};
// These counters sit at namespace scope because register_session_spawn takes a plain function,
// flaky_spawn, that has no other place to keep state.
std::atomic<int> g_stop_calls{0};

class FlakyStop : public pty_session::AgentSession {
public:
    // The base class is built from inner->pid() before inner_ takes ownership, since the base is
    // initialised first while inner is still valid.
    FlakyStop(const orchestrator::SpawnSpec& spec, std::unique_ptr<pty_session::AgentSession> inner)
        : AgentSession(spec, inner->pid()), inner_(std::move(inner)) {}

    void write(std::string_view data) override { inner_->write(data); }
    void resize(int rows, int cols) override { inner_->resize(rows, cols); }
    bool is_alive() override { return inner_->is_alive(); }
    std::optional<int> exit_status() override { return inner_->exit_status(); }
    double silent_for() const override { return inner_->silent_for(); }
    pty_session::StopOutcome stop(double grace) override {
        ++g_stop_calls;
        // fetch_sub returns the value before the decrement: with 1 at the start, the first call
        // sees 1 and throws, leaving 0; the second call sees 0 and forwards, and every later call
        // sees a negative value and forwards too.
        if (g_failing_stops.fetch_sub(1) > 0) throw std::runtime_error("the stop failed");
        return inner_->stop(grace);
    }
    std::optional<pty_session::StopOutcome> stop_outcome() const override { return inner_->stop_outcome(); }
    void reap_group() override { inner_->reap_group(); }
    void close() override { inner_->close(); }
    bool tree_gone() override { return inner_->tree_gone(); }
    std::optional<pty_session::ProgramStatus> status() const override { return inner_->status(); }
    double started_at() const override { return inner_->started_at(); }
    bool output_complete() const override { return inner_->output_complete(); }
    std::int64_t session_id() const override { return inner_->session_id(); }
    int pid() const override { return inner_->pid(); }

protected:
    // Answers to the program are dropped, because the inner session handles the real terminal.
    void answer(std::string_view) override {}

private:
    std::unique_ptr<pty_session::AgentSession> inner_;
};

std::unique_ptr<pty_session::AgentSession> flaky_spawn(const orchestrator::SpawnSpec& spec,
                                                       pty_session::OutputCallback on_output, int rows, int cols) {
    // A real pty process is spawned and then wrapped, so everything except the first failing stops
    // behaves as in production.
    return std::make_unique<FlakyStop>(spec, pty_session::detail::spawn_pty(spec, std::move(on_output), rows, cols));
}

TEST_F(TickTest, AStopThatFailedIsSubmittedAgainByTheNextPass) {
    SessionManager& manager = host();
    g_failing_stops = 1;
    g_stop_calls = 0;
    system::posix::detail::register_session_spawn(&flaky_spawn);
    struct Restore {
        // Restoring spawn_pty in a destructor means it happens even when an ASSERT ends the test
        // early.
        ~Restore() { system::posix::detail::register_session_spawn(&pty_session::detail::spawn_pty); }
    } restore;

    const db::Session row = zuz_row();
    const std::int64_t sid = manager.launch(spec_for(row, {fake("host_agent"), "silent"}));
    ASSERT_TRUE(output_shows(manager, sid, "ready"));
    // Moving the row from active to aborted directly makes the tick see a session that has left
    // active and so must be stopped.
    ASSERT_TRUE(db::set_session_status_if(repo(), sid, SessionStatus::ACTIVE, SessionStatus::ABORTED));

    std::vector<std::string> lines = manager.tick();
    EXPECT_EQ(lines, (std::vector<std::string>{"ZUZ: closing (aborted)"}));
    // The stop happens after tick returns, so the call counter is polled instead of relying on the
    // tick's own return.
    ASSERT_TRUE(wait_until([] { return g_stop_calls.load() == 1; }));
    ASSERT_TRUE(wait_until([&] {
        for (std::string& line : manager.tick()) lines.push_back(std::move(line));
        return has(lines, "process ended");
    }));
    // Two closing lines show that the pass after the failed stop submitted it again, and that the
    // second stop went through.
    EXPECT_EQ(count(lines, "ZUZ: closing (aborted)"), 2u) << joined(lines);
    EXPECT_EQ(g_stop_calls.load(), 2);
    EXPECT_TRUE(has(lines, "ZUZ: process ended (aborted)")) << joined(lines);
}

}  // namespace
}  // namespace zarv::host
