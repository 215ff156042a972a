// The real host core behind the server's view of it.
#include "server/server.hpp"

#include "host/host.hpp"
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

}  // namespace
}  // namespace zarv::server
