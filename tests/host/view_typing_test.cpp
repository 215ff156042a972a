// Notice typing through the tick: when a queue is typed, kept or dropped.
#include "host/view_fixture.hpp"

#include "adapters/registry.hpp"
#include "host/zuz_notices.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zarv::testing {
namespace {

using Lines = std::vector<std::string>;

// Replaces the manager's clock with a lambda that reads `now`, so each test moves time by
// assigning to `now`.
class TypingTest : public HostViewTest {
protected:
    void SetUp() override {
        HostViewTest::SetUp();
        // The lambda captures this, so it reads `now` when called and picks up every later change.
        manager->clock = [this] { return now; };
    }
    // ZUZ running under a fake terminal; its row names `cli`.
    std::int64_t start_zuz(const std::optional<std::string>& cli = std::string("claude")) {
        db::SessionOptions options;
        options.cli = cli;
        const db::Session row = db::insert_session(repo(), "zuz", std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt, options);
        const std::int64_t id = manager->launch(spec_for(row, {"zuz"}));
        control(id)->started_at = 0.0;
        return id;
    }
    // Sets the fake terminal's program status under its mutex. `at` is a time on pty_session's
    // monotonic clock, not on `now`.
    void status(std::int64_t id, const std::string& state, double at) {
        std::lock_guard<std::mutex> guard(control(id)->mutex);
        control(id)->status = pty_session::ProgramStatus{state, at};
    }
    // Returns a copy taken under the lock, so callers can compare it without holding the mutex.
    Lines written(std::int64_t id) {
        std::lock_guard<std::mutex> guard(control(id)->mutex);
        return control(id)->written;
    }
    // Writes the settings switch as {"notify_zuz": {"on": true}} or with false.
    void notify(bool on) { write_settings(std::string(R"({"notify_zuz": {"on": )") + (on ? "true" : "false") + "}}"); }

    double now = 1.0;
};

// The statuses "working" and "blocked" leave the queue alone. "done" types all three items as a
// single line, joined by zuz_notices::line and shaped by the claude adapter's typed_line.
TEST_F(TypingTest, QueuedItemsGoOutAsOneLineAfterATurnEnds) {
    const std::int64_t id = start_zuz();
    // Program status times are read on the sessions' clock, as the input
    // times are: these come before any input.
    const double before = pty_session::monotonic();
    manager->zuz_items = {"first", "second \u2014 two", "third"};
    status(id, "working", before - 3.0);
    EXPECT_EQ(tick(), Lines{});
    EXPECT_EQ(manager->zuz_items.size(), 3u);
    status(id, "blocked", before - 2.0);
    EXPECT_EQ(tick(), Lines{});
    status(id, "done", before - 1.0);
    EXPECT_EQ(tick(), Lines{});
    EXPECT_TRUE(manager->zuz_items.empty());
    const std::string line = zuz_notices::line({"first", "second \u2014 two", "third"});
    EXPECT_EQ(written(id), Lines{adapters::get("claude").typed_line(line)});
    // The typed line is the last input: the same turn end types no more.
    manager->zuz_items = {"later"};
    // The status time is still before - 1.0, which is earlier than the typed line, so "later"
    // stays queued.
    EXPECT_EQ(tick(), Lines{});
    EXPECT_EQ(written(id).size(), 1u);
    EXPECT_EQ(manager->zuz_items, Lines{"later"});
}

TEST_F(TypingTest, ATurnEndNoLaterThanTheLastInputTypesNothing) {
    // An empty cli stands for an old row, and the line is shaped by agy's adapter instead.
    const std::int64_t id = start_zuz(std::string(""));  // an old row: agy shapes the line
    manager->write(id, "hello\r");
    const std::optional<double> input = Access::input_at(*manager, id);
    ASSERT_TRUE(input.has_value());
    manager->zuz_items = {"news"};
    // A "done" time equal to the input time is not later than it, so nothing is typed.
    status(id, "done", *input);
    EXPECT_EQ(tick(), Lines{});
    EXPECT_EQ(written(id).size(), 1u);
    // "idle" 1 ms after the input counts as a turn end after it, so the queued line is typed.
    status(id, "idle", *input + 0.001);
    EXPECT_EQ(tick(), Lines{});
    EXPECT_EQ(written(id), (Lines{"hello\r", adapters::get("agy").typed_line(zuz_notices::line({"news"}))}));
}

// write_blocks makes the fake write wait while holding the input lock. The test waits until
// write_waiting is set, so the operator's write is truly in progress when the tick runs.
TEST_F(TypingTest, AHeldInputLockTypesNothingUntilItIsFree) {
    const std::int64_t id = start_zuz();
    const std::shared_ptr<Control> c = control(id);
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        c->write_blocks = true;
    }
    std::thread operator_typing([&] { manager->write(id, "typing"); });
    {
        std::unique_lock<std::mutex> guard(c->mutex);
        c->changed.wait(guard, [&] { return c->write_waiting; });
    }
    manager->zuz_items = {"news"};
    // A status time of 1e12 is later than any input, so only the held lock can explain why nothing
    // is typed.
    status(id, "done", 1e12);
    EXPECT_EQ(tick(), Lines{});
    // The tick does not wait for the lock; it leaves the item queued for a later tick.
    EXPECT_EQ(manager->zuz_items, Lines{"news"});
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        c->write_blocks = false;
    }
    c->changed.notify_all();
    operator_typing.join();
    EXPECT_EQ(tick(), Lines{});
    EXPECT_TRUE(manager->zuz_items.empty());
    // Two writes: the operator's "typing", then the queued line.
    EXPECT_EQ(written(id).size(), 2u);
}

