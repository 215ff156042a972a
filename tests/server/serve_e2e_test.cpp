// `zarv-host serve` end to end: the real program in a real repository with
// fake agent programs, driven by an independent WebSocket client.
#include "serve_support.hpp"

#include "db/db.hpp"
#include "host/host.hpp"
#include "project/project.hpp"
#include "selftest/selftest.hpp"
#include "support/git_fixtures.hpp"
#include "project/task_card.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zarv::testing {
namespace {

// The blank, "/" and "+" each need a different escape in the query, so every accepted handshake
// exercises the server's form decoding.
const std::string TOKEN = "s3cret token/+";
// The token as the query carries it: a blank as "+", the rest escaped.
const std::string TOKEN_QUERY = "token=s3cret+token%2F%2B";

// Each test gets a bootstrapped project in a Git repository, a fake claude on a path the server is
// given, and codex and agy commands that point at files that do not exist.
class ServeTest : public GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        project::bootstrap(repo(), {});
        // The script is written here and rewritten by serve with the agent arguments of each test.
        write_claude("silent");
        // This version passed its self-test here: no background self-test.
        selftest::detail::write_json(selftest::detail::versions_path(), {{"claude", "2.1.0"}});
        // The token must stay at index 0: AMissingTokenExitsTwoBeforeAnythingElse blanks env_[0]
        // to remove it.
        env_ = {"ZARV_SERVE_TOKEN=" + TOKEN, "ZARV_CLAUDE_COMMAND=" + (root() / "bin" / "claude").string(),
                "ZARV_CODEX_COMMAND=" + (root() / "bin" / "missing-codex").string(),
                "ZARV_AGY_COMMAND=" + (root() / "bin" / "missing-agy").string()};
    }

    // Claude stand-in: answers the version and sign-in questions, and as an
    // agent session (only the host's environment list reaches it) runs the
    // fake agent with `agent_args`.
    void write_claude(const std::string& agent_args) {
        const fs::path claude = root() / "bin" / "claude";
        write_file(claude,
                   "#!/bin/sh\n"
                   "case \"$1\" in\n"
                   "  --version) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                   "  auth) printf '%s' '{\"loggedIn\": true, \"authMethod\": \"claude.ai\"}'; exit 0;;\n"
                   "esac\n"
                   "for a in \"$@\"; do [ \"$a\" = --append-system-prompt ] && exec " +
                       shq((fakes_dir() / "host_agent").string()) + " " + agent_args +
                       "; done\n"
                       "exit 0\n");
        // owner_all replaces the file's mode, making the script readable, writable and executable
        // by its owner only, which is enough for the server to run it.
        fs::permissions(claude, fs::perms::owner_all);
    }

    std::int64_t add_task(const std::string& name) {
        // The card is written and committed after the database row so the task has both a row and
        // a committed card file before the server starts.
        const std::int64_t id = db::insert_task(repo(), name, "worker", name + ".\n", std::string("low"));
        task_card::write_card(task_card::card_path(repo(), id), name, "worker", name + ".\n", "pending");
        git("add -- " + shq(task_card::card_relpath(id)) + " && git commit -q -m card");
        return id;
    }

    std::unique_ptr<ServeProcess> serve(const std::string& agent_args = "silent", const std::string& err = "err.txt") {
        // The script is rewritten before the process starts, so the agent arguments apply to every
        // session of that run.
        write_claude(agent_args);
        return std::make_unique<ServeProcess>(repo(), root() / err, env_);
    }

    std::string err_text(const std::string& err = "err.txt") { return read_file(root() / err); }

    std::vector<std::string> env_;
};

