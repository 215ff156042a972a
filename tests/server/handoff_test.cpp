// The output handoff and the drain, and the server's task bookkeeping.
#include "server/server.hpp"
#include "fake_ws.hpp"

#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zarv::server {

// Gives the tests the server's set of spawned tasks.
struct ServerAccess {
    static std::set<std::shared_ptr<Task>>& tasks(Server& server) { return server.tasks_; }
};

namespace {

using testing::FakeWebSocket;
using testing::settle_loop;

TEST(Handoff, TheCapBoundaryAndOneWakePerBatch) {
    int wakes = 0;
    Handoff handoff(10, [&] { ++wakes; });
    handoff.put(1, 0, "12345");
    // 5 + 5 = 10 bytes equals the cap of 10, so the chunk fits.
    handoff.put(1, 5, "67890");  // exactly the cap: fits
    handoff.put(2, 0, "x");      // one byte more: dropped whole
    EXPECT_EQ(wakes, 1);
    auto taken = handoff.take();
    // Accepted chunks come out in put order, and the overflowed set names session 2.
    EXPECT_EQ(taken.items, (std::vector<Handoff::Chunk>{{1, 0, "12345"}, {1, 5, "67890"}}));
    EXPECT_EQ(taken.overflowed, (std::set<std::int64_t>{2}));
    // The take starts a new batch: the next put wakes again, and the byte
    // count starts from nothing.
    handoff.put(2, 1, "0123456789");
    EXPECT_EQ(wakes, 2);
    handoff.put(2, 11, "a");
    EXPECT_EQ(wakes, 2);
    taken = handoff.take();
    EXPECT_EQ(taken.items.size(), 1u);
    EXPECT_EQ(taken.overflowed, (std::set<std::int64_t>{2}));
}

TEST(Handoff, AChunkOverTheCapIsDroppedEvenWhenNothingWaitsAndStillWakes) {
    int wakes = 0;
    Handoff handoff(10, [&] { ++wakes; });
    // Eleven bytes alone exceed the cap of 10.
    handoff.put(3, 0, "01234567890");
    EXPECT_EQ(wakes, 1);
    auto taken = handoff.take();
    EXPECT_TRUE(taken.items.empty());
    EXPECT_EQ(taken.overflowed, (std::set<std::int64_t>{3}));
}

TEST(Handoff, ManyReaderThreadsOneWakeUntilTheTake) {
    std::atomic<int> wakes{0};
    Handoff handoff(1 << 20, [&] { ++wakes; });
    std::vector<std::thread> readers;
    for (int session = 1; session <= 4; ++session) {
        readers.emplace_back([&, session] {
            // Each session's offsets run 0, 3, 6 and on, so their order can be checked after the
            // take.
            for (int i = 0; i < 500; ++i) handoff.put(session, std::uint64_t(i) * 3, "abc");
        });
    }
    for (auto& reader : readers) reader.join();
    // Four threads and 2000 puts still cause one wake, since nothing took in between.
    EXPECT_EQ(wakes.load(), 1);
    auto taken = handoff.take();
    ASSERT_EQ(taken.items.size(), 2000u);
    // Each session's chunks keep their stream order.
    std::map<std::int64_t, std::uint64_t> next;
    for (const auto& chunk : taken.items) {
        EXPECT_EQ(chunk.offset, next[chunk.session_id]);
        next[chunk.session_id] += 3;
    }
}

class DrainTest : public zarv::testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // The first limit is the handoff cap of 8 bytes, small enough to overflow with a few
        // chunks.
        server = std::make_unique<Server>(root(), "token", Limits(8, Limits::MIN_OUTBOUND, 1 << 20, 30.0));
        server->attach_loop(loop);
    }
    void TearDown() override {
        // A copy of the client set is walked, since closing a client may remove it from
        // server->clients.
        for (auto& client : std::vector<std::shared_ptr<Client>>(server->clients.begin(), server->clients.end())) {
            client->close(CLOSE_GOING_AWAY, "");
        }
        settle_loop(loop->context());
        server.reset();
        IsolatedTest::TearDown();
    }
    std::pair<std::shared_ptr<Client>, std::shared_ptr<FakeWebSocket>> connect(
        std::vector<std::pair<std::int64_t, std::optional<std::uint64_t>>> sessions) {
        auto ws = std::make_shared<FakeWebSocket>(loop->context());
        auto client = server->add_client(ws);
        // A start of nullopt means the history is still pending; a number is the offset where live
        // output begins.
        for (auto& [id, start] : sessions) client->subs[id] = std::make_shared<Subscription>(Subscription{start, {}});
        return {client, ws};
    }
    static std::vector<std::string> frames(const FakeWebSocket& ws) {
        std::vector<std::string> out;
        for (const auto& m : ws.written) {
            std::uint32_t id = 0;
            std::uint64_t offset = 0;
            // Bytes 1 to 4 hold the session id and bytes 5 to 12 the offset, both big-endian; the
            // payload follows HEADER_SIZE.
            for (int i = 1; i < 5; ++i) id = (id << 8) | static_cast<unsigned char>(m.data[i]);
            for (int i = 5; i < 13; ++i) offset = (offset << 8) | static_cast<unsigned char>(m.data[i]);
            out.push_back(std::to_string(id) + "@" + std::to_string(offset) + ":" + m.data.substr(HEADER_SIZE));
        }
        return out;
    }

    std::shared_ptr<Loop> loop = std::make_shared<Loop>();
    std::unique_ptr<Server> server;
};

