// The client connection: outbound counting, state coalescing, the window,
// acknowledgements, the stall clock, detaching, the sender and closing.
#include "server/server.hpp"
#include "fake_ws.hpp"

#include <gtest/gtest.h>

namespace zarv::server {
namespace {

using testing::FakeWebSocket;
using testing::settle_loop;

// The tests size their messages against this outbound limit, so one byte more than a computed
// total must close the client.
constexpr std::int64_t OUT = Limits::MIN_OUTBOUND;

// Each test builds one Client over a FakeWebSocket, collects the clients it hands to the forget
// callback, and controls its clock through `now`.
class ClientTest : public ::testing::Test {
protected:
    // With these defaults the tests rely on an outbound limit of OUT, a window of 100 payload
    // bytes and a 30 s stall time; coroutines are spawned detached on `context`, so nothing is
    // written until the loop runs, and auto_complete false leaves each write pending until
    // ws->complete() is called.
    std::shared_ptr<Client> make(Limits limits = Limits(1048576, OUT, 100, 30.0), bool auto_complete = true) {
        ws = std::make_shared<FakeWebSocket>(context, auto_complete);
        return Client::create(
            context, ws, limits,
            [this](asio::awaitable<void> coro) { asio::co_spawn(context, std::move(coro), asio::detached); },
            [this](const std::shared_ptr<Client>& gone) { forgotten.push_back(gone); }, [this] { return now; });
    }
    // What was written, as texts (frames shown as "F<kind>:<offset>:<payload>").
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        for (const auto& m : ws->written) {
            if (!m.binary) {
                out.push_back(m.data);
                continue;
            }
            std::uint64_t offset = 0;
            // Bytes 5 to 12 of a frame hold the offset big-endian, so the bytes 05 06 07 08 09 0A
            // 0B 0C decode to 0x05060708090A0B0C.
            for (int i = 5; i < 13; ++i) offset = (offset << 8) | static_cast<unsigned char>(m.data[i]);
            // Byte 0 is the frame kind, so a LIVE frame shows as "F0" and a HISTORY frame as "F1".
            out.push_back("F" + std::to_string(int(m.data[0])) + ":" + std::to_string(offset) + ":" +
                          m.data.substr(HEADER_SIZE));
        }
        return out;
    }
    // Checks the client's own state first, then that exactly one close with the same code and
    // reason reached the socket.
    void expect_closed(const Client& client, int code, const std::string& reason) {
        ASSERT_TRUE(client.closed());
        EXPECT_EQ(client.close_status(), std::make_pair(code, reason));
        EXPECT_EQ(client.queued(), 0);
        // The close reaches the fake socket only once the loop has run.
        settle_loop(context);
        ASSERT_EQ(ws->closes.size(), 1u);
        EXPECT_EQ(ws->closes[0], std::make_pair(code, reason));
    }

    asio::io_context context;
    double now = 100.0;
    std::shared_ptr<FakeWebSocket> ws;
    std::vector<std::shared_ptr<Client>> forgotten;
};

TEST_F(ClientTest, OutboundLimitAllowsExactlyTheLimit) {
    auto client = make();
    // The text counts its length and the frame counts the 13-byte header plus 7 payload bytes, so
    // together they fill exactly OUT.
    client->send_text(std::string(OUT - 13 - 7, 'a'));
    client->send_frame(1, LIVE, 0, "1234567");
    EXPECT_EQ(client->queued(), OUT);
    EXPECT_FALSE(client->closed());

    // One byte past the limit closes the client at once, and the forget callback receives it.
    client->send_text("x");
    expect_closed(*client, CLOSE_SLOW, "slow consumer: outbound queue full");
    ASSERT_EQ(forgotten.size(), 1u);
    EXPECT_EQ(forgotten[0], client);
    // Nothing queued before the close was written, the rejected text neither.
    EXPECT_TRUE(ws->written.empty());
}

TEST_F(ClientTest, OneMessageOverTheLimitClosesAFreshClient) {
    auto client = make();
    // A single message larger than OUT closes even a client whose queue is empty.
    client->send_terminal_json(3, Json{{"t", std::string(OUT, 'b')}});
    expect_closed(*client, CLOSE_SLOW, "slow consumer: outbound queue full");
}

TEST_F(ClientTest, HeldChunksCountAndReleaseFreesThem) {
    auto client = make();
    auto sub = std::make_shared<Subscription>();
    client->subs[4] = sub;
    client->hold(*sub, 10, "abc");
    client->hold(*sub, 13, "de");
    // Held chunks count only their payload, 3 + 2 = 5, with no frame header.
    EXPECT_EQ(client->queued(), 5);
    auto taken = client->release(*sub);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], std::make_pair(std::uint64_t(10), std::string("abc")));
    EXPECT_EQ(taken[1], std::make_pair(std::uint64_t(13), std::string("de")));
    EXPECT_EQ(client->queued(), 0);
    EXPECT_TRUE(sub->held.empty());
    // Holding past the limit closes the client the same way as sending does.
    client->hold(*sub, 15, std::string(OUT + 1, 'z'));
    expect_closed(*client, CLOSE_SLOW, "slow consumer: outbound queue full");
}

