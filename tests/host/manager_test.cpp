// The session manager's start and quit on a real project with fake agents.
#include "host/host.hpp"

#include "host_fixture.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <pthread.h>
#include <set>
#include <thread>

namespace zarv::host {
namespace {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;

// Tests here may register fake selftest hooks. TearDown puts back an empty registration before the
// base fixture's own teardown, so no hook carries over into the next test.
class ManagerTest : public testing::HostTest {
protected:
    void TearDown() override {
        detail::register_selftest({});
        testing::HostTest::TearDown();
    }
};

// Construction alone takes no lock and leaves the probe false. It also has no start time, no
// selftest entries and no live sessions, and auto_flow is off.
TEST_F(ManagerTest, ConstructionTakesNothing) {
    SessionManager manager(repo());
    EXPECT_EQ(manager.root, repo());
    EXPECT_EQ(manager.rows, 40);
    EXPECT_EQ(manager.cols, 120);
    EXPECT_EQ(manager.grace, 5.0);
    EXPECT_FALSE(manager.lock.held());
    EXPECT_FALSE(host_lock_held(repo()));
    EXPECT_EQ(manager.started_at, std::nullopt);
    EXPECT_TRUE(manager.selftest.empty());
    EXPECT_FALSE(manager.auto_flow);
    // Both review kinds, apm and zuz, start as keys whose values are nullopt.
    EXPECT_EQ(manager.review_unavailable,
              (std::map<std::string, std::optional<std::string>>{{"apm", std::nullopt}, {"zuz", std::nullopt}}));
    EXPECT_TRUE(manager.live_sessions().empty());
}

// Another holder in this same process takes the lock first. The start must fail before it repairs
// anything or asks the selftest hook, so the dead ZUZ row stays ACTIVE and `asked` stays false.
// Taking the lock comes before every other step of start.
TEST_F(ManagerTest, StartRefusedWhileAnotherHostRunsTouchesNothing) {
    const db::Session left = zuz_row();  // a dead session the repair would end
    HostLock other(repo());
    other.acquire();
    bool asked = false;
    // Only the first hook is given, and it flips `asked` if start ever calls it. The second slot
    // is null.
    detail::register_selftest({[&] {
                                   asked = true;
                                   return std::map<std::string, std::string>{};
                               },
                               nullptr});

    SessionManager manager(repo());
    try {
        manager.start();
        FAIL() << "a second host started";
    } catch (const HostError& error) {
        EXPECT_EQ(std::string(error.what()), "A zarv host is already running for this project.");
    }
    EXPECT_EQ(manager.started_at, std::nullopt);
    EXPECT_FALSE(manager.lock.held());
    EXPECT_EQ(db::get_session(repo(), left.id).status, SessionStatus::ACTIVE);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(manager.selftest.empty());
    EXPECT_TRUE(other.held());
}

// The settings file is not JSON and a dead ZUZ row is left over. Start still succeeds, records the
// parse failure in settings_error and returns the repair's lines.
TEST_F(ManagerTest, StartRepairsReadsTheSettingsAndHoldsTheLock) {
    const db::Session left = zuz_row();
    write_settings("{ not json");
    SessionManager manager(repo());
    const std::vector<std::string> lines = manager.start(false);

    EXPECT_TRUE(manager.lock.held());
    EXPECT_TRUE(host_lock_held(repo()));
    ASSERT_TRUE(manager.started_at.has_value());
    // started_at has 25 characters, and the last six are +00:00. So the first 19 carry the date
    // and the time to the whole second.
    EXPECT_EQ(manager.started_at->size(), 25u);
    EXPECT_EQ(manager.started_at->substr(19), "+00:00");
    // The repair ran under the lock: the dead ZUZ is no longer active.
    EXPECT_NE(db::get_session(repo(), left.id).status, SessionStatus::ACTIVE);
    EXPECT_FALSE(lines.empty());
    EXPECT_TRUE(manager.selftest.empty());
    ASSERT_TRUE(manager.settings_error.has_value());
    EXPECT_NE(manager.settings_error->find("; using the defaults"), std::string::npos);
    manager.quit();
    EXPECT_FALSE(host_lock_held(repo()));
}

// The first hook maps a program to the version under test; the second gives the version of an
// earlier pass. Entries come out in the order claude, codex, agy. A program with a version under
// test gets only that, so codex's 1.9 is dropped. A program with neither gets two nullopts.
TEST_F(ManagerTest, StartNotesEachProgramsSelftestBanner) {
    detail::register_selftest({[] { return std::map<std::string, std::string>{{"codex", "2.0"}}; },
                               [](const std::string& name) -> std::optional<std::string> {
                                   if (name == "claude") return "1.0";
                                   if (name == "codex") return "1.9";  // an older pass while 2.0 is tested
                                   return std::nullopt;
                               }});
    SessionManager manager(repo());
    // With valid settings and a fresh project, start returns no lines.
    EXPECT_TRUE(manager.start().empty());
    const std::vector<std::pair<std::string, SelftestEntry>> expected = {
        {"claude", {std::nullopt, "1.0"}},
        {"codex", {"2.0", std::nullopt}},
        {"agy", {std::nullopt, std::nullopt}},
    };
    EXPECT_EQ(manager.selftest, expected);
    EXPECT_EQ(manager.settings_error, std::nullopt);
    manager.quit();
}

// After the first quit the lock is free, so a second manager can start. The first manager's
// repeated quit must then leave alone the lock the second one holds.
TEST_F(ManagerTest, QuitWithoutSessionsReleasesTheLockAndIsIdempotent) {
    SessionManager manager(repo());
    manager.start(false);
    manager.quit();
    EXPECT_FALSE(manager.lock.held());
    EXPECT_FALSE(host_lock_held(repo()));
    // A second host may start; the first one's later quit changes nothing.
    SessionManager next(repo());
    next.start(false);
    manager.quit();
    EXPECT_TRUE(host_lock_held(repo()));
    next.quit();
}

// A grace of 0.5 keeps the wait short for the worker that ignores the polite request. The plain
// worker ends ABORTED with its task SUSPENDED. The worker that already submitted ends CLOSED, and
// its task waits for publication. ZUZ ends CLOSED, and the QA and review sessions end ABORTED.
TEST_F(ManagerTest, QuitEndsEverySessionAsItsKindRequires) {
    claude->names = true;
    const std::int64_t worker_task = add_task("Worker");
    const std::int64_t submitted_task = add_task("Submitted");
    const std::int64_t checked_task = add_task("Checked");

    SessionManager manager(repo(), nullptr, 40, 120, 0.5);
    manager.start(false);

    const std::string agent = fake("host_agent");
    // A worker that ignores the polite request is killed after the grace.
    const std::int64_t worker = manager.launch(
        with_fake(orchestrator::prepare_worker(repo(), worker_task), {fake("pty_agent"), "ignore-term"}));
    const std::int64_t submitted =
        manager.launch(with_fake(orchestrator::prepare_worker(repo(), submitted_task), {agent, "silent"}));
    const std::int64_t zuz = manager.launch(with_fake(orchestrator::prepare_zuz(repo()), {agent, "ticker"}));
    const std::int64_t qa = manager.launch(spec_for(qa_row(checked_task), {agent, "silent"}));
    const std::int64_t review =
        manager.launch(spec_for(db::insert_review(repo(), "zuz_review", "Review it"), {agent, "silent"}));
    // Both workers must be up before the submission is written straight to the database, outside
    // the manager.
    ASSERT_TRUE(output_shows(manager, worker, "ready"));
    ASSERT_TRUE(output_shows(manager, submitted, "ready"));
    ASSERT_TRUE(db::record_submission(repo(), submitted, "cafe", "Changed it"));

    // The terminals are taken before quit. Afterwards live_sessions is empty, and they could no
    // longer be looked up by id.
    std::vector<std::shared_ptr<pty_session::AgentSession>> terminals;
    for (std::int64_t id : manager.live_sessions()) terminals.push_back(manager.pty(id));
    // live_sessions lists the ids in launch order.
    EXPECT_EQ(manager.live_sessions(), (std::vector<std::int64_t>{worker, submitted, zuz, qa, review}));

    manager.quit();

    for (const auto& terminal : terminals) EXPECT_FALSE(terminal->is_alive());
    EXPECT_TRUE(manager.live_sessions().empty());
    EXPECT_EQ(db::get_session(repo(), worker).status, SessionStatus::ABORTED);
    EXPECT_EQ(db::get_task(repo(), worker_task).status, TaskStatus::SUSPENDED);
    EXPECT_EQ(db::get_session(repo(), submitted).status, SessionStatus::CLOSED);
    EXPECT_EQ(db::get_task(repo(), submitted_task).status, TaskStatus::AWAITING_PUBLICATION);
    EXPECT_EQ(db::get_session(repo(), zuz).status, SessionStatus::CLOSED);
    EXPECT_EQ(db::get_session(repo(), qa).status, SessionStatus::ABORTED);
    EXPECT_EQ(db::get_session(repo(), review).status, SessionStatus::ABORTED);
    // Histories and last sessions are gone with the run.
    for (std::int64_t id : {worker, submitted, zuz, qa, review}) EXPECT_EQ(manager.history(id), std::nullopt);
    EXPECT_EQ(manager.last_session(worker_task), std::nullopt);
    EXPECT_EQ(manager.last_session("zuz"), std::nullopt);
    EXPECT_EQ(manager.last_session("qa:" + std::to_string(checked_task)), std::nullopt);
    EXPECT_FALSE(manager.lock.held());
    EXPECT_FALSE(host_lock_held(repo()));
}

// The ZUZ ignores the polite request, so stopping it lasts the grace period and the four quits
// overlap. Whichever quit runs the stop, the rest do not return early. Once all threads are
// joined, the lock is free and the row is already CLOSED. The final quit checks that one more call
// changes nothing.
TEST_F(ManagerTest, ConcurrentQuitsDoTheWorkOnce) {
    SessionManager manager(repo(), nullptr, 40, 120, 0.5);
    manager.start(false);
    const std::int64_t zuz = manager.launch(spec_for(zuz_row(), {fake("pty_agent"), "ignore-term"}));
    ASSERT_TRUE(output_shows(manager, zuz, "ready"));

    std::vector<std::thread> quitters;
    for (int i = 0; i < 4; ++i) quitters.emplace_back([&] { manager.quit(); });
    for (std::thread& quitter : quitters) quitter.join();
    // Every quit has returned, the one that did the work too.
    EXPECT_FALSE(manager.lock.held());
    EXPECT_EQ(db::get_session(repo(), zuz).status, SessionStatus::CLOSED);
    EXPECT_TRUE(manager.live_sessions().empty());
    manager.quit();
}

}  // namespace
}  // namespace zarv::host

