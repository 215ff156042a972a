// The protocol in one process, with stand-in connections and host: the
// envelope's closes, lifecycle replies after their state, attach splicing
// history and live output, input on the session's own thread, refusals
// during shut-down and the task detail from a real database.
#include "server/protocol.hpp"

#include "fake_host.hpp"
#include "fake_ws.hpp"

#include "json_text.hpp"
#include "orchestrator/publish.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

namespace zarv::server {

// Exposes three private parts of Server to the tests: the size of io_, which the input test reads
// as the number of live input threads; the tick_done handler; and the tick_pending_ flag. With
// these, a tick can be driven by hand through the worker.
struct ProtocolAccess {
    static std::size_t io_count(Server& server) { return server.io_.size(); }
    static void tick_done(Server& server, const std::shared_ptr<Future>& future) { server.tick_done(future); }
    static void set_tick_pending(Server& server) { server.tick_pending_ = true; }
};

namespace {

using testing::FakeHost;
using testing::FakeWebSocket;

class ProtocolTest : public zarv::testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        server = std::make_unique<Server>(root(), "tok");
        server->attach_loop(loop);
        // The fake host is both what the server calls and what snapshot_text reads, so each test
        // steers replies and state through one object.
        server->manager = host;
        // The worker gets a snapshot function and a completion callback. The callback hands every
        // finished lifecycle command, with its result, error and snapshot, back to
        // server->finished, which sends the replies and state.
        server->worker = std::make_unique<LifecycleWorker>(
            loop, [h = host] { return Server::snapshot_text(*h); },
            [this](const std::shared_ptr<Future>& future, std::optional<Json> result, std::exception_ptr error,
                   std::optional<std::string> snapshot) {
                server->finished(future, std::move(result), error, std::move(snapshot));
            });
    }
    void TearDown() override {
        // The server is destroyed before the isolated environment is torn down, so it never
        // outlives the root it was built on.
        server.reset();
        IsolatedTest::TearDown();
    }

    struct Conn {
        std::shared_ptr<FakeWebSocket> ws;
        std::shared_ptr<Client> client;
    };
    // Each connection gets its own fake socket on the test loop; add_client registers it and
    // returns the Client that receive and the assertions use.
    Conn connect() {
        auto ws = std::make_shared<FakeWebSocket>(loop->context());
        return {ws, server->add_client(ws)};
    }
    void send(const Conn& conn, const Json& message) {
        // Commands go in as text frames, just as a client would send them.
        server->receive(conn.client, WsMessage{false, json_text::dump(message)});
    }
    // Runs the loop until `done` holds (at most ten seconds).
    void pump(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // The io_context is left stopped once run_for returns, so it is restarted before each
            // slice; without the restart, later slices would run nothing.
            loop->context().restart();
            loop->context().run_for(std::chrono::milliseconds(2));
        }
        // On a timeout this fails the test, and the ASSERT leaves only pump itself.
        ASSERT_TRUE(done());
    }
    // Twenty one-millisecond slices let posted handlers and write completions run when there is no
    // condition to wait for, as when checking that nothing was sent.
    void settle() {
        for (int i = 0; i < 20; ++i) {
            loop->context().restart();
            loop->context().run_for(std::chrono::milliseconds(1));
        }
    }
    // The text messages written so far, parsed.
    static std::vector<Json> texts(const Conn& conn) {
        std::vector<Json> out;
        // Binary frames carry terminal output and are skipped; only the JSON control messages are
        // parsed.
        for (const WsMessage& m : conn.ws->written) {
            if (!m.binary) out.push_back(Json::parse(m.data));
        }
        return out;
    }
    static std::optional<Json> reply_of(const Conn& conn, const Json& id) {
        for (const Json& m : texts(conn)) {
            // The first reply with that id counts, whether it is ok or not.
            if (m["type"] == "reply" && m["id"] == id) return m;
        }
        return std::nullopt;
    }
    void wait_reply(const Conn& conn, const Json& id) {
        pump([&] { return reply_of(conn, id).has_value(); });
    }
    // Replies to commands that end on different threads, or that wait on
    // different events, may come in any order: each is waited for.
    void wait_replies(const Conn& conn, std::initializer_list<Json> ids) {
        pump([&] {
            for (const Json& id : ids) {
                if (!reply_of(conn, id)) return false;
            }
            return true;
        });
    }

    std::shared_ptr<Loop> loop = std::make_shared<Loop>();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::unique_ptr<Server> server;
};