TEST_F(ClientTest, ANewStateReplacesTheUnsentOneAndGoesToTheBack) {
    auto client = make();
    // The second argument marks a state text; a later state replaces an unsent one and takes its
    // place at the back of the queue.
    client->send_text("S1", true);
    client->send_json(Json{{"type", "reply"}, {"id", 1}});
    client->send_text("N", false);
    client->send_text("S2", true);
    // S1 is dropped, leaving the 26-byte reply, "N" and "S2": 26 + 1 + 2 = 29.
    EXPECT_EQ(client->queued(), std::string("{\"type\": \"reply\", \"id\": 1}").size() + 1 + 2);
    settle_loop(context);
    EXPECT_EQ(written(), (std::vector<std::string>{"{\"type\": \"reply\", \"id\": 1}", "N", "S2"}));

    // A state text with only replies waiting leaves them as they are.
    client->send_json(Json{{"id", 2}});
    client->send_json(Json{{"id", 3}});
    client->send_text("S3", true);
    settle_loop(context);
    // S3 simply goes after the replies, because no earlier state was still waiting.
    EXPECT_EQ(written(), (std::vector<std::string>{"{\"type\": \"reply\", \"id\": 1}", "N", "S2", "{\"id\": 2}",
                                                   "{\"id\": 3}", "S3"}));
}

TEST_F(ClientTest, TheOldStateIsFreedBeforeTheNewOneIsCounted) {
    auto client = make();
    // If both states were counted, OUT - 10 + OUT - 5 would exceed OUT; freeing the first leaves
    // just OUT - 5.
    client->send_text(std::string(OUT - 10, 's'), true);
    client->send_text(std::string(OUT - 5, 't'), true);
    EXPECT_FALSE(client->closed());
    EXPECT_EQ(client->queued(), OUT - 5);
}

TEST_F(ClientTest, TheWindowBoundary) {
    auto client = make();  // window 100
    // Outstanding counts payload only, so sent() reaches exactly 100 and the window limit is
    // inclusive.
    client->send_frame(1, LIVE, 0, std::string(60, 'a'));
    client->send_frame(1, LIVE, 60, std::string(40, 'b'));  // 60 + 40 == window: goes
    client->send_frame(1, LIVE, 100, "c");                   // one more: waits
    settle_loop(context);
    EXPECT_EQ(ws->written.size(), 2u);
    EXPECT_EQ(client->sent(), 100);
    // Acknowledging 1 leaves 99 outstanding, and 99 + 1 = 100 still fits.
    client->ack(Json(1));
    settle_loop(context);
    ASSERT_EQ(ws->written.size(), 3u);
    EXPECT_EQ(written()[2], "F0:100:c");
    EXPECT_EQ(client->sent(), 101);
}