TEST_F(ServeTest, TokenAndOriginChecksInTheirOrderThenHelloAndState) {
    auto host = serve();
    std::optional<int> port = host->port();
    ASSERT_TRUE(port) << err_text();
    // An accepted connection receives exactly these three message types in this order and is not
    // closed.
    const ClientJson accepted = ClientJson::array({"hello", "state", "reply"});
    struct Case {
        ClientJson query;
        ClientJson origin;
        ClientJson expected;  // [code, reason] or the accepted message types
        ClientJson headers = ClientJson::array();
    };
    const ClientJson refused = ClientJson::array({4401, "unauthorized"});
    const ClientJson forbidden = ClientJson::array({4403, "forbidden origin"});
    // A null query or origin means the client sends none. The "oRiGiN" case checks that a header
    // name in any case is read as Origin and its https value refused.
    const std::vector<Case> cases = {
        {nullptr, nullptr, refused},
        {"token=", nullptr, refused},
        {"token", nullptr, refused},
        {"token=wrong", nullptr, refused},
        {"token=wrong", "https://evil.example", refused},  // the token is checked first
        {"token=wrong&" + TOKEN_QUERY, nullptr, refused},  // the first value counts
        {"token=&" + TOKEN_QUERY, nullptr, accepted},       // an empty value is dropped
        {TOKEN_QUERY, "https://localhost", forbidden},
        {TOKEN_QUERY, "http://localhost/", forbidden},
        {TOKEN_QUERY, "HTTP://LOCALHOST", forbidden},
        {TOKEN_QUERY, "http://localhost:", forbidden},
        {TOKEN_QUERY, "http://localhost.evil:80", forbidden},
        {TOKEN_QUERY, nullptr, forbidden, ClientJson::array({ClientJson::array({"oRiGiN", "https://x"})})},
        {TOKEN_QUERY, "null", accepted},
        {TOKEN_QUERY, "file:///Applications/zarv", accepted},
        {TOKEN_QUERY, "http://localhost", accepted},
        {TOKEN_QUERY, "http://127.0.0.1:5173", accepted},
        {TOKEN_QUERY, nullptr, accepted},
    };
    // Each case becomes {query, origin, headers} in one file, and the client's handshake mode runs
    // every case and reports one entry per case in the same order.
    ClientJson spec = ClientJson::array();
    for (const Case& c : cases) {
        ClientJson one = {{"query", c.query}, {"origin", c.origin}, {"headers", c.headers}};
        spec.push_back(one);
    }
    write_file(root() / "cases.json", spec.dump());
    ClientJson report = ws_client({"handshake", std::to_string(*port), TOKEN, (root() / "cases.json").string()});
    ASSERT_EQ(report.size(), cases.size()) << report.dump();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ClientJson& got = report[i];
        // An accepted case must show the three messages and no close, and a refused one the exact
        // close code and reason with no message before it.
        if (cases[i].expected == accepted) {
            EXPECT_EQ(got["messages"], accepted) << "case " << i << ": " << got.dump();
            EXPECT_TRUE(got["close"].is_null()) << "case " << i << ": " << got.dump();
        } else {
            EXPECT_EQ(got["close"], cases[i].expected) << "case " << i << ": " << got.dump();
            EXPECT_EQ(got["messages"], ClientJson::array()) << "case " << i << ": " << got.dump();
        }
    }
    // The token never reaches the log.
    host->close_stdin();
    // Closing standard input ends the server, and it must exit with 0 within 20 seconds.
    EXPECT_EQ(host->wait(20), 0);
    // Searching for the token's first word shows that no form of the token, escaped or not,
    // appears in the log.
    EXPECT_EQ(err_text().find("s3cret"), std::string::npos) << err_text();
}