TEST_F(ProtocolTest, MalformedMessagesCloseTheConnectionWithTheirCodes) {
    struct Case {
        WsMessage message;
        int code;
        std::string reason;
    };
    // MAX_DEPTH + 1 brackets open and then close, one level past the limit, so an array that is
    // valid but nested too deeply is refused like unparsable text.
    const std::string deep = std::string(MAX_DEPTH + 1, '[') + std::string(MAX_DEPTH + 1, ']');
    // Each case gets a fresh connection, since the one before is closed. An ack without bytes, one
    // with bytes 1 on a connection that was sent nothing, and one with 0.0 (not an integer) are
    // all refused.
    const std::vector<Case> cases = {
        {{true, "{}"}, CLOSE_UNSUPPORTED, "binary frames are not accepted"},
        {{false, "not json"}, CLOSE_PROTOCOL, "a message must be a JSON object"},
        {{false, "[1]"}, CLOSE_PROTOCOL, "a message must be a JSON object"},
        {{false, "3"}, CLOSE_PROTOCOL, "a message must be a JSON object"},
        {{false, "\"x\""}, CLOSE_PROTOCOL, "a message must be a JSON object"},
        {{false, "null"}, CLOSE_PROTOCOL, "a message must be a JSON object"},
        {{false, deep}, CLOSE_PROTOCOL, "a message must be a JSON object"},
        {{false, R"({"type": "ack"})"}, CLOSE_PROTOCOL, "bad acknowledgement"},
        {{false, R"({"type": "ack", "bytes": 1})"}, CLOSE_PROTOCOL, "bad acknowledgement"},
        {{false, R"({"type": "ack", "bytes": 0.0})"}, CLOSE_PROTOCOL, "bad acknowledgement"},
    };
    for (const Case& c : cases) {
        Conn conn = connect();
        server->receive(conn.client, c.message);
        // close_status is checked right after receive, with no pump, so the close is decided
        // before receive returns.
        ASSERT_TRUE(conn.client->closed()) << c.message.data;
        EXPECT_EQ(conn.client->close_status(), std::make_pair(c.code, c.reason)) << c.message.data;
    }
    // An acknowledgement of nothing is fine, and one that names a command
    // too is only an acknowledgement.
    Conn conn = connect();
    // The extra id and cmd fields do not make this a command; a quit would have set
    // server->closing.
    server->receive(conn.client, WsMessage{false, R"({"type": "ack", "bytes": 0, "id": 1, "cmd": "quit"})"});
    settle();
    EXPECT_FALSE(conn.client->closed());
    EXPECT_FALSE(server->closing);
    EXPECT_TRUE(texts(conn).empty());
}

// Summon without rows or cols reaches the host as "-" for each, and the reply only comes after the
// resulting state has gone out to every client.
TEST_F(ProtocolTest, ALifecycleCommandsStateReachesEveryClientBeforeItsReply) {
    Conn asker = connect();
    Conn other = connect();
    send(asker, {{"id", "s"}, {"cmd", "summon"}, {"args", {{"task", 7}}}});
    wait_reply(asker, "s");
    EXPECT_EQ(host->seen(), std::vector<std::string>{"summon 7 - -"});
    std::vector<Json> seen = texts(asker);
    // There are exactly two messages. The fake's summon raises version to 1, so the new state goes
    // first, then the reply with session 47, which is 40 + task 7 in the fake.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], Json::parse(R"({"type": "state", "state": {"version": 1}})"));
    EXPECT_EQ(seen[1], Json::parse(R"({"type": "reply", "id": "s", "ok": true, "result": {"session": 47}})"));
    // The other client gets the state only, not the reply.
    pump([&] { return texts(other).size() == 1; });
    EXPECT_EQ(server->state_text(), R"({"type": "state", "state": {"version": 1}})");

    // A refusal of the host goes back unchanged; nothing changed, so no state.
    host->action_error = std::make_exception_ptr(host::HostError("TASK-007 is running, not pending."));
    send(asker, {{"id", 2}, {"cmd", "summon"}, {"args", {{"task", 7}, {"rows", 30}}}});
    wait_reply(asker, 2);
    EXPECT_EQ(*reply_of(asker, 2), Json::parse(R"({"type": "reply", "id": 2, "ok": false,
                                                   "error": "TASK-007 is running, not pending."})"));
    EXPECT_EQ(texts(asker).size(), 3u);

    // Anything else is an internal error, logged with its kind.
    host->action_error = std::make_exception_ptr(std::runtime_error("disk gone"));
    ::testing::internal::CaptureStderr();
    send(asker, {{"id", 3}, {"cmd", "summon"}, {"args", {{"task", 7}}}});
    wait_reply(asker, 3);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ((*reply_of(asker, 3))["error"], "Internal error: disk gone");
    // The log puts the exception type before its message, on its own line after the header.
    EXPECT_EQ(err, "zarv serve: command failed:\nstd::runtime_error: disk gone\n");
}

