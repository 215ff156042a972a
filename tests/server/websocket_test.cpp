// Real WebSocket clients over loopback: terminal output from several reader
// threads reaches every client in order and without gaps under the window;
// a client that stops acknowledging is closed once its queue is full; a
// client that stops reading is closed when a write stalls; a client closed
// during a write gets the whole message, then the close code and reason.
#include "server/server.hpp"

#include "support/testenv.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace zarv::server {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Each byte depends only on its session and offset, so a reader can check any chunk without
// knowing how it was cut: session 1 gives 'b' at offset 0 and 'i' at offset 1 ('a' + (7 + 1) %
// 26).
char pattern(std::int64_t session, std::uint64_t offset) {
    return static_cast<char>('a' + (offset * 7 + static_cast<std::uint64_t>(session)) % 26);
}

// The app's side of a connection, run on a thread of its own.
struct Peer {
    // A receive buffer is set before connecting so it is in force for the whole connection; the
    // handshake's token "t" matches the one the fixture gives the server.
    void connect(int port, std::optional<int> receive_buffer = std::nullopt) {
        auto& socket = ws.next_layer();
        socket.open(tcp::v4());
        if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
        ws.handshake("127.0.0.1", "/?token=t");
    }
    // One message; none once the connection is over.
    std::optional<std::string> read() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);
        // Any error ends the reading, a close frame included; callers then take the code and text
        // from ws.reason().
        if (ec) return std::nullopt;
        return beast::buffers_to_string(buffer.data());
    }
    void ack(std::uint64_t consumed) {
        // Acks go as text frames because the fixture's receive handler parses every message as
        // JSON.
        ws.text(true);
        ws.write(asio::buffer(json_text_ack(consumed)));
    }
    // The callers pass the running total across all sessions, not the size of the last message.
    static std::string json_text_ack(std::uint64_t consumed) {
        return "{\"type\": \"ack\", \"bytes\": " + std::to_string(consumed) + "}";
    }

    // Each Peer has its own context so its blocking calls on its own thread never touch the
    // server's loop.
    asio::io_context context;
    websocket::stream<tcp::socket> ws{context};
};

class WebSocketTest : public zarv::testing::IsolatedTest {
protected:
    // Port 0 lets the system choose a free loopback port, read back into `port`; `send_buffer`,
    // when given, is set on every accepted socket.
    void start(Limits limits, std::optional<int> send_buffer = std::nullopt) {
        server = std::make_unique<Server>(root(), "t", limits);
        server->attach_loop(loop);
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        // The task is kept so TearDown can wait for the accept loop to end.
        accepting = server->spawn(accept_loop(server.get(), &acceptor, send_buffer));
    }
    static asio::awaitable<void> accept_loop(Server* server, tcp::acceptor* acceptor,
                                             std::optional<int> send_buffer) {
        for (;;) {
            // Closing the acceptor in TearDown makes this throw, which is how the endless loop
            // ends.
            tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
            if (send_buffer) socket.set_option(asio::socket_base::send_buffer_size(*send_buffer));
            // A bound far above what a busy machine needs to write a test's messages.
            auto ws = co_await accept_websocket(std::move(socket), MAX_MESSAGE, 30.0);
            // Registering the client is what makes server->clients grow, which the tests wait on.
            auto client = server->add_client(ws);
            // Only messages of type "ack" reach the client; a missing "bytes" is passed as a null
            // Json, and other types are ignored.
            server->spawn(server->receive_loop(client, [](const std::shared_ptr<Client>& c, WsMessage m) {
                Json message = Json::parse(m.data);
                if (message.value("type", "") == "ack") c->ack(message.contains("bytes") ? message["bytes"] : Json());
            }));
        }
    }
    // Runs the loop until `done` holds (at most `seconds`).
    void pump(const std::function<bool()>& done, double seconds = 30.0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // run_for leaves the context stopped once it runs out of work, so it must be
            // restarted; short 2 ms slices let `done` be checked often while peers and readers
            // work on other threads.
            loop->context().restart();
            loop->context().run_for(std::chrono::milliseconds(2));
        }
        // On timeout this fails the test, but only returns from pump; the caller goes on.
        ASSERT_TRUE(done());
    }
    // Order matters: stop accepting, close each client, wait for the accept task, give the close
    // handshakes 50 ms, then drop the server before the base class cleans up.
    void TearDown() override {
        if (server) {
            acceptor.close();
            // The loop walks a copy, so clients leaving the set as they close cannot disturb it.
            for (auto& c : std::vector<std::shared_ptr<Client>>(server->clients.begin(), server->clients.end())) {
                c->close(CLOSE_GOING_AWAY, "");
            }
            pump([&] { return accepting->done(); }, 5.0);
            loop->context().restart();
            loop->context().run_for(std::chrono::milliseconds(50));
            server.reset();
        }
        IsolatedTest::TearDown();
    }

    // The loop is declared before the acceptor because the acceptor is built from its context and
    // members start in declaration order.
    std::shared_ptr<Loop> loop = std::make_shared<Loop>();
    tcp::acceptor acceptor{loop->context()};
    std::unique_ptr<Server> server;
    std::shared_ptr<Task> accepting;
    int port = 0;
};