// Every refusal with its exact text, checked before anything is queued;
// only a null or absent id goes unanswered.
TEST_F(ServeTest, CommandChecksWithTheirExactTexts) {
    auto host = serve();
    std::optional<int> port = host->port();
    ASSERT_TRUE(port) << err_text();
    // Every "Missing or invalid" text ends with the key in single quotes and a full stop, as m
    // builds it.
    const std::string missing = "Missing or invalid '";
    auto m = [&](const std::string& key) { return missing + key + "'."; };
    const std::string positive = "'rows' and 'cols' must be positive.";
    const std::string limit = "'limit' must be 1..2000.";
    struct Row {
        ClientJson cmd;
        ClientJson args;
        ClientJson expected;  // an error text, or the result object
    };
    // Each row is sent with id "c" plus its index. The rows with args 0, false, "" and [] expect
    // the session error rather than the object error, so those values read as absent args while 5,
    // "x" and [1] are refused. Null commands and true are named as None and True in the error
    // text.
    const std::vector<Row> rows = {
        {"nope", nullptr, "Unknown command: 'nope'."},
        {nullptr, nullptr, "Unknown command: None."},
        {true, nullptr, "Unknown command: True."},
        {5, nullptr, "Unknown command: 5."},
        {"detach", 5, "'args' must be an object."},
        {"detach", "x", "'args' must be an object."},
        {"detach", ClientJson::array({1}), "'args' must be an object."},
        {"detach", 0, m("session")},
        {"detach", false, m("session")},
        {"detach", "", m("session")},
        {"detach", ClientJson::array(), m("session")},
        {"summon", {{"task", 1}, {"rows", 0}}, positive},
        {"summon", {{"task", 1}, {"rows", -1}}, m("rows")},
        {"summon", {{"task", 1}, {"rows", nullptr}}, m("rows")},
        {"summon", {{"task", 1}, {"cols", "5"}}, m("cols")},
        {"summon", {{"rows", 0}}, m("task")},
        {"summon", {{"task", true}}, m("task")},
        {"summon", {{"task", 5.0}}, m("task")},
        {"summon", {{"task", "5"}}, m("task")},
        {"retry", {{"task", 1}, {"note", 5}}, m("note")},
        {"retry", {{"task", 1}, {"rows", "x"}, {"note", 5}}, m("rows")},
        {"cancel", {{"task", 1}, {"reason", "   "}}, m("reason")},
        {"cancel", {{"task", 1}}, m("reason")},
        {"set_wait", {{"task", 1}, {"on", 1}}, m("on")},
        {"set_auto_flow", {{"on", "true"}}, m("on")},
        {"set_agent_settings", {{"settings", ClientJson::array()}}, m("settings")},
        {"stop_review", {{"task", 1}}, m("session")},
        {"stop", nullptr, m("task")},
        {"task_detail", {{"task", 2.0}}, m("task")},
        {"task_detail", {{"task", -1}}, m("task")},
        {"task_detail", {{"task", 999}}, "No such task: TASK-999"},
        {"completed_tasks", nullptr, limit},
        {"completed_tasks", {{"limit", 2001}}, limit},
        {"completed_tasks", {{"limit", 0}, {"before", 1}}, limit},
        {"completed_tasks", {{"since", "2026-01-01"}, {"limit", nullptr}}, "'since' takes no 'before' or 'limit'."},
        {"completed_tasks", {{"since", nullptr}}, m("since")},
        {"completed_tasks", {{"limit", 5}, {"before", ClientJson::array({1})}}, "'before' must be {updated_at, id}."},
        {"completed_tasks", {{"limit", 5}, {"before", {{"id", 1}}}}, m("updated_at")},
        {"completed_tasks", {{"limit", 5}, {"before", {{"updated_at", "x"}}}}, m("id")},
        {"completed_tasks", {{"limit", 2000}}, {{"rows", ClientJson::array()}, {"older", false}}},
        {"files_list", {{"offset", nullptr}, {"path", ""}}, m("offset")},
        {"files_list", {{"offset", 0}, {"path", 5}}, m("path")},
        {"file_text", nullptr, m("path")},
        {"diff_file", {{"source", "  "}}, m("source")},
        {"diff_file", {{"source", "main"}, {"path", ""}, {"task", 1}}, m("path")},
        {"report_text", {{"source", "Main"}, {"path", ""}}, m("source")},
        {"report_text", {{"source", 0}, {"path", ""}}, m("source")},
        {"report_text", {{"source", true}, {"path", ""}}, m("source")},
        {"report_text", {{"source", "3"}, {"path", ""}}, m("source")},
        {"resize", {{"session", 1}, {"rows", 10}}, "'resize' needs 'rows' and 'cols'."},
        {"resize", {{"session", 1}, {"rows", 0}}, positive},
        {"resize", {{"session", 1}, {"rows", -1}}, m("rows")},
        {"input", {{"session", 1}}, "'input' needs 'data' or 'b64'."},
        {"input", {{"session", 1}, {"b64", 5}}, "'input' needs 'data' or 'b64'."},
        {"input", {{"session", 1}, {"b64", "Zm9v\n"}, {"data", "x"}}, "Invalid 'b64'."},
        {"input", {{"session", 1}, {"b64", "Zm9"}}, "Invalid 'b64'."},
        {"input", {{"session", 1}, {"b64", "Zm=v"}}, "Invalid 'b64'."},
        {"input", {{"session", 99}, {"b64", "Zm9v"}}, ClientJson::object()},  // not live: nothing to write
        {"resize", {{"session", 99}, {"rows", 10}, {"cols", 20}}, ClientJson::object()},
        {"attach", {{"session", 7}}, "Unknown session: 7."},
        {"detach", {{"session", 3}}, ClientJson::object()},
        {"agent_models", {{"cli", "nope"}}, "Internal error: Unknown agent CLI 'nope'."},
    };
    ClientJson messages = ClientJson::array();
    // Refused or not, a message without an id (or with a null one) is never
    // answered; 0, false and "" are ids like any other.
    messages.push_back({{"cmd", "nope"}});
    // The null id goes unanswered even though its arguments would be refused.
    messages.push_back({{"id", nullptr}, {"cmd", "summon"}, {"args", {{"rows", 0}}}});
    // 0, false, "" and an array are real ids, so each of these gets an "Unknown command" reply.
    messages.push_back({{"id", 0}, {"cmd", "nope"}});
    messages.push_back({{"id", false}, {"cmd", "nope"}});
    messages.push_back({{"id", ""}, {"cmd", "nope"}});
    messages.push_back({{"id", ClientJson::array({1, "x"})}, {"cmd", "nope"}});
    // An acknowledgement that also names a command is only an acknowledgement.
    messages.push_back({{"type", "ack"}, {"bytes", 0}, {"id", "ack"}, {"cmd", "quit"}});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ClientJson message = {{"id", "c" + std::to_string(i)}, {"cmd", rows[i].cmd}};
        // A row whose args are null sends no "args" member at all.
        if (!rows[i].args.is_null()) message["args"] = rows[i].args;
        messages.push_back(message);
    }
    write_file(root() / "messages.json", messages.dump());
    ClientJson report =
        ws_client({"commands", std::to_string(*port), TOKEN, (root() / "messages.json").string()});
    ASSERT_TRUE(report.contains("replies")) << err_text();
    std::map<std::string, ClientJson> by_id;
    // Keying by the dumped id keeps 0, false, "" and "c0" apart, as their JSON texts differ.
    for (const ClientJson& reply : report["replies"]) by_id[reply["id"].dump()] = reply;
    // Only the four non-null ids and the rows are answered. The message without an id, the one
    // with a null id and the acknowledgement get no reply.
    EXPECT_EQ(by_id.size(), rows.size() + 4) << report.dump();
    for (const ClientJson& id : {ClientJson(0), ClientJson(false), ClientJson(""), ClientJson::array({1, "x"})}) {
        ASSERT_TRUE(by_id.count(id.dump())) << id.dump();
        EXPECT_EQ(by_id[id.dump()]["error"], "Unknown command: 'nope'.");
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string id = ClientJson("c" + std::to_string(i)).dump();
        ASSERT_TRUE(by_id.count(id)) << "row " << i << " was not answered";
        const ClientJson& reply = by_id[id];
        // A string expectation means a refusal with that exact error; any other expectation is the
        // result object of a successful reply.
        if (rows[i].expected.is_string()) {
            EXPECT_EQ(reply["ok"], false) << "row " << i << ": " << reply.dump();
            EXPECT_EQ(reply["error"], rows[i].expected) << "row " << i;
        } else {
            EXPECT_EQ(reply["ok"], true) << "row " << i << ": " << reply.dump();
            EXPECT_EQ(reply["result"], rows[i].expected) << "row " << i;
        }
    }
    // Nothing refused was done: no session was started.
    EXPECT_TRUE(db::active_sessions(repo()).empty());
    host->close_stdin();
    // The server must still exit with 0 after every refused command.
    EXPECT_EQ(host->wait(20), 0);
    // The one unexpected read failure is logged with its traceback.
    EXPECT_NE(err_text().find("zarv serve: read failed:\n"), std::string::npos) << err_text();
}

