// Automatic flow through the tick: the cap, cards not ready, cards
// cancelled under their start, a failed start that switches it off, and the
// switch itself.
#include "host/view_fixture.hpp"

#include "orchestrator/ends.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zarv::testing {
namespace {

using Lines = std::vector<std::string>;

class AutoFlowTest : public HostViewTest {
protected:
    bool has(const Lines& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(AutoFlowTest, OffStartsNothing) {
    const std::int64_t ready = add_task("ready");
    EXPECT_EQ(tick(), Lines{});
    EXPECT_EQ(task(ready).status, db::TaskStatus::PENDING);
    EXPECT_TRUE(spawned().empty());
}

TEST_F(AutoFlowTest, FillsTheFreePlacesOldestFirstSkippingCardsNotReady) {
    set_cap(3);
    const std::int64_t running = add_task("running");
    db::force_task_status(repo(), running, db::TaskStatus::RUNNING);
    const std::int64_t checking = add_task("checking");
    db::force_task_status(repo(), checking, db::TaskStatus::CHECKING);  // takes no place
    const std::int64_t not_on_main = add_task("not on main", "medium", {}, false);
    const std::int64_t waits = add_task("waits", "medium", {running});
    const std::int64_t first = add_task("first");
    const std::int64_t second = add_task("second");
    const std::int64_t third = add_task("third");
    manager->set_auto_flow(true);

    const Lines lines = tick();
    EXPECT_EQ(lines, (Lines{db::format_task_id(first) + ": started by AUTO-FLOW",
                            db::format_task_id(second) + ": started by AUTO-FLOW"}));
    EXPECT_EQ(task(first).status, db::TaskStatus::RUNNING);
    EXPECT_EQ(task(second).status, db::TaskStatus::RUNNING);
    for (std::int64_t id : {not_on_main, waits, third}) EXPECT_EQ(task(id).status, db::TaskStatus::PENDING);
    EXPECT_EQ(spawned().size(), 2u);
    EXPECT_TRUE(manager->auto_flow);
    // No place left: the next tick starts nothing.
    EXPECT_EQ(tick(), Lines{});
    // The cap lowered below the running count: still nothing.
    set_cap(1);
    EXPECT_EQ(tick(), Lines{});
    EXPECT_EQ(task(third).status, db::TaskStatus::PENDING);
}

TEST_F(AutoFlowTest, AFailedStartSwitchesItOffWithItsReason) {
    const std::int64_t first = add_task("first");
    const std::int64_t second = add_task("second");
    manager->set_auto_flow(true);
    {
        std::lock_guard<std::mutex> guard(FakeSpawns::get().mutex);
        FakeSpawns::get().fail_all = true;
    }
    const Lines lines = tick();
    ASSERT_EQ(lines.size(), 1u);
    const std::string id = db::format_task_id(first);
    EXPECT_EQ(lines[0].rfind(id + ": AUTO-FLOW failed to start it and is off \u2014 Could not start the agent: ", 0), 0u)
        << lines[0];
    EXPECT_FALSE(manager->auto_flow);
    ASSERT_TRUE(manager->flow_stopped.has_value());
    EXPECT_EQ(manager->flow_stopped->rfind(id + " could not start: Could not start the agent: ", 0), 0u);
    // The launch undid the start; the younger card was not tried.
    EXPECT_EQ(task(first).status, db::TaskStatus::PENDING);
    EXPECT_EQ(task(second).status, db::TaskStatus::PENDING);
    {
        std::lock_guard<std::mutex> guard(FakeSpawns::get().mutex);
        FakeSpawns::get().fail_all = false;
    }
    EXPECT_EQ(tick(), Lines{});

    // Either switch clears the reason.
    manager->set_auto_flow(false);
    EXPECT_EQ(manager->flow_stopped, std::nullopt);
    manager->flow_stopped = "x";
    manager->set_auto_flow(true);
    EXPECT_EQ(manager->flow_stopped, std::nullopt);
    EXPECT_TRUE(has(tick(), id + ": started by AUTO-FLOW"));
}

TEST_F(AutoFlowTest, CardsCancelledUnderTheStartAreSkippedAndItStaysOn) {
    const std::int64_t first = add_task("first");
    const std::int64_t second = add_task("second");
    const std::int64_t third = add_task("third");
    manager->set_auto_flow(true);
    // The first start's choice of program comes after the ready read and
    // before the attempt is recorded: the operator cancels both elder cards
    // there.  The first start then loses its move, and the second start
    // reads a card that is no longer pending.
    bool cancelled = false;
    on_usable = [&] {
        if (cancelled) return;
        cancelled = true;
        for (std::int64_t id : {first, second}) orchestrator::cancel(repo(), id, "not needed", true);
    };

    EXPECT_EQ(tick(), Lines{db::format_task_id(third) + ": started by AUTO-FLOW"});
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(manager->auto_flow);
    EXPECT_EQ(manager->flow_stopped, std::nullopt);
    for (std::int64_t id : {first, second}) {
        EXPECT_EQ(task(id).status, db::TaskStatus::CANCELLED);
        EXPECT_TRUE(db::list_sessions_for_task(repo(), id).empty());
        EXPECT_FALSE(fs::exists(worktree(id)));
    }
    EXPECT_EQ(task(third).status, db::TaskStatus::RUNNING);
    EXPECT_EQ(spawned().size(), 1u);

    // Still on: a card made ready later starts by itself.
    const std::int64_t later = add_task("later");
    EXPECT_EQ(tick(), Lines{db::format_task_id(later) + ": started by AUTO-FLOW"});
    EXPECT_TRUE(manager->auto_flow);
}

TEST_F(AutoFlowTest, WorkerCapFollowsTheSavedSettings) {
    EXPECT_EQ(manager->worker_cap(), 3);
    set_cap(7);
    EXPECT_EQ(manager->worker_cap(), 7);
    write_settings("not json");
    EXPECT_EQ(manager->worker_cap(), 3);
}

}  // namespace
}  // namespace zarv::testing
