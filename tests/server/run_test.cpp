// A whole server run in this process with a stand-in host and small limits,
// reached through its real WebSocket by the independent client: the window
// and the stall close of a client that withholds acknowledgements, the close
// on an output overflow, and the start-up's refusal and log lines.
#include "server/protocol.hpp"

#include "fake_host.hpp"
#include "serve_support.hpp"
#include "support/wait.hpp"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <future>

namespace zarv::server {
namespace {

using testing::FakeHost;

class RunTest : public zarv::testing::IsolatedTest {
protected:
    void TearDown() override {
        if (thread.joinable()) {
            detail::call_soon(loop, [this] { server->shutdown(); });
            thread.join();
        }
        server.reset();
        IsolatedTest::TearDown();
    }

    // Starts the run on its own thread; the port once it listens.
    std::optional<int> start(const Limits& limits) {
        ServerOptions options;
        options.watch_stdin = false;
        options.handle_signals = false;
        options.ready = [this](int port) { port_.set_value(port); };
        options.make_host = [h = host](FakeHost::Output handler) {
            h->output = std::move(handler);
            return h;
        };
        server = std::make_unique<Server>(root(), "tok", limits, options);
        server->attach_loop(loop);
        thread = std::thread([this] {
            asio::co_spawn(loop->context(), server->run(), [this](std::exception_ptr, int code) {
                result = code;
                loop->context().stop();
            });
            loop->context().run();
        });
        auto ready = port_.get_future();
        if (ready.wait_for(std::chrono::duration<double>(zarv::testing::WAIT_SECONDS)) != std::future_status::ready)
            return std::nullopt;
        return ready.get();
    }

    // Feeds `total` bytes of session 3's output in chunks once a client's
    // attach has sent its history.
    std::thread feed(std::size_t chunk, std::size_t total) {
        return std::thread([this, chunk, total] {
            if (!zarv::testing::wait_for("the attach of session 3", [this] { return history_sent(3); })) return;
            for (std::size_t at = 0; at < total; at += chunk) host->output(3, at, std::string(chunk, 'x'));
        });
    }

    // Whether a client's attach of the session has sent its history: asked
    // on the loop's own thread, which alone touches the clients.
    bool history_sent(std::int64_t session_id) {
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> sent = answer->get_future();
        detail::call_soon(loop, [this, session_id, answer] {
            bool yes = false;
            for (const auto& client : server->clients) {
                auto it = client->subs.find(session_id);
                yes = yes || (it != client->subs.end() && it->second->start.has_value());
            }
            answer->set_value(yes);
        });
        if (sent.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
        try {
            return sent.get();
        } catch (const std::future_error&) {
            return false;  // the loop had closed and dropped the question
        }
    }

    std::shared_ptr<Loop> loop = std::make_shared<Loop>();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::unique_ptr<Server> server;
    std::thread thread;
    std::promise<int> port_;
    int result = -1;
};

TEST_F(RunTest, WithheldAcknowledgementsFillTheWindowThenTheStallCloses) {
    host->live_ids = {3};
    host->histories[3] = output_buffer::History{};
    std::optional<int> port = start(Limits(Limits::HANDOFF, Limits::MIN_OUTBOUND, 65536, 1.0));
    ASSERT_TRUE(port);
    std::thread feeder = feed(16384, 16 * 16384);
    auto report = zarv::testing::ws_client({"withhold", std::to_string(*port), "tok", "3"});
    feeder.join();
    EXPECT_EQ(report["reply"]["ok"], true) << report.dump();
    // Exactly the window, in whole frames: the empty history, then four
    // live frames of 16 KiB.
    EXPECT_EQ(report["payload"], 65536);
    EXPECT_EQ(report["frames"], 5);
    EXPECT_EQ(report["close"], zarv::testing::ClientJson::array({1013, "slow consumer: no consumption progress"}));
}

TEST_F(RunTest, AnOverflowingHandoffClosesTheAttachedClient) {
    host->live_ids = {3};
    host->histories[3] = output_buffer::History{};
    ::testing::internal::CaptureStderr();
    std::optional<int> port = start(Limits(4096));
    ASSERT_TRUE(port);
    std::thread feeder = feed(8192, 8192);
    auto report = zarv::testing::ws_client({"withhold", std::to_string(*port), "tok", "3"});
    feeder.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report["payload"], 0);
    EXPECT_EQ(report["close"], zarv::testing::ClientJson::array({1013, "output overflow; attach again"}));
    EXPECT_NE(err.find("zarv serve: output handoff overflowed for session 3\n"), std::string::npos) << err;
}

TEST_F(RunTest, TheStartsLinesAreLoggedAndARefusedStartEndsWithOne) {
    host->start_lines = {"TASK-001: suspended"};
    host->settings_error_line = "agents.json: not JSON";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start(Limits()));
    detail::call_soon(loop, [this] { server->shutdown(); });
    thread.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "zarv serve: recovered: TASK-001: suspended\nzarv serve: agent settings: agents.json: not JSON\n");
    // The final quit ran on the lifecycle thread; the clean-up's returns at
    // once on the real host.
    EXPECT_EQ(host->quits, 2);

    // A host that refuses to start: one line, no port, exit code 1.
    auto refused = std::make_shared<FakeHost>();
    refused->refuse_start = "A zarv host is already running for this project.";
    ServerOptions options;
    options.watch_stdin = false;
    options.handle_signals = false;
    bool ready = false;
    options.ready = [&](int) { ready = true; };
    options.make_host = [refused](FakeHost::Output) { return refused; };
    auto other_loop = std::make_shared<Loop>();
    Server other(root(), "tok", std::nullopt, options);
    other.attach_loop(other_loop);
    int code = -1;
    ::testing::internal::CaptureStderr();
    asio::co_spawn(other_loop->context(), other.run(), [&](std::exception_ptr, int c) { code = c; });
    other_loop->context().run();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(ready);
    EXPECT_EQ(err, "zarv: A zarv host is already running for this project.\n");
    EXPECT_EQ(refused->seen(), (std::vector<std::string>{"start", "quit"}));
}

}  // namespace
}  // namespace zarv::server