// The summon's state reaches the client before its reply; an attach during
// heavy output rebuilds the agent's exact output from the history frame and
// the live frames, spliced by offset; a second attach at once replaces the
// first; after a detach nothing more of the session comes.
TEST_F(ServeTest, SummonThenAttachDuringHeavyOutputRebuildsTheStream) {
    const std::int64_t task = add_task("Stream it");
    const int lines = 300000;  // 3 MB through the terminal
    // The fake agent streams the given number of lines, and the client is told the same count so
    // it can check that every line arrived.
    auto host = serve("stream " + std::to_string(lines));
    std::optional<int> port = host->port();
    ASSERT_TRUE(port) << err_text();
    ClientJson report = ws_client(
        {"summon_attach", std::to_string(*port), TOKEN, std::to_string(task), std::to_string(lines)});
    ASSERT_TRUE(report.contains("summon")) << err_text();
    ASSERT_EQ(report["summon"]["ok"], true) << report["summon"].dump();
    // The summon's result must be an object with only the integer session id.
    const ClientJson session = report["summon"]["result"]["session"];
    ASSERT_TRUE(session.is_number_integer());
    EXPECT_EQ(report["summon"]["result"].size(), 1u);
    // The state that shows the running worker came before the reply.
    ASSERT_FALSE(report["state_before_reply"].is_null());
    bool shown = false;
    // The state received before the reply must list the task as running, with the summoned session
    // as its live session.
    for (const ClientJson& t : report["state_before_reply"]["tasks"]) {
        if (t["id"] == task) {
            shown = true;
            EXPECT_EQ(t["status"], "running");
            EXPECT_EQ(t["live_session"], session);
        }
    }
    EXPECT_TRUE(shown) << report["state_before_reply"].dump();
    // The second attach always wins; the first was either overtaken while
    // its history was read, or completed and then replaced.  (On a busy
    // machine the host may fall behind the agent and close the connection
    // with 1013 rather than leave a gap; the client then attaches again.)
    const bool reattached = report["reattached"] != 0;
    if (reattached) {
        // The close reason must be the overflow text when the code is 1013, and empty otherwise.
        EXPECT_EQ(report["overflow_close"][1], report["overflow_close"][0] == 1013 ? ClientJson("output overflow; attach again") : ClientJson(""));
    } else {
        EXPECT_EQ(report["a2"]["ok"], true) << report.dump().substr(0, 3000);
        // When the first attach fails because the second replaced it, only one history frame, the
        // second attach's, may have arrived.
        if (report["a1"]["ok"] == false) {
            EXPECT_EQ(report["a1"]["error"], "Session " + session.dump() + " was detached before its history.");
            EXPECT_EQ(report["histories"], 1);
        }
    }
    // No gap, no byte mismatch, and every expected byte received: the history frame and the live
    // frames, joined by offset, must give exactly the agent's output.
    EXPECT_EQ(report["gaps"], 0);
    EXPECT_EQ(report["mismatches"], 0);
    EXPECT_EQ(report["received"], report["expected"]);
    EXPECT_TRUE(report["stream_ok"].get<bool>()) << report.dump().substr(0, 3000);
    EXPECT_EQ(report["detach"]["ok"], true);
    // Once the detach is answered, no frame of the session may arrive.
    EXPECT_EQ(report["frames_after_detach"], 0);
    host->close_stdin();
    EXPECT_EQ(host->wait(30), 0) << err_text();
}