TEST_F(WebSocketTest, OutputFromReaderThreadsArrivesInOrderWithoutGaps) {
    start(Limits(Limits::HANDOFF, Limits::MIN_OUTBOUND, 65536, 30.0));
    constexpr int SESSIONS = 3;
    constexpr int PEERS = 2;
    // Less than the handoff's cap in all, so nothing can overflow however
    // slowly the loop drains.
    constexpr std::uint64_t PER_SESSION = 300000;

    std::atomic<int> connected{0};
    std::vector<std::string> failures(PEERS);
    std::vector<std::thread> peers;
    for (int p = 0; p < PEERS; ++p) {
        peers.emplace_back([&, p] {
            Peer peer;
            peer.connect(port);
            ++connected;
            // A session not yet seen maps to 0, so its first frame must start at offset 0.
            std::map<std::int64_t, std::uint64_t> next;
            std::uint64_t consumed = 0;
            // Each peer expects all three sessions in full: 3 × 300000 = 900000 bytes.
            while (consumed < PER_SESSION * SESSIONS) {
                auto message = peer.read();
                if (!message) {
                    failures[p] = "connection ended after " + std::to_string(consumed);
                    return;
                }
                // The frame is a kind byte, then the session in bytes 1 to 4 and the offset in
                // bytes 5 to 12, both big-endian, then the payload.
                if (!peer.ws.got_binary() || message->size() < HEADER_SIZE || (*message)[0] != LIVE) {
                    failures[p] = "not a live frame";
                    return;
                }
                std::int64_t session = 0;
                std::uint64_t offset = 0;
                // For example, bytes 00 00 00 02 give session 2.
                for (int i = 1; i < 5; ++i) session = (session << 8) | static_cast<unsigned char>((*message)[i]);
                for (int i = 5; i < 13; ++i) offset = (offset << 8) | static_cast<unsigned char>((*message)[i]);
                // The offset must equal the bytes already received for that session, so a gap or a
                // repeat fails at once.
                if (offset != next[session]) {
                    failures[p] = "session " + std::to_string(session) + ": offset " + std::to_string(offset) +
                                  ", expected " + std::to_string(next[session]);
                    return;
                }
                for (std::size_t i = HEADER_SIZE; i < message->size(); ++i) {
                    if ((*message)[i] != pattern(session, offset + i - HEADER_SIZE)) {
                        failures[p] = "wrong byte";
                        return;
                    }
                }
                std::uint64_t length = message->size() - HEADER_SIZE;
                next[session] += length;
                consumed += length;
                // Acknowledging the running total lets the server send further output to this
                // peer.
                peer.ack(consumed);
            }
            // After the normal close the server drops the client, which the pump at the end waits
            // for.
            peer.ws.close(websocket::close_code::normal);
        });
    }
    // Subscriptions are made only once both peers are registered, so each gets every session from
    // offset 0.
    pump([&] { return server->clients.size() == PEERS; });
    for (const auto& client : server->clients) {
        for (std::int64_t s = 1; s <= SESSIONS; ++s) client->subs[s] = std::make_shared<Subscription>(Subscription{0, {}});
    }
    // The handler is copied into each reader thread and called there, off the loop's thread.
    auto put = server->output_handler();
    std::vector<std::thread> readers;
    for (std::int64_t s = 1; s <= SESSIONS; ++s) {
        readers.emplace_back([put, s] {
            std::uint64_t offset = 0;
            for (int i = 0; offset < PER_SESSION; ++i) {
                // Chunk sizes vary from 1 to 8192 and are cut at the end: i = 0 gives 1, i = 1
                // gives 978, i = 9 gives 8793 % 8192 + 1 = 602.
                std::uint64_t length = std::min<std::uint64_t>(1 + (i * 977) % 8192, PER_SESSION - offset);
                std::string chunk(length, '\0');
                for (std::uint64_t k = 0; k < length; ++k) chunk[k] = pattern(s, offset + k);
                put(s, offset, chunk);
                offset += length;
            }
        });
    }
    // The loop does not run while the readers put output, so everything waits in the handoff until
    // the pump below drains it.
    for (auto& reader : readers) reader.join();
    pump([&] { return server->clients.empty(); });
    for (auto& peer : peers) peer.join();
    for (int p = 0; p < PEERS; ++p) EXPECT_EQ(failures[p], "") << "peer " << p;
}