TEST_F(ClientTest, AFrameLargerThanTheWindowGoesWhenNothingIsOutstanding) {
    auto client = make();
    // With nothing outstanding a 150-byte frame goes alone; "x" waits because 150 + 1 exceeds the
    // window.
    client->send_frame(1, HISTORY, 7, std::string(150, 'h'));
    client->send_frame(1, LIVE, 157, "x");
    settle_loop(context);
    ASSERT_EQ(ws->written.size(), 1u);
    EXPECT_EQ(client->sent(), 150);
    // Acknowledging 149 leaves 1 outstanding, and 1 + 1 fits in the window.
    client->ack(Json(149));
    settle_loop(context);
    EXPECT_EQ(ws->written.size(), 2u);
}

TEST_F(ClientTest, TextsAndControlAroundAWaitingFrame) {
    auto client = make();
    client->send_frame(1, LIVE, 0, std::string(100, 'a'));
    settle_loop(context);
    ASSERT_EQ(ws->written.size(), 1u);
    // The window is full: a terminal text at the front still goes.
    client->send_terminal_json(1, Json{{"type", "history"}});
    settle_loop(context);
    ASSERT_EQ(ws->written.size(), 2u);
    // Behind a waiting frame a text waits too; a reply queued later overtakes both.
    client->send_frame(2, LIVE, 0, "b");
    client->send_terminal_json(2, Json{{"type", "history"}, {"session", 2}});
    client->send_json(Json{{"type", "reply"}});
    settle_loop(context);
    // Only the reply is written third; frame "b" and the session 2 text stay queued in their
    // order.
    ASSERT_EQ(ws->written.size(), 3u);
    EXPECT_EQ(ws->written[2].data, "{\"type\": \"reply\"}");
    // Acknowledging all 100 bytes frees the window, so the frame goes and then the text queued
    // behind it.
    client->ack(Json(100));
    settle_loop(context);
    ASSERT_EQ(ws->written.size(), 5u);
    EXPECT_EQ(written()[3], "F0:0:b");
    EXPECT_EQ(written()[4], "{\"type\": \"history\", \"session\": 2}");
}

TEST_F(ClientTest, InvalidUtf8IsReplacedNotThrown) {
    auto client = make();
    EXPECT_NO_THROW(client->send_json(Json{{"text", std::string("a\xff\xfe b \xc3\xa9")}}));
    EXPECT_NO_THROW(client->send_terminal_json(1, Json{{"path", std::string("\x80")}}));
    settle_loop(context);
    EXPECT_EQ(written(), (std::vector<std::string>{"{\"text\": \"a\\ufffd\\ufffd b \\u00e9\"}",
                                                   "{\"path\": \"\\ufffd\"}"}));
}

TEST_F(ClientTest, FrameHeaderLayout) {
    // The 13 bytes are the kind byte, the 32-bit second argument big-endian, and the 64-bit offset
    // big-endian.
    EXPECT_EQ(frame_header(HISTORY, 0x01020304, 0x05060708090A0B0CULL),
              std::string("\x01\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C", 13));
    // A second argument that does not fit in 32 bits throws out_of_range.
    EXPECT_THROW(frame_header(LIVE, 0x100000000LL, 0), std::out_of_range);
}