TEST_F(DrainTest, AnOverflowClosesAttachedClientsBeforeAnyDelivery) {
    auto [only1, ws1] = connect({{1, 0}});
    auto [only2, ws2] = connect({{2, 0}});
    auto [both, ws3] = connect({{1, 0}, {2, 0}});
    auto put = server->output_handler();
    put(1, 0, "abcd");
    put(2, 0, "wxyz");
    // 4 + 4 = 8 fills the cap. Four more would make 12, so the chunk is dropped and session 1 is
    // marked overflowed.
    put(1, 4, "efgh");  // over the cap of 8: dropped, session 1 overflowed
    ::testing::internal::CaptureStderr();
    settle_loop(loop->context());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zarv serve: output handoff overflowed for session 1\n");
    EXPECT_EQ(only1->close_status(), std::make_pair(CLOSE_SLOW, std::string("output overflow; attach again")));
    EXPECT_EQ(both->close_status(), std::make_pair(CLOSE_SLOW, std::string("output overflow; attach again")));
    // The whole batch for session 1 is withheld, not just what came after the gap.
    EXPECT_TRUE(ws1->written.empty()) << "the chunk before the gap is not delivered either";
    EXPECT_TRUE(ws3->written.empty());
    EXPECT_FALSE(only2->closed());
    EXPECT_EQ(frames(*ws2), (std::vector<std::string>{"2@0:wxyz"}));
    // Closed clients leave the server, so only only2 stays.
    EXPECT_EQ(server->clients.size(), 1u);
    // The client on the other session keeps receiving.
    put(2, 4, "more");
    settle_loop(loop->context());
    EXPECT_EQ(frames(*ws2), (std::vector<std::string>{"2@0:wxyz", "2@4:more"}));
}

TEST_F(DrainTest, AnOverflowWithNoAttachedClientIsOnlyLogged) {
    auto [other, ws] = connect({{5, 0}});
    auto put = server->output_handler();
    // Nine bytes against a cap of 8 are dropped, but no client is on session 9.
    put(9, 0, "123456789");
    ::testing::internal::CaptureStderr();
    settle_loop(loop->context());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zarv serve: output handoff overflowed for session 9\n");
    EXPECT_FALSE(other->closed());
}

TEST_F(DrainTest, PendingHistoryHoldsAndTheStartCutsChunks) {
    auto [pending, ws1] = connect({{1, std::nullopt}});
    auto [started, ws2] = connect({{1, 10}});
    auto put = server->output_handler();
    // The chunk spans 5 to 10 and so ends exactly at the start.
    put(1, 5, "abcde");  // ends exactly at the start: nothing for `started`
    settle_loop(loop->context());
    // The chunk spans 8 to 12 and straddles 10, so its first two bytes are cut and "zw" goes at
    // offset 10.
    put(1, 8, "xyzw");  // straddles the start: only "zw", at 10
    settle_loop(loop->context());
    EXPECT_EQ(frames(*ws2), (std::vector<std::string>{"1@10:zw"}));
    EXPECT_TRUE(ws1->written.empty());
    auto& held = pending->subs.at(1)->held;
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0], std::make_pair(std::uint64_t(5), std::string("abcde")));
    EXPECT_EQ(held[1], std::make_pair(std::uint64_t(8), std::string("xyzw")));
    // Held bytes count toward the queue: 5 + 4 = 9.
    EXPECT_EQ(pending->queued(), 9);
}

TEST_F(DrainTest, OutputAfterTheLoopClosedIsDropped) {
    auto [client, ws] = connect({{1, 0}});
    auto put = server->output_handler();
    loop->close();
    // Once the loop is closed, put neither throws nor delivers anything, even past the cap.
    EXPECT_NO_THROW(put(1, 0, "abc"));
    EXPECT_NO_THROW(put(1, 3, "defghijk"));  // fills past the cap; still quiet
    settle_loop(loop->context());
    EXPECT_TRUE(ws->written.empty());
}

TEST_F(DrainTest, SpawnedTasksLeaveTheSetHoweverTheyEnd) {
    auto& tasks = ServerAccess::tasks(*server);
    Event go(loop->context());
    // Both tasks wait on one event, so they stay in the set until the event is set.
    auto returns = server->spawn([](Event& go) -> asio::awaitable<void> { co_await go.wait(); }(go));
    auto fails = server->spawn([](Event& go) -> asio::awaitable<void> {
        co_await go.wait();
        throw std::runtime_error("failed");
    }(go));
    EXPECT_EQ(tasks.size(), 2u);
    settle_loop(loop->context());
    // Running the loop alone does not end them, because the event is not yet set.
    EXPECT_EQ(tasks.size(), 2u);
    go.set();
    settle_loop(loop->context());
    // The task that threw left the set, as did the one that returned.
    EXPECT_TRUE(tasks.empty());
    EXPECT_TRUE(returns->done());
    EXPECT_FALSE(returns->error());
    ASSERT_TRUE(fails->done());
    EXPECT_TRUE(fails->error());
}

TEST(Server, TheConstructorTouchesNothing) {
    zarv::testing::TempDir dir;
    ::testing::internal::CaptureStdout();
    {
        Server server(dir.path() / "project", "token");
        EXPECT_EQ(server.root, dir.path() / "project");
        EXPECT_EQ(server.limits.outbound, Limits::OUTBOUND);
        EXPECT_FALSE(server.closing);
        EXPECT_TRUE(server.clients.empty());
        EXPECT_FALSE(server.loop);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Constructing and destroying a server prints nothing and creates no project directory.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "project"));
}

TEST(Server, ThePortLine) {
    ::testing::internal::CaptureStdout();
    // The port goes to stdout as a one-line JSON object.
    port_line(43125);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"port\": 43125}\n");
}

}  // namespace
}  // namespace zarv::server