TEST_F(ProtocolTest, LifecycleResultsAndWhatReachesTheHost) {
    Conn conn = connect();
    // Six commands are sent without waiting between them; they may finish in any order, so all ids
    // are waited for together.
    send(conn, {{"id", 1}, {"cmd", "cancel"}, {"args", {{"task", 3}, {"reason", "  why "}}}});
    send(conn, {{"id", 2}, {"cmd", "reject"}, {"args", {{"task", 3}}}});
    send(conn, {{"id", 3}, {"cmd", "approve"}, {"args", {{"task", 12}}}});
    send(conn, {{"id", 4}, {"cmd", "set_wait"}, {"args", {{"task", 3}, {"on", false}}}});
    send(conn, {{"id", 5}, {"cmd", "retry"}, {"args", {{"task", 3}, {"note", ""}}}});
    send(conn, {{"id", 6}, {"cmd", "retry"}, {"args", {{"task", 3}, {"note", nullptr}}}});
    wait_replies(conn, {1, 2, 3, 4, 5, 6});
    // The cancel result carries what the fake returns: the previous status and whether cleanup was
    // deferred.
    EXPECT_EQ((*reply_of(conn, 1))["result"],
              Json::parse(R"({"task_id": "TASK-003", "name": "Name", "previous_status": "running",
                              "cleanup_deferred": true})"));
    EXPECT_EQ((*reply_of(conn, 2))["result"], Json::parse(R"({"task_id": "TASK-003", "name": "Name"})"));
    // The fake's approve gives the same fields for any id, so calling it here yields the values
    // the reply must hold.
    orchestrator::ApproveResult approved = host->approve(12);
    EXPECT_EQ((*reply_of(conn, 3))["result"],
              Json({{"task_id", "TASK-012"},
                    {"merge_commit", approved.merge_commit},
                    {"summary", orchestrator::format_completion_summary(approved)}}));
    // set_wait answers with an empty object.
    EXPECT_EQ((*reply_of(conn, 4))["result"], Json::object());
    // retry returns 50 + task in the fake, so task 3 gives 53.
    EXPECT_EQ((*reply_of(conn, 6))["result"], Json({{"session", 53}}));
    // Passed on exactly as sent, in arrival order.
    EXPECT_EQ(host->seen(), (std::vector<std::string>{"cancel 3 [  why ]", "set_wait 3 off", "retry 3 []",
                                                      "retry 3 none"}));
}