namespace zarv::host {
namespace {

// Four stops run at once: each of the first four waits until all four have
// begun, which only happens when they run side by side; a fifth queues and
// runs once a thread is free.  The threads carry the pool's name.
TEST(StopPool, RunsFourStopsAtOnceAndQueuesTheRest) {
    detail::StopPool pool;
    std::mutex mutex;
    std::condition_variable all_in;
    int started = 0;
    std::vector<std::string> names;
    // Each stop logs its thread's name, counts itself in and waits up to 30 seconds for four stops
    // to have started. If fewer than four threads run side by side, the wait times out and the
    // throw surfaces through result.get().
    auto stop = [&]() -> pty_session::StopOutcome {
        char name[32] = {};
        // The zeroed 32-byte buffer is large enough for the thread name, which stays
        // null-terminated.
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::unique_lock<std::mutex> lock(mutex);
        names.emplace_back(name);
        ++started;
        all_in.notify_all();
        if (!all_in.wait_for(lock, std::chrono::seconds(30), [&] { return started >= 4; })) {
            throw std::runtime_error("the stops did not run together");
        }
        return pty_session::StopOutcome::TERMINATED;
    };
    std::vector<std::shared_future<pty_session::StopOutcome>> results;
    // The fifth stop can only begin once one of the first four returns. By then started is already
    // four, so its wait passes at once.
    for (int i = 0; i < 5; ++i) results.push_back(pool.submit(stop));
    for (auto& result : results) EXPECT_EQ(result.get(), pty_session::StopOutcome::TERMINATED);
    ASSERT_EQ(names.size(), 5u);
    std::set<std::string> distinct(names.begin(), names.end());
    // There are five names but four distinct ones, because the fifth stop reused one of the pool's
    // threads.
    EXPECT_EQ(distinct.size(), 4u);
    // rfind from position 0 is a prefix test for zarv-stop.
    for (const std::string& name : names) EXPECT_EQ(name.rfind("zarv-stop", 0), 0u) << name;

    // A failed stop reports through its result; a shut pool takes no work.
    auto failed = pool.submit([]() -> pty_session::StopOutcome { throw std::runtime_error("no such group"); });
    // submit itself returned normally. The stop's exception was stored in its future and is
    // rethrown by get.
    EXPECT_THROW(failed.get(), std::runtime_error);
    pool.shutdown();
    // After shutdown, submit throws at once instead of returning a future.
    EXPECT_THROW(pool.submit([] { return pty_session::StopOutcome::KILLED; }), std::runtime_error);
}

class OutputPathTest : public testing::HostTest {};

// The output path never takes the host mutex: output reaches the handler and
// the history while another thread holds it.
TEST_F(OutputPathTest, OutputFlowsWhileTheHostMutexIsHeld) {
    std::atomic<int> chunks{0};
    // The handler only counts output chunks. It runs on the output path, so any stall there stops
    // the count.
    SessionManager manager(repo(), [&](std::int64_t, std::uint64_t, std::string_view) { chunks.fetch_add(1); });
    manager.start(false);
    const std::int64_t id = manager.launch(spec_for(zuz_row(), {fake("host_agent"), "ticker"}));
    {
        // While this guard holds the manager's mutex, the ticker agent must still deliver three
        // more chunks. If the output path locked the mutex, the count would stall and wait_until
        // would fail.
        auto held = testing::Access::hold_mutex(manager);
        const int before = chunks.load();
        EXPECT_TRUE(testing::wait_until([&] { return chunks.load() >= before + 3; }));
    }
    EXPECT_TRUE(output_shows(manager, id, "tick"));
    manager.quit();
}

}  // namespace
}  // namespace zarv::host