// Each stop source ends the host with 0, every agent stopped and recorded.
class ServeStopTest : public ServeTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ServeStopTest, EachStopSourceExitsZeroWithEveryAgentRecorded) {
    const std::int64_t task = add_task("Wait");
    auto host = serve("silent");
    std::optional<int> port = host->port();
    ASSERT_TRUE(port) << err_text();
    // The summon runs before the stop so one live agent must be ended by each stop source.
    write_file(root() / "summon.json",
               ClientJson::array({{{"id", "s"}, {"cmd", "summon"}, {"args", {{"task", task}}}}}).dump());
    ClientJson summoned =
        ws_client({"commands", std::to_string(*port), TOKEN, (root() / "summon.json").string()});
    ASSERT_EQ(summoned["replies"].size(), 1u) << summoned.dump();
    ASSERT_EQ(summoned["replies"][0]["ok"], true) << summoned.dump();
    const std::string source = GetParam();
    // "quit" is a command over WebSocket, answered with an empty result, and its connection is
    // then closed with 1001. "eof" closes the server's standard input, and any other value sends
    // SIGTERM.
    if (source == "quit") {
        ClientJson report = ws_client({"quit", std::to_string(*port), TOKEN});
        EXPECT_EQ(report["reply"]["result"], ClientJson::object()) << report.dump();
        EXPECT_EQ(report["close"], ClientJson::array({1001, "host shutting down"}));
    } else if (source == "eof") {
        host->close_stdin();
    } else {
        host->signal(SIGTERM);
    }
    EXPECT_EQ(host->wait(30), 0) << err_text();
    std::optional<db::Session> worker = db::latest_session_for_task(repo(), task);
    ASSERT_TRUE(worker);
    // Stopping marks the live worker session ABORTED, suspends its task, leaves no active session
    // and releases the host lock.
    EXPECT_EQ(worker->status, db::SessionStatus::ABORTED);
    EXPECT_EQ(db::get_task(repo(), task).status, db::TaskStatus::SUSPENDED);
    EXPECT_TRUE(db::active_sessions(repo()).empty());
    EXPECT_FALSE(host::host_lock_held(repo()));
}