TEST_F(ProtocolTest, AttachSplicesHistoryAndHeldOutputByOffset) {
    output_buffer::History history;
    history.data = "abcdef";
    // Two size records, each an offset with rows and cols, appear unchanged in the history
    // message.
    history.sizes = {{0, 24, 80}, {4, 30, 100}};
    history.dropped = 10;
    history.modes = "\x1b[?1h";
    // end is dropped plus the six data bytes: 10 + 6 = 16, the offset where live output takes
    // over.
    history.end = 16;
    host->histories[7] = history;
    // The fake's history call blocks until release_history. This leaves a window in which live
    // output arrives for a subscription whose history is still pending.
    host->hold_history = true;
    Conn conn = connect();
    send(conn, {{"id", "a"}, {"cmd", "attach"}, {"args", {{"session", 7}}}});
    pump([&] { return host->history_was_asked(7); });
    // Live output while the history is read: held, then cut at its end.
    auto out = server->output_handler();
    out(7, 8, "xy");      // wholly inside the history
    out(7, 12, "efgh");   // ends at its end: nothing goes
    out(7, 14, "ghij");   // straddles its end: only "ij" goes
    out(8, 0, "other");   // another session: not attached
    // All three session 7 chunks are held, including the two that turn out to lie wholly inside
    // the history. The session 8 chunk is not held, since nothing attached to that session.
    pump([&] { return conn.client->subs.at(7)->held.size() == 3; });
    host->release_history();
    wait_reply(conn, "a");
    // Once the attach is done, output at or past the end goes straight out as a live frame.
    out(7, 18, "kl");
    // Five writes are expected: the reply, the history text, the history frame and two live
    // frames. The xy and efgh chunks produce none.
    pump([&] { return conn.ws->written.size() == 5; });
    const auto& w = conn.ws->written;
    // The reply is a control message: it overtakes the terminal queue.
    EXPECT_EQ(Json::parse(w[0].data), Json::parse(R"({"type": "reply", "id": "a", "ok": true, "result": {}})"));
    // modes_len 5 is the length of the modes string, which comes first in the history frame's
    // payload.
    EXPECT_EQ(w[1].data, R"({"type": "history", "session": 7, "sizes": [{"offset": 0, "rows": 24, "cols": 80}, )"
                         R"({"offset": 4, "rows": 30, "cols": 100}], "dropped": 10, "end": 16, "modes_len": 5})");
    // The history frame starts at offset dropped (10), with the modes put before the data.
    EXPECT_EQ(w[2], (WsMessage{true, frame_header(HISTORY, 7, 10) + "\x1b[?1habcdef"}));
    // The straddling chunk spans 14 to 18 and is cut at 16, so only its last two bytes go.
    EXPECT_EQ(w[3], (WsMessage{true, frame_header(LIVE, 7, 16) + "ij"}));
    EXPECT_EQ(w[4], (WsMessage{true, frame_header(LIVE, 7, 18) + "kl"}));
}

TEST_F(ProtocolTest, AnAttachOvertakenByAnotherOrADetachIsRefused) {
    output_buffer::History history;
    // A one-byte history ending at 1 is held until release, so every command below is handled
    // while the first attach is still waiting.
    history.data = "x";
    history.end = 1;
    host->histories[7] = history;
    host->hold_history = true;
    Conn conn = connect();
    send(conn, {{"id", "a1"}, {"cmd", "attach"}, {"args", {{"session", 7}}}});
    // A second attach to session 7 replaces the first subscription, so a1 is refused and a2 gets
    // the history.
    send(conn, {{"id", "a2"}, {"cmd", "attach"}, {"args", {{"session", 7}}}});
    send(conn, {{"id", "b1"}, {"cmd", "attach"}, {"args", {{"session", 9}}}});
    // Detaching 9 while its history is pending refuses b1. The detach needs no history, so it is
    // answered first.
    send(conn, {{"id", "d9"}, {"cmd", "detach"}, {"args", {{"session", 9}}}});
    // The fake has no history for 5, so this attach fails as an unknown session.
    send(conn, {{"id", "u"}, {"cmd", "attach"}, {"args", {{"session", 5}}}});
    host->release_history();
    // The replies overtake the terminal queue, so the history's frames are
    // waited for on their own: the binary frame comes after its text.
    auto history_frames = [&] {
        // Only history payloads are binary here, since no live output is sent.
        size_t n = 0;
        for (const WsMessage& m : conn.ws->written) n += m.binary;
        return n;
    };
    wait_replies(conn, {"a1", "a2", "b1", "d9", "u"});
    // The settle after the first frame makes any second history frame show up in the count.
    pump([&] { return history_frames() > 0; });
    settle();
    EXPECT_EQ(history_frames(), 1u);
    EXPECT_EQ((*reply_of(conn, "a1"))["error"], "Session 7 was detached before its history.");
    EXPECT_EQ((*reply_of(conn, "a2"))["ok"], true);
    EXPECT_EQ((*reply_of(conn, "b1"))["error"], "Session 9 was detached before its history.");
    EXPECT_EQ((*reply_of(conn, "d9"))["result"], Json::object());
    EXPECT_EQ((*reply_of(conn, "u"))["error"], "Unknown session: 5.");
    // The detach answered first; one history was sent; no subscription is
    // left for the unknown or detached sessions.
    std::vector<Json> seen = texts(conn);
    // d9 is the first text message because it never waited on the held history.
    EXPECT_EQ(seen[0]["id"], "d9");
    int histories = 0;
    for (const Json& m : seen) histories += m["type"] == "history";
    EXPECT_EQ(histories, 1);
    // Only the subscription from a2 remains.
    EXPECT_EQ(conn.client->subs.size(), 1u);
    EXPECT_TRUE(conn.client->subs.count(7));
}