// Acknowledgements with sent 20 and acked 10.
TEST_F(ClientTest, AcknowledgementValidation) {
    // Each case pairs an acknowledgement value with whether it closes the client and with acked()
    // afterwards.
    struct Case {
        const char* name;
        Json value;
        bool closes;
        std::int64_t acked_after;
    };
    // Only JSON integers from acked to sent inclusive are accepted; an integral float, an
    // exponent, a string, a bool, null or an out-of-range number closes the client and leaves
    // acked at 10.
    const std::vector<Case> cases = {
        {"equal to acked", Json(10), false, 10},
        {"up to sent", Json(20), false, 20},
        {"in between", Json(15), false, 15},
        {"true", Json(true), true, 10},
        {"10.0", Json::parse("10.0"), true, 10},
        {"1e1", Json::parse("1e1"), true, 10},
        {"\"10\"", Json("10"), true, 10},
        {"null", Json(), true, 10},
        {"below acked", Json(9), true, 10},
        {"negative", Json(-1), true, 10},
        {"above sent", Json(21), true, 10},
        {"huge", Json::parse("18446744073709551615"), true, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fake socket, so expect_closed counts only this client's close.
        ws.reset();
        forgotten.clear();
        auto client = make();
        client->send_frame(1, LIVE, 0, std::string(20, 'a'));
        settle_loop(context);
        ASSERT_EQ(client->sent(), 20);
        client->ack(Json(10));
        ASSERT_FALSE(client->closed());
        client->ack(c.value);
        EXPECT_EQ(client->closed(), c.closes);
        EXPECT_EQ(client->acked(), c.acked_after);
        if (c.closes) expect_closed(*client, CLOSE_PROTOCOL, "bad acknowledgement");
        // Closes every client to end the case; this close does nothing on a client that is already
        // closed.
        client->close(CLOSE_GOING_AWAY, "");
        settle_loop(context);
    }
}

TEST_F(ClientTest, TheStallClock) {
    auto client = make();
    now = 1000.0;
    EXPECT_FALSE(client->stalled(5000.0)) << "nothing outstanding never stalls";
    client->send_frame(1, LIVE, 0, "abc");
    settle_loop(context);  // taken with nothing outstanding: progress = 1000
    // The client stalls only when more than 30 s have passed since progress: 1030.0 - 1000 = 30 is
    // not stalled, 1030.5 is.
    EXPECT_FALSE(client->stalled(1030.0));
    EXPECT_TRUE(client->stalled(1030.5));
    now = 1020.0;
    client->send_frame(1, LIVE, 3, "d");  // taken while outstanding: no progress
    settle_loop(context);
    EXPECT_TRUE(client->stalled(1030.5));
    now = 1025.0;
    client->ack(Json(2));  // raises acked: progress = 1025
    // Progress is now 1025, so the 30 s bound moves to 1055.
    EXPECT_FALSE(client->stalled(1055.0));
    EXPECT_TRUE(client->stalled(1055.5));
    now = 1040.0;
    client->ack(Json(2));  // equal: nothing moves
    EXPECT_TRUE(client->stalled(1055.5));
    // Acknowledging 4 equals sent, so nothing is outstanding and no time counts as a stall.
    client->ack(Json(4));
    EXPECT_FALSE(client->stalled(1e9)) << "all acknowledged";
}

TEST_F(ClientTest, AWriteCompletingDoesNotMoveTheStallClock) {
    auto client = make(Limits(1048576, OUT, 100, 30.0), false);
    now = 1000.0;
    client->send_frame(1, LIVE, 0, "abc");
    settle_loop(context);
    ASSERT_TRUE(ws->pending);
    now = 1029.0;
    ws->complete();
    settle_loop(context);
    // The write completed at 1029, yet progress stays at 1000, so 1030.5 is still a stall.
    EXPECT_TRUE(client->stalled(1030.5));
}

TEST_F(ClientTest, UnsubscribeDropsOnlyThatSession) {
    auto client = make();
    client->send_frame(1, LIVE, 0, std::string(100, 'a'));
    settle_loop(context);  // the window is now full: later frames wait
    auto pending = std::make_shared<Subscription>();
    client->subs[7] = pending;
    client->subs[8] = std::make_shared<Subscription>();
    // The held chunk belongs to session 7 and is counted as 4 bytes.
    client->hold(*pending, 0, "held");
    client->send_terminal_json(7, Json{{"s", 7}});
    client->send_frame(8, LIVE, 0, "x8");
    client->send_frame(7, HISTORY, 0, "h7");
    client->send_frame(8, LIVE, 2, "y8");
    std::int64_t before = client->queued();
    client->unsubscribe(7);
    // Unsubscribing frees 4 held bytes, 8 for the text {"s": 7} and 15 for the "h7" frame (13 +
    // 2).
    EXPECT_EQ(client->queued(), before - 4 - 8 - 15);
    EXPECT_EQ(client->subs.count(7), 0u);
    EXPECT_TRUE(pending->held.empty());
    // Once the window frees, only session 8's frames follow, still in their order.
    client->ack(Json(100));
    settle_loop(context);
    auto out = written();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], "F0:0:x8");
    EXPECT_EQ(out[2], "F0:2:y8");
}