// One run of the test for each way to stop the server.
INSTANTIATE_TEST_SUITE_P(Sources, ServeStopTest, ::testing::Values("quit", "eof", "sigterm"));

TEST_F(ServeTest, ASecondServeOfTheSameProjectExitsOneWithNothingOnStandardOutput) {
    auto first = serve();
    ASSERT_TRUE(first->port()) << err_text();
    // The second process gets the same environment but its own error file, so its message can be
    // read apart from the first's.
    auto second = std::make_unique<ServeProcess>(repo(), root() / "err2.txt", env_);
    EXPECT_EQ(second->wait(30), 1);
    // The refused process writes nothing to standard output, where the port would be reported.
    EXPECT_EQ(second->read_out(1, false), "");
    EXPECT_NE(err_text("err2.txt").find("zarv: A zarv host is already running for this project.\n"),
              std::string::npos)
        << err_text("err2.txt");
    // The first keeps running and keeps its lock.
    EXPECT_FALSE(first->wait(0.2));
    EXPECT_TRUE(host::host_lock_held(repo()));
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(30), 0);
}

TEST_F(ServeTest, AMissingTokenExitsTwoBeforeAnythingElse) {
    // An empty value counts as no token at all.
    env_[0] = "ZARV_SERVE_TOKEN=";
    auto host = serve();
    // Exit code 2 marks the missing token, unlike the 1 of a refused start.
    EXPECT_EQ(host->wait(30), 2);
    EXPECT_EQ(host->read_out(1, false), "");
    EXPECT_EQ(err_text(), "zarv: ZARV_SERVE_TOKEN is not set; zarv serve needs a token.\n");
    // The lock is never taken, since the token is checked before the host starts.
    EXPECT_FALSE(host::host_lock_held(repo()));
}

}  // namespace
}  // namespace zarv::testing