TEST_F(ProtocolTest, InputRunsOnTheSessionsOwnThreadAndOnlyForAHeldSession) {
    // Session 5 is live in the fake; session 6 is not.
    host->live_ids = {5};
    Conn conn = connect();
    // Both b64 and data are given, and the first seen entry shows that the b64 text is what gets
    // written.
    send(conn, {{"id", 1}, {"cmd", "input"}, {"args", {{"session", 5}, {"b64", "aGk="}, {"data", "no"}}}});
    // A b64 that is not a string falls back to data, which is written unchanged.
    send(conn, {{"id", 2}, {"cmd", "input"}, {"args", {{"session", 5}, {"b64", 1}, {"data", "\u00e9"}}}});
    // An input without an id gets no reply, but its empty data still reaches the host in order.
    send(conn, {{"cmd", "input"}, {"args", {{"session", 5}, {"data", ""}}}});
    send(conn, {{"id", 3}, {"cmd", "resize"}, {"args", {{"session", 5}, {"rows", 30}, {"cols", 100}}}});
    // Session 6 is not live, so the server answers with an empty result without calling the host.
    send(conn, {{"id", 4}, {"cmd", "input"}, {"args", {{"session", 6}, {"data", "x"}}}});
    // A session the host does not hold is answered at once, with no thread.
    wait_reply(conn, 4);
    wait_replies(conn, {1, 3});
    // Every write and the resize for session 5 arrive in send order, on the one thread counted
    // below.
    EXPECT_EQ(host->seen(), (std::vector<std::string>{"write 5 hi", "write 5 \u00e9", "write 5 ", "resize 5 30x100"}));
    EXPECT_EQ((*reply_of(conn, 1))["result"], Json::object());
    EXPECT_EQ((*reply_of(conn, 4))["result"], Json::object());
    // There is one input thread, for session 5 only.
    EXPECT_EQ(ProtocolAccess::io_count(*server), 1u);
    // Once the tick finds the session gone, its input thread ends.
    host->live_ids.clear();
    // Marks a tick as in flight, then runs Server::tick on the worker and hands its future to
    // tick_done.
    ProtocolAccess::set_tick_pending(*server);
    auto future = server->worker->submit([h = host] { return Server::tick(*h); });
    future->add_done_callback([this](const std::shared_ptr<Future>& f) { ProtocolAccess::tick_done(*server, f); });
    // tick_done finds session 5 no longer live and ends its thread, which brings the count to
    // zero.
    pump([&] { return ProtocolAccess::io_count(*server) == 0; });
}

TEST_F(ProtocolTest, TheTicksNoticesGoToEveryClientAfterItsState) {
    Conn a = connect();
    Conn b = connect();
    // The first line names TASK-007, and the fake has an approval stored for 7, so that notice
    // gains the task number and the completion summary. The second line has neither.
    host->tick_lines = {"TASK-007: approved automatically (merge 0123abcd)", "plain"};
    orchestrator::ApproveResult approval;
    approval.task_id = "TASK-007";
    approval.name = "Seven";
    approval.merge_commit = "0123abcd0123abcd0123abcd0123abcd0123abcd";
    host->approvals[7] = approval;
    ProtocolAccess::set_tick_pending(*server);
    auto future = server->worker->submit([h = host] {
        // Raising version inside the tick changes the state, so a state message comes before the
        // notices.
        ++h->version;
        return Server::tick(*h);
    });
    future->add_done_callback([this](const std::shared_ptr<Future>& f) { ProtocolAccess::tick_done(*server, f); });
    // Each client gets exactly three messages: the state, then the notices in line order.
    pump([&] { return texts(a).size() == 3 && texts(b).size() == 3; });
    for (const Conn* conn : {&a, &b}) {
        std::vector<Json> seen = texts(*conn);
        EXPECT_EQ(seen[0]["type"], "state");
        EXPECT_EQ(seen[1], Json({{"type", "notice"},
                                 {"level", "info"},
                                 {"text", "TASK-007: approved automatically (merge 0123abcd)"},
                                 {"task", 7},
                                 {"summary", orchestrator::format_completion_summary(approval)}}));
        EXPECT_EQ(seen[2], Json::parse(R"({"type": "notice", "level": "info", "text": "plain"})"));
    }
}