TEST_F(ClientTest, CloseIsOnceAndLaterCallsDoNothing) {
    auto client = make();
    auto sub = std::make_shared<Subscription>();
    client->subs[1] = sub;
    client->hold(*sub, 0, "abc");
    client->send_json(Json{{"a", 1}});
    client->close(CLOSE_PROTOCOL, "first");
    // A second close is ignored; the first code and reason stay.
    client->close(CLOSE_SLOW, "second");
    expect_closed(*client, CLOSE_PROTOCOL, "first");
    EXPECT_TRUE(client->subs.empty());
    EXPECT_TRUE(sub->held.empty());
    EXPECT_EQ(forgotten.size(), 1u);

    // After closing, sends, holds and even a bad acknowledgement do nothing, so no second close or
    // forget happens.
    client->send_json(Json{{"b", 2}});
    client->send_text("S", true);
    client->send_terminal_json(1, Json{{"c", 3}});
    client->send_frame(1, LIVE, 0, "x");
    client->hold(*sub, 3, "d");
    client->ack(Json("junk"));
    EXPECT_TRUE(sub->held.empty());
    EXPECT_EQ(client->queued(), 0);
    settle_loop(context);
    EXPECT_TRUE(ws->written.empty());
    EXPECT_EQ(ws->closes.size(), 1u);
    EXPECT_EQ(forgotten.size(), 1u);
}

TEST_F(ClientTest, AStalledWriteClosesFromTheSender) {
    // A 0.05 s stall time, with a write that never completes on its own.
    auto client = make(Limits(1048576, OUT, 100, 0.05), false);
    client->send_json(Json{{"type", "hello"}});
    settle_loop(context);
    ASSERT_TRUE(ws->pending);
    // The loop runs until the stall timer has fired (a bounded time).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs the loop in 10 ms slices until the fake socket reports an abort, with a 60 s cap so a
    // failing test still ends.
    while (!ws->aborted && std::chrono::steady_clock::now() < deadline) {
        context.restart();
        context.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ws->aborted);
    expect_closed(*client, CLOSE_SLOW, "slow consumer: socket write stalled");
    // The stall closes the client while the first write is still pending, so no second write
    // starts.
    EXPECT_EQ(ws->writes_started, 1);
}

TEST_F(ClientTest, AConnectionLostDuringAWriteClosesWithGoingAway) {
    auto client = make(Limits(), false);
    client->send_json(Json{{"type", "hello"}});
    client->send_json(Json{{"type", "state"}});
    settle_loop(context);
    // Completing the pending write with an error stands for a lost connection.
    ws->complete(std::make_error_code(std::errc::connection_reset));
    settle_loop(context);
    expect_closed(*client, CLOSE_GOING_AWAY, "");
    // The queued "state" message is never started after the failure.
    EXPECT_EQ(ws->writes_started, 1);
}

// The sender stops, but the message in progress is left to the socket: cut
// off, it would leave nothing a close frame could follow, and the client
// would see a lost connection instead of the reason.
TEST_F(ClientTest, CloseDuringAWriteStopsTheSenderButLeavesTheWriteToTheSocket) {
    auto client = make(Limits(), false);
    client->send_json(Json{{"type", "hello"}});
    client->send_json(Json{{"type", "state"}});
    settle_loop(context);
    ASSERT_TRUE(ws->pending);
    // Closing while a write is pending does not abort the socket.
    client->close(CLOSE_GOING_AWAY, "host shutting down");
    settle_loop(context);
    EXPECT_FALSE(ws->aborted);
    expect_closed(*client, CLOSE_GOING_AWAY, "host shutting down");
    ws->complete();
    settle_loop(context);
    EXPECT_EQ(ws->writes_started, 1);
    // Completing the pending write afterwards does not restart the sender, so "state" is never
    // written.
    EXPECT_EQ(ws->written.size(), 1u);
}

}  // namespace
}  // namespace zarv::server