TEST_F(TypingTest, NoStatusLineComesOnceAndOnlyWithTheSwitchOn) {
    const std::int64_t id = start_zuz();
    manager->zuz_items = {"news"};
    now = 14.9;
    EXPECT_EQ(tick(), Lines{});
    now = 15.0;
    // The no-status line appears once at 15.0, and the queued item is kept rather than typed.
    EXPECT_EQ(tick(), Lines{"ZUZ: no program status from its CLI \u2014 zarv cannot tell it what waits"});
    EXPECT_EQ(manager->zuz_items, Lines{"news"});
    now = 60.0;
    // At 60.0 the line is not repeated.
    EXPECT_EQ(tick(), Lines{});
    EXPECT_TRUE(written(id).empty());

    // Another session, the switch off and nothing queued: no line at all.
    const std::int64_t apm_row = db::insert_session(repo(), "apm").id;
    manager->launch(spec_for(db::get_session(repo(), apm_row), {"apm"}));
    control(apm_row)->started_at = 0.0;
    notify(false);
    // APM is running without any status and the switch is off, so there is no line.
    EXPECT_EQ(tick(), Lines{});
    // The switch off with items queued: dropped, and never typed later.
    manager->apm_items = {"old"};
    EXPECT_EQ(tick(), Lines{});
    EXPECT_TRUE(manager->apm_items.empty());
    // With the switch off, both queues are emptied, including ZUZ's "news" that had been kept
    // until now.
    EXPECT_TRUE(manager->zuz_items.empty());
    notify(true);
    // Turning the switch back on gives APM's no-status line even though its queue is empty.
    EXPECT_EQ(tick(), Lines{"APM: no program status from its CLI \u2014 zarv cannot tell it what waits"});
    EXPECT_TRUE(written(apm_row).empty());
}

// When no session runs, or the only session is dead, the queued items are dropped on the tick and
// nothing is written.
TEST_F(TypingTest, QueuesOfAbsentOrDeadAgentsAreDropped) {
    manager->zuz_items = {"a"};
    manager->apm_items = {"b"};
    EXPECT_EQ(tick(), Lines{});
    EXPECT_TRUE(manager->zuz_items.empty());
    EXPECT_TRUE(manager->apm_items.empty());

    const std::int64_t id = start_zuz();
    {
        std::lock_guard<std::mutex> guard(control(id)->mutex);
        control(id)->alive = false;
    }
    manager->zuz_items = {"a"};
    tick();
    EXPECT_TRUE(manager->zuz_items.empty());
    EXPECT_TRUE(written(id).empty());
}

TEST_F(TypingTest, AFailedWriteLosesTheItemsWithOneLine) {
    const std::int64_t id = start_zuz();
    {
        std::lock_guard<std::mutex> guard(control(id)->mutex);
        control(id)->write_fails = true;
    }
    manager->zuz_items = {"news"};
    status(id, "done", pty_session::monotonic());
    // A failed write costs the whole queue and gives one line; the items are not put back.
    EXPECT_EQ(tick(), Lines{"ZUZ exited before the line was typed"});
    EXPECT_TRUE(manager->zuz_items.empty());
}

}  // namespace
}  // namespace zarv::testing