TEST_F(ProtocolTest, FailingNoticesNeverCostTheState) {
    // observe throws while snapshot still works, so snapshot_text must log the notice failure and
    // still return the state.
    host->observe_fails = true;
    ::testing::internal::CaptureStderr();
    std::string text = Server::snapshot_text(*host);
    std::string err = ::testing::internal::GetCapturedStderr();
    // version is still 0 because no command has run.
    EXPECT_EQ(text, R"({"type": "state", "state": {"version": 0}})");
    EXPECT_EQ(err, "zarv serve: ZUZ notices failed:\nstd::runtime_error: notices broke\n");
}

TEST_F(ProtocolTest, OnceClosingReadsInputAndLifecycleCommandsAreRefused) {
    host->live_ids = {5};
    Conn conn = connect();
    // Both the server and its worker are marked closing.
    server->closing = true;
    server->worker->set_closing();
    // Even with an empty path, file_text gets the shut-down refusal.
    send(conn, {{"id", 1}, {"cmd", "file_text"}, {"args", {{"path", ""}}}});
    send(conn, {{"id", 2}, {"cmd", "input"}, {"args", {{"session", 5}, {"data", "x"}}}});
    send(conn, {{"id", 3}, {"cmd", "resize"}, {"args", {{"session", 5}, {"rows", 1}, {"cols", 1}}}});
    send(conn, {{"id", 4}, {"cmd", "summon"}, {"args", {{"task", 1}}}});
    // Arguments are still checked first.
    send(conn, {{"id", 5}, {"cmd", "input"}, {"args", {{"session", 5}}}});
    wait_replies(conn, {1, 2, 3, 4, 5});
    for (int id : {1, 2, 3, 4}) EXPECT_EQ((*reply_of(conn, id))["error"], "The host is shutting down.") << id;
    EXPECT_EQ((*reply_of(conn, 5))["error"], "'input' needs 'data' or 'b64'.");
    // Nothing reached the host: no write, no resize and no summon.
    EXPECT_TRUE(host->seen().empty());
}

TEST_F(ProtocolTest, TaskDetailReadsTheDatabase) {
    // This is a real database under the test root. The inserted task is the first, so its id
    // formats as TASK-001.
    db::init_db(root());
    const std::int64_t id = db::insert_task(root(), "Write it", "worker", "The body.\n", std::string("low"));
    Conn conn = connect();
    send(conn, {{"id", 1}, {"cmd", "task_detail"}, {"args", {{"task", id}}}});
    send(conn, {{"id", 2}, {"cmd", "task_detail"}, {"args", {{"task", 999}}}});
    send(conn, {{"id", 3}, {"cmd", "completed_tasks"}, {"args", {{"since", "2000-01-01"}}}});
    pump([&] { return reply_of(conn, 1) && reply_of(conn, 2) && reply_of(conn, 3); });
    // The insert sets updated_at, so the stored value is read back and patched into the expected
    // JSON.
    const db::Task task = db::get_task(root(), id);
    Json expected = Json::parse(R"({"task_id": "TASK-001", "name": "Write it", "body": "The body.\n",
                                    "submission": null, "merge_commit": null, "updated_at": "",
                                    "qa_findings": null, "request": null})");
    expected["updated_at"] = task.updated_at;
    EXPECT_EQ((*reply_of(conn, 1))["result"], expected);
    // Comparing the dumps checks key order as well as content.
    EXPECT_EQ((*reply_of(conn, 1))["result"].dump(), expected.dump());
    EXPECT_EQ((*reply_of(conn, 2))["error"], "No such task: TASK-999");
    // The only task is not completed, so the list is empty and nothing older exists.
    EXPECT_EQ((*reply_of(conn, 3))["result"], Json::parse(R"({"rows": [], "older": false})"));
}

TEST_F(ProtocolTest, AFailedDatabaseReadIsAnsweredAndLogged) {
    // No database at all: the read fails with something else than a refusal.
    std::filesystem::create_directories(db::db_path(root()));
    Conn conn = connect();
    ::testing::internal::CaptureStderr();
    send(conn, {{"id", 1}, {"cmd", "completed_tasks"}, {"args", {{"limit", 5}}}});
    wait_reply(conn, 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string error = (*reply_of(conn, 1))["error"];
    // rfind at position 0 tests for a prefix; the rest of the message comes from the database
    // library.
    EXPECT_EQ(error.rfind("Internal error: ", 0), 0u) << error;
    EXPECT_EQ(err.rfind("zarv serve: read failed:\n", 0), 0u) << err;
}

}  // namespace
}  // namespace zarv::server
