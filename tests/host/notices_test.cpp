// The notice queues: what observe takes from the builders, in which order,
// under which switch and clock, and what a failing builder leaves.
#include "host/host.hpp"

#include "host_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zarv::host {
namespace {

using Json = nlohmann::ordered_json;

// The fixture registers fake builders. The notices builder logs the project it is made for. Its
// update logs each call's state, time and switch, then throws or returns notices_due. The reviews
// builder's update logs the switch and returns reviews_due.
class NoticeQueuesTest : public testing::HostTest {
protected:
    void SetUp() override {
        testing::HostTest::SetUp();
        detail::register_notice_builders(
            {[this](const std::filesystem::path& root) -> detail::NoticesUpdate {
                 made_for.push_back(root);
                 return [this](const Json& state, double now, bool told) {
                     seen.push_back({state, now, told});
                     // The throw comes after the call is logged, so a failing test still shows
                     // what observe passed in.
                     if (notices_fail) throw db::ZarvDataError("the database is locked");
                     return notices_due;
                 };
             },
             [this](const std::filesystem::path&) -> detail::ReviewsUpdate {
                 return [this](const Json&, bool told) {
                     reviews_told.push_back(told);
                     return reviews_due;
                 };
             }});
    }
    void TearDown() override {
        detail::register_notice_builders({});
        testing::HostTest::TearDown();
    }

    struct Seen {
        Json state;
        double now;
        bool told;
    };
    std::vector<std::filesystem::path> made_for;
    std::vector<Seen> seen;
    std::vector<bool> reviews_told;
    bool notices_fail = false;
    std::vector<std::string> notices_due;
    // Each pair names a queue, zuz or apm, and the items meant for it.
    std::vector<std::pair<std::string, std::vector<std::string>>> reviews_due;
};

TEST_F(NoticeQueuesTest, TaskItemsComeBeforeTheReviewItemAndApmGetsItsOwn) {
    SessionManager manager(repo());
    // observe passes this clock's value to the builder as the time, 42.5 here.
    manager.clock = [] { return 42.5; };
    // An item already queued stays first, because observe appends to the queue.
    manager.zuz_items = {"older"};
    notices_due = {"TASK-001 waits \u2014 approve failed: no", "published TASK-002 (merged into main)"};
    reviews_due = {{"zuz", {"your review finished; read its report (r.md) and triage it"}},
                   {"apm", {"your plan review finished; read its report (p.md) and triage it"}}};
    const Json state = Json{{"tasks", Json::array()}};
    manager.observe(state);
    // The older item comes first, then the notices in the builder's order, then ZUZ's review item.
    // The plan review goes only to the APM queue.
    EXPECT_EQ(manager.zuz_items, (std::vector<std::string>{"older", notices_due[0], notices_due[1],
                                                           reviews_due[0].second[0]}));
    EXPECT_EQ(manager.apm_items, reviews_due[1].second);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].state, state);
    EXPECT_EQ(seen[0].now, 42.5);
    EXPECT_TRUE(seen[0].told);  // no settings file: the switch is on

    // The builders are made once per manager, for its project.
    manager.observe(state);
    EXPECT_EQ(made_for, (std::vector<std::filesystem::path>{repo()}));
}

// Each observe passes notify_zuz() as read at that moment, and both builders get the same value.
// Here that is on, then off, then on again once the setting is broken. A non-boolean `on` and a
// file that is not JSON both read as on.
TEST_F(NoticeQueuesTest, TheSwitchIsReadAfreshForEverySnapshot) {
    SessionManager manager(repo());
    EXPECT_TRUE(manager.notify_zuz());
    manager.observe(Json::object());
    write_settings("{\"notify_zuz\": {\"on\": false}}");
    EXPECT_FALSE(manager.notify_zuz());
    manager.observe(Json::object());
    // A broken part reads as the default, on.
    write_settings("{\"notify_zuz\": {\"on\": \"maybe\"}}");
    EXPECT_TRUE(manager.notify_zuz());
    write_settings("not json");
    EXPECT_TRUE(manager.notify_zuz());
    manager.observe(Json::object());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ((std::vector<bool>{seen[0].told, seen[1].told, seen[2].told}), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(reviews_told, (std::vector<bool>{true, false, true}));
}

// The builder's exception escapes observe and changes neither queue. The reviews update is never
// called, so reviews are only fetched after the notices succeed.
TEST_F(NoticeQueuesTest, AFailingNoticesBuilderLeavesBothQueuesAndSkipsTheReviews) {
    SessionManager manager(repo());
    manager.zuz_items = {"kept"};
    manager.apm_items = {"also kept"};
    notices_fail = true;
    reviews_due = {{"apm", {"never queued"}}};
    EXPECT_THROW(manager.observe(Json::object()), db::ZarvDataError);
    EXPECT_EQ(manager.zuz_items, std::vector<std::string>{"kept"});
    EXPECT_EQ(manager.apm_items, std::vector<std::string>{"also kept"});
    EXPECT_TRUE(reviews_told.empty());
}

TEST_F(NoticeQueuesTest, WithoutTheBuildersNothingIsQueued) {
    // An empty registration means no builders. observe then queues nothing and does not throw.
    detail::register_notice_builders({});
    SessionManager manager(repo());
    manager.observe(Json{{"tasks", Json::array()}});
    EXPECT_TRUE(manager.zuz_items.empty());
    EXPECT_TRUE(manager.apm_items.empty());
}

}  // namespace
}  // namespace zarv::host