TEST_F(WebSocketTest, AClientThatStopsAcknowledgingIsClosedWhenItsQueueIsFull) {
    start(Limits(Limits::HANDOFF, Limits::MIN_OUTBOUND, 65536, 30.0));
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> ended{false};
    websocket::close_reason reason;
    std::thread app([&] {
        Peer peer;
        peer.connect(port);
        while (auto message = peer.read()) received += message->size() - HEADER_SIZE;
        // The close code and text are read only after read() has failed, once the close frame is
        // in.
        reason = peer.ws.reason();
        ended = true;
    });
    pump([&] { return server->clients.size() == 1; });
    auto client = *server->clients.begin();
    // This frame fills the 65536-byte window exactly; the peer never acks, so nothing further is
    // sent.
    client->send_frame(1, LIVE, 0, std::string(65536, 'a'));
    pump([&] { return received == 65536; });
    // The window is full: what follows queues, up to the outbound limit.
    std::uint64_t offset = 65536;
    int queued = 0;
    // Every further frame is queued until the queue can take no more and the client closes itself.
    while (!client->closed()) {
        client->send_frame(1, LIVE, offset, std::string(65536, 'b'));
        offset += 65536;
        ++queued;
        ASSERT_LE(client->queued(), client->limits.outbound);
    }
    // Each queued frame costs its payload plus the header, so that many whole frames fit; the one
    // after them closes the client.
    EXPECT_EQ(queued, static_cast<int>(Limits::MIN_OUTBOUND / (65536 + HEADER_SIZE)) + 1);
    pump([&] { return ended.load(); });
    app.join();
    // Only the first frame arrived; nothing that was queued reached the app.
    EXPECT_EQ(received.load(), 65536u);
    EXPECT_EQ(reason.code, CLOSE_SLOW);
    EXPECT_EQ(std::string(reason.reason.data(), reason.reason.size()), "slow consumer: outbound queue full");
}

TEST_F(WebSocketTest, AClientThatStopsReadingIsClosedWhenAWriteStalls) {
    // A 0.3 s stall timeout and 4096-byte buffers on both ends mean a 1 MiB write cannot finish
    // while the app sleeps.
    start(Limits(Limits::HANDOFF, Limits::OUTBOUND, Limits::WINDOW, 0.3), 4096);
    std::atomic<bool> release{false};
    std::thread app([&] {
        Peer peer;
        peer.connect(port, 4096);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (peer.read()) {
        }
    });
    pump([&] { return server->clients.size() == 1; });
    auto client = *server->clients.begin();
    client->send_frame(1, LIVE, 0, std::string(1 << 20, 'x'));
    pump([&] { return client->closed(); }, 10.0);
    EXPECT_EQ(client->close_status(), std::make_pair(CLOSE_SLOW, std::string("slow consumer: socket write stalled")));
    EXPECT_TRUE(server->clients.empty());
    // The app is released only after the close, then the loop runs briefly so the app reads to the
    // end before the join.
    release = true;
    loop->context().restart();
    loop->context().run_for(std::chrono::milliseconds(50));
    app.join();
}

TEST_F(WebSocketTest, AClientClosedDuringAWriteGetsTheMessageThenTheReason) {
    // The 30 s timeout keeps a stall from closing the client first; only the explicit close below
    // does.
    start(Limits(Limits::HANDOFF, Limits::OUTBOUND, Limits::WINDOW, 30.0), 4096);
    std::atomic<bool> release{false};
    std::atomic<bool> ended{false};
    std::vector<std::size_t> sizes;
    websocket::close_reason reason;
    std::thread app([&] {
        Peer peer;
        peer.connect(port, 4096);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (auto message = peer.read()) sizes.push_back(message->size());
        reason = peer.ws.reason();
        ended = true;
    });
    pump([&] { return server->clients.size() == 1; });
    auto client = *server->clients.begin();
    // Too large for the socket's buffers while the app does not read: the
    // write is still in progress when the client is closed.
    client->send_frame(1, LIVE, 0, std::string(1 << 20, 'x'));
    // A count above zero shows the write has begun and is still partial when the close comes.
    pump([&] { return client->sent() > 0; });
    client->close(CLOSE_SLOW, "output overflow; attach again");
    release = true;
    pump([&] { return ended.load(); });
    app.join();
    // Exactly one message, of full length, arrives before the close: the write in progress is not
    // cut short.
    EXPECT_EQ(sizes, std::vector<std::size_t>{HEADER_SIZE + (1u << 20)});
    EXPECT_EQ(reason.code, CLOSE_SLOW);
    EXPECT_EQ(std::string(reason.reason.data(), reason.reason.size()), "output overflow; attach again");
}

}  // namespace
}  // namespace zarv::server
