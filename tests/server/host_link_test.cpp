// The real host core behind the server's view of it.
#include "server/server.hpp"

#include "host/host.hpp"
#include "host/state.hpp"
#include "json_text.hpp"
#include "support/db_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

namespace zarv::server {
namespace {

class HostLinkTest : public zarv::testing::IsolatedTest {};

TEST_F(HostLinkTest, AFreshManagerAnswersThroughTheServersView) {
    auto manager = std::make_shared<host::SessionManager>(root());
    std::shared_ptr<Host> host = host_of(manager);
    EXPECT_EQ(host->history(1), std::nullopt);
    EXPECT_EQ(host->settings_error(), std::nullopt);
    // Input and sizes for a session that is not live are ignored.
    EXPECT_NO_THROW(host->write(1, "x"));
    EXPECT_NO_THROW(host->resize(1, 24, 80));
    EXPECT_NO_THROW(host->quit());
}

class HostLinkStateTest : public zarv::testing::dbfix::ProjectDbTest {
protected:
    void SetUp() override {
        ProjectDbTest::SetUp();
        host::detail::register_notice_builders(
            {[this](const std::filesystem::path&) -> host::detail::NoticesUpdate {
                 return [this](const Json& state, double, bool) {
                     seen.push_back(state);
                     return std::vector<std::string>{};
                 };
             },
             [](const std::filesystem::path&) -> host::detail::ReviewsUpdate {
                 return [](const Json&, bool) {
                     return std::vector<std::pair<std::string, std::vector<std::string>>>{};
                 };
             }});
    }
    void TearDown() override {
        host::detail::register_notice_builders({});
        ProjectDbTest::TearDown();
    }
    std::vector<Json> seen;
};

// The state message of the real host is the snapshot's tree as json_text
// writes it inside {"type": "state", "state": ...}, and the notices are
// handed the members they read of that same snapshot.
TEST_F(HostLinkStateTest, TheStateMessageIsTheSnapshotWrittenAndTheNoticesSeeItsTasks) {
    db::insert_task(proj_, "One", "worker", "b", std::string("low"));
    const std::int64_t two = db::insert_task(proj_, "Two \u00e9", "worker", "b");
    db::force_task_status(proj_, two, db::TaskStatus::REJECTED);
    raw("UPDATE tasks SET auto_approve_error = 'no place' WHERE id = " + std::to_string(two));
    auto manager = std::make_shared<host::SessionManager>(proj_);
    std::shared_ptr<Host> host = host_of(manager);

    const std::string text = Server::snapshot_text(*host);
    Json message = Json::object();
    message["type"] = "state";
    message["state"] = state::snapshot(*manager);
    EXPECT_EQ(text, json_text::dump(message));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json_text::dump(seen[0]["tasks"]),
              R"([{"id": 1, "task_id": "TASK-001", "live_session": null, "wait_reason": null, )"
              R"("qa": {"live_session": null}}, {"id": 2, "task_id": "TASK-002", "live_session": null, )"
              R"("wait_reason": {"kind": "send_back_failed", "reason": "no place"}, "qa": {"live_session": null}}])");
    EXPECT_EQ(seen[0]["flow"], message["state"]["flow"]);
}

}  // namespace
}  // namespace zarv::server
