/*
 * Tests for the zarv MCP tool server, the session identity it reads from the environment, and the
 * bundle's entry dispatch. Most tests build a Server with build_server, optionally for one role
 * and with Recorder operations, then feed it single JSON-RPC lines through ask and call and read
 * tool replies with result_text. The identity tests call resolve_project_root, resolve_task_id and
 * role either with an explicit Env map or with the process environment set by setenv.
 * ServerMainTest drives mcp_server::main over string streams for whole sessions, and EntryTest
 * checks how bundle_main::choose maps argv to an entry and its remaining words.
 */
#include "cli/bundle_main.hpp"
#include "json_text.hpp"
#include "mcp/mcp_server.hpp"
#include "support/testenv.hpp"
#include "system/system.hpp"
#include "text.hpp"
#include "tools/tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zarv;
using mcp_server::Json;
using zarv::testing::IsolatedTest;
using zarv::testing::write_file;

// ---- session identity ----------------------------------------------------------------

class IdentityTest : public IsolatedTest {
protected:
    // A project folder with its database file.
    fs::path project() {
        // Creates root()/proj with an empty database file at .zarv/zarv.db; nothing here writes
        // content into it, so these tests depend only on the file existing as a file.
        fs::path p = root() / "proj";
        write_file(p / ".zarv" / "zarv.db", "");
        return p;
    }
};

// Runs call and returns the ToolError's message, or "(no error)" if the call returns normally; any
// other exception type is not caught here and escapes to gtest, which fails the test.
std::string tool_error(const std::function<void()>& call) {
    try {
        call();
    } catch (const tools::ToolError& e) {
        return e.what();
    }
    return "(no error)";
}

// Each case passes its own Env map, so the process environment plays no part; an unset and an
// empty ZARV_PROJECT_ROOT share one message, while a path with no database gets the "No zarv
// database at" text.
TEST_F(IdentityTest, ProjectRootRefusals) {
    fs::path folder = root() / "empty";
    // Because zarv.db is made a directory, this case shows that a path merely existing under that
    // name is still refused.
    fs::create_directories(folder / ".zarv" / "zarv.db");  // a folder, not a file
    // Shared by the unset and the empty-string cases, which must give identical text.
    const std::string unset = "ZARV_PROJECT_ROOT is not set. Sessions must be launched by the zarv host.";
    struct Case {
        tools::Env env;
        std::string message;
    } cases[] = {
        {{}, unset},
        {{{"ZARV_PROJECT_ROOT", ""}}, unset},
        {{{"ZARV_PROJECT_ROOT", (root() / "none").string()}},
         "No zarv database at " + (root() / "none/.zarv/zarv.db").string() + ". Run 'zarv start' first."},
        {{{"ZARV_PROJECT_ROOT", folder.string()}},
         "No zarv database at " + (folder / ".zarv/zarv.db").string() + ". Run 'zarv start' first."},
        // The path is shown in its normal form.
        {{{"ZARV_PROJECT_ROOT", root().string() + "//none/./"}},
         "No zarv database at " + (root() / "none/.zarv/zarv.db").string() + ". Run 'zarv start' first."},
    };
    // tool_error turns each refusal into its message, so one mismatch reports the expected and the
    // actual text side by side.
    for (const auto& c : cases)
        EXPECT_EQ(tool_error([&] { tools::resolve_project_root(c.env); }), c.message);
}

// The root is handed back exactly as written: links are not resolved and relative paths are not
// made absolute.
TEST_F(IdentityTest, ProjectRootIsReturnedAsGiven) {
    fs::path p = project();
    // The expected result is root()/link rather than p, which shows the link is kept as written
    // rather than followed back to the project.
    fs::create_directory_symlink(p, root() / "link");
    EXPECT_EQ(tools::resolve_project_root(tools::Env{{"ZARV_PROJECT_ROOT", (root() / "link").string()}}),
              root() / "link");
    // A relative root stays relative; a database file behind a link counts.
    fs::create_directories(root() / "rel" / ".zarv");
    // Here the database file itself is a symlink into the project, and the refusal rules still
    // accept it.
    fs::create_symlink(p / ".zarv" / "zarv.db", root() / "rel" / ".zarv" / "zarv.db");
    fs::path before = fs::current_path();
    // The working directory moves to root() so that "rel" names root()/rel; EXPECT_EQ is
    // non-fatal, so the restore on the next lines still runs if it fails.
    fs::current_path(root());
    EXPECT_EQ(tools::resolve_project_root(tools::Env{{"ZARV_PROJECT_ROOT", "rel"}}), fs::path("rel"));
    fs::current_path(before);
    // Without a map the process environment is read at the time of the call;
    // with one, only the map.
    setenv("ZARV_PROJECT_ROOT", p.c_str(), 1);
    // With ZARV_PROJECT_ROOT now set in the process, the no-argument call finds p, yet an empty
    // Env map on the next line still refuses, because a given map is read instead of the process
    // environment.
    EXPECT_EQ(tools::resolve_project_root(), p);
    EXPECT_NE(tool_error([] { tools::resolve_project_root(tools::Env{}); }), "(no error)");
}

// Every accepted spelling here gives 7: the TASK- prefix in either case, a bare number with or
// without leading zeros, and surrounding spaces.
TEST_F(IdentityTest, TaskIdFromTheEnvironment) {
    for (const char* value : {"TASK-007", "task-7", "7", "  7 "})
        EXPECT_EQ(tools::resolve_task_id(tools::Env{{"ZARV_TASK_ID", value}}), 7) << value;
    // The unset and empty cases share this message, which names complete_task since only worker
    // sessions carry a task id.
    const std::string unset = "ZARV_TASK_ID is not set: complete_task is for worker sessions only.";
    EXPECT_EQ(tool_error([] { tools::resolve_task_id(tools::Env{}); }), unset);
    EXPECT_EQ(tool_error([] { tools::resolve_task_id(tools::Env{{"ZARV_TASK_ID", ""}}); }), unset);
    // "0", "abc" and the bare prefix "TASK-" are each refused; the message quotes the raw value,
    // and ADD_FAILURE flags any value that returns instead of throwing.
    for (const char* value : {"0", "abc", "TASK-"}) {
        try {
            tools::resolve_task_id(tools::Env{{"ZARV_TASK_ID", value}});
            ADD_FAILURE() << value;
        } catch (const tools::ToolError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid task id: '" + std::string(value) + "'");
            // The data layer's refusal is kept as the cause.
            EXPECT_THROW(std::rethrow_if_nested(e), db::ZarvDataError);
        }
    }
}

// ZARV_ROLE is used verbatim when non-empty, with spaces and case kept; otherwise any
// ZARV_TASK_ID, even an invalid one like "abc", makes the role "worker"; with neither the role is
// "zuz".
TEST_F(IdentityTest, RoleRules) {
    struct Case {
        tools::Env env;
        std::string role;
    } cases[] = {
        {{{"ZARV_ROLE", "qa"}}, "qa"},
        {{{"ZARV_ROLE", " qa"}}, " qa"},
        {{{"ZARV_ROLE", ""}, {"ZARV_TASK_ID", "TASK-001"}}, "worker"},
        {{{"ZARV_TASK_ID", "abc"}}, "worker"},
        {{}, "zuz"},
        {{{"ZARV_ROLE", "Odd"}, {"ZARV_TASK_ID", "TASK-001"}}, "Odd"},
    };
    // Each case passes its own map, so the setenv calls below cannot leak into these expectations.
    for (const auto& c : cases) EXPECT_EQ(tools::role(c.env), c.role);
    // A given map replaces the process environment entirely.
    setenv("ZARV_ROLE", "qa", 1);
    setenv("ZARV_TASK_ID", "TASK-001", 1);
    // Both variables are set in the process, and a non-empty ZARV_ROLE wins over the task id,
    // giving "qa".
    EXPECT_EQ(tools::role(), "qa");
    // An empty map ignores both process variables and falls through to the default "zuz".
    EXPECT_EQ(tools::role(tools::Env{}), "zuz");
}

// ---- errors, records and the command-line cap ----------------------------------------------

TEST(ToolRecordsTest, SuspensionIsARefusalAndRecordsHaveTheirDefaults) {
    // Catching SubmissionSuspended as ToolError shows it derives from it and keeps its message
    // unchanged.
    try {
        throw tools::SubmissionSuspended("Stop here.");
    } catch (const tools::ToolError& e) {
        EXPECT_STREQ(e.what(), "Stop here.");
    }
    // Only three fields are given, so depends_on takes its default and starts empty.
    tools::CreatedTask created{"TASK-001", "docs/TASKS/TASK-001.md", "abc"};
    EXPECT_TRUE(created.depends_on.empty());
    // already_submitted is left out of the initialiser and so defaults to false.
    tools::CompletedTask completed{"TASK-001", "awaiting_publication", std::nullopt, "abc"};
    EXPECT_FALSE(completed.already_submitted);
}

// over_cap returns nullopt when there is no cap or when the texts' combined count is at most the
// cap, and otherwise the refusal text with both numbers grouped by thousands.
TEST(OverCapTest, CountsTheTextsTogether) {
    auto chars = [](std::string_view s) { return static_cast<std::int64_t>(text::length(s)); };
    // Builds the expected refusal; what, cap and length are spliced in unchanged, so callers pass
    // the grouped forms such as "8,000".
    auto msg = [](std::string what, std::string cap, std::string length) {
        return "On Windows " + what + " at most " + cap +
               " characters, since the text goes into the command that starts an agent and Windows limits that "
               "command to 32,767; this one has " +
               length + " (a \" counts as two).";
    };
    // Two copies give 10,000 characters and three give 15,000, which exceed caps of 8,000 and
    // 12,000 respectively.
    std::string five(5000, 'x');
    struct Case {
        std::optional<std::int64_t> cap;
        std::vector<std::string_view> texts;
        std::optional<std::string> result;
    } cases[] = {
        {std::nullopt, {std::string_view(five), std::string_view(five)}, std::nullopt},
        {0, {}, std::nullopt},
        {8000, {}, std::nullopt},
        {3, {"\u00e9\u00e9\u00e9"}, std::nullopt},  // characters, not bytes
        {3, {"abcd"}, msg("a note holds", "3", "4")},
        {999, {std::string_view(five).substr(0, 999)}, std::nullopt},
        {998, {std::string_view(five).substr(0, 999)}, msg("a note holds", "998", "999")},
        {8000, {std::string_view(five), std::string_view(five)}, msg("a note holds", "8,000", "10,000")},
        {12000, {std::string_view(five), std::string_view(five), std::string_view(five)},
         msg("a note holds", "12,000", "15,000")},
    };
    // The boundary is inclusive: 999 characters pass a cap of 999 but fail one of 998, and a cap
    // of 0 with no texts passes because the total is 0.
    for (const auto& c : cases) EXPECT_EQ(tools::detail::over_cap(c.cap, "a note holds", c.texts, chars), c.result);

    // On Windows a double quote counts as two.
    std::string quotes(4001, '"');
    auto windows = tools::detail::over_cap(8000, "findings hold", {quotes}, system::windows_limits::command_chars);
    ASSERT_TRUE(windows);
    EXPECT_EQ(*windows, msg("findings hold", "8,000", "8,002"));
    // The running system's count: characters, with no cap at all.
    EXPECT_EQ(tools::over_cap(system::caps::NOTE_CHARS, "a note holds", {five, five}), std::nullopt);
    // "abc" and "def" are summed to 6, one over the cap of 5, so the texts are counted together
    // rather than one by one.
    EXPECT_EQ(tools::over_cap(5, "a note holds", {"abc", "def"}), msg("a note holds", "5", "6"));

    // grouped puts a comma between each group of three digits counted from the right, and adds
    // none below 1,000.
    EXPECT_EQ(tools::detail::grouped(999), "999");
    EXPECT_EQ(tools::detail::grouped(1000), "1,000");
    EXPECT_EQ(tools::detail::grouped(1000000), "1,000,000");
}

// ---- the catalogue ----------------------------------------------------------------------------

Json golden() {
    // The golden catalogue lives in the source tree; if the read comes back empty the check fails
    // without stopping, and parsing then runs on the empty text.
    fs::path file = zarv::testing::source_dir() / "tests" / "mcp" / "mcp_server_tools.json";
    std::string content = zarv::testing::read_file(file);
    EXPECT_FALSE(content.empty()) << file;
    return json_text::parse(content);
}

// Collects the tool names in the order the server lists them, which is the order the role tests
// compare.
std::vector<std::string> names(const mcp_server::Server& server) {
    std::vector<std::string> out;
    for (const auto& tool : server.tools()) out.push_back(tool.name);
    return out;
}

// Each listing is compared as an indented dump, so a difference shows as readable text instead of
// one long line.
TEST(CatalogueTest, EveryToolIsListedExactlyAsDeclared) {
    Json expected = golden();
    mcp_server::Server server = mcp_server::build_server();
    Json listed = Json::array();
    for (const auto& tool : server.tools()) listed.push_back(tool.listing());
    // The build with no role offers all twelve tools, matching the golden file entry for entry by
    // index.
    ASSERT_EQ(listed.size(), 12u);
    for (std::size_t i = 0; i < listed.size(); ++i)
        EXPECT_EQ(json_text::dump(listed[i], json_text::Style::Indented, false),
                  json_text::dump(expected["tools"][i], json_text::Style::Indented, false));
    // The server's instructions must equal the golden file's "instructions" text exactly.
    EXPECT_EQ(std::string(mcp_server::INSTRUCTIONS), expected["instructions"].get<std::string>());
    // The catalogue's texts carry their typographic characters.
    EXPECT_NE(listed[1]["description"].get<std::string>().find("Session complete \u2026 Stop here"), std::string::npos);
}

// A known role sees a subset of the tools in the same relative order as all; a role that matches
// none of them, such as "QA" (roles are case-sensitive) or the empty string, and no role at all,
// each see all twelve.
TEST(CatalogueTest, EachRoleSeesItsToolsInRegistrationOrder) {
    const std::vector<std::string> all{"create_task_card", "complete_task",  "list_tasks",     "cancel_task",
                                       "publish_task",     "send_back_task", "write_report",   "call_apm",
                                       "request_review",   "finish_review",  "qa_verdict",     "complete_apm_run"};
    struct Case {
        std::optional<std::string> role;
        std::vector<std::string> tools;
    } cases[] = {
        {"zuz",
         {"create_task_card", "list_tasks", "cancel_task", "publish_task", "send_back_task", "write_report",
          "call_apm", "request_review"}},
        {"apm", {"list_tasks", "write_report", "request_review", "complete_apm_run"}},
        {"worker", {"complete_task", "write_report"}},
        {"qa", {"list_tasks", "qa_verdict"}},
        {"zuz_review", {"finish_review"}},
        {"apm_review", {"finish_review"}},
        {"QA", all},
        {"", all},
        {std::nullopt, all},
    };
    // The case's role, or "none", labels any failure so the failing row can be found.
    for (const auto& c : cases) EXPECT_EQ(names(mcp_server::build_server(c.role)), c.tools) << c.role.value_or("none");
    // ALL_TOOLS as a set has exactly the twelve names, so adding a tool without listing it here
    // fails this check.
    EXPECT_EQ(mcp_server::ALL_TOOLS, std::set<std::string>(all.begin(), all.end()));
}

// ---- the protocol ----------------------------------------------------------------------------

// Sends one line to the server and reads its answer (null when none is due).
Json ask(const mcp_server::Server& server, const std::string& line) {
    auto answer = server.handle_line(line);
    if (!answer) return nullptr;
    EXPECT_EQ(answer->find('\n'), std::string::npos);
    return json_text::parse(*answer);
}

// The params key is left out entirely when params is null, so requests without params reach the
// server in that form.
Json request(std::int64_t id, const std::string& method, const Json& params = nullptr) {
    Json r{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) r["params"] = params;
    return r;
}

// Renders a message compactly on one line, as a client would send it.
std::string line_of(const Json& message) { return json_text::dump(message, json_text::Style::Compact, false); }

// Checks that the answer echoes the request's id, then returns the result, or the whole answer
// when it is a protocol error so result_text can flag it.
Json call(const mcp_server::Server& server, const std::string& tool, const Json& arguments, std::int64_t id = 7) {
    Json answer = ask(server, line_of(request(id, "tools/call", Json{{"name", tool}, {"arguments", arguments}})));
    EXPECT_EQ(answer["id"], id);
    return answer.contains("result") ? answer["result"] : answer;
}

// A tool result's text, marked with "ERROR: " when it is an error result.
std::string result_text(const Json& result) {
    // Only the first content item's text is read; a protocol error has no content and is reported
    // with its whole line.
    if (!result.contains("content")) return "NOT A RESULT: " + line_of(result);
    std::string text = result["content"][0]["text"].get<std::string>();
    return result["isError"].get<bool>() ? "ERROR: " + text : text;
}

// Known versions are echoed; an unknown date, an empty string, a number or null each get
// 2025-11-25, the newest of the four accepted here.
TEST(ProtocolTest, InitializeNegotiatesTheVersion) {
    mcp_server::Server server = mcp_server::build_server("qa");
    struct Case {
        Json requested;
        std::string answered;
    } cases[] = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
        {42, "2025-11-25"},           {nullptr, "2025-11-25"},
    };
    for (const auto& c : cases) {
        Json params{{"protocolVersion", c.requested},
                    {"capabilities", Json::object()},
                    {"clientInfo", Json{{"name", "test"}, {"version", "1"}}}};
        Json answer = ask(server, line_of(request(1, "initialize", params)));
        ASSERT_TRUE(answer.contains("result")) << line_of(answer);
        const Json& result = answer["result"];
        EXPECT_EQ(result["protocolVersion"], c.answered);
        // serverInfo is fixed, whatever the client sends in clientInfo.
        EXPECT_EQ(result["serverInfo"], (Json{{"name", "zarv"}, {"version", "0.8.6"}}));
        EXPECT_EQ(result["instructions"], std::string(mcp_server::INSTRUCTIONS));
        EXPECT_TRUE(result["capabilities"].contains("tools"));
    }
}

// An answer's id is null when the line cannot be read or its id is not a usable value (an object);
// otherwise the request's id is echoed, even when jsonrpc is "1.0" or method is not a string.
TEST(ProtocolTest, ProtocolErrorsAreAnsweredAndServingGoesOn) {
    mcp_server::Server server = mcp_server::build_server("qa");
    struct Case {
        std::string line;
        Json id;
        int code;  // 0: no answer at all
    } cases[] = {
        {"{not json", nullptr, mcp_server::PARSE_ERROR},
        {"\xff\xfe{", nullptr, mcp_server::PARSE_ERROR},
        {"[1, 2]", nullptr, mcp_server::INVALID_REQUEST},
        {"17", nullptr, mcp_server::INVALID_REQUEST},
        {R"({"jsonrpc": "2.0", "id": 3})", nullptr, mcp_server::INVALID_REQUEST},
        {R"({"jsonrpc": "1.0", "id": 3, "method": "ping"})", 3, mcp_server::INVALID_REQUEST},
        {R"({"jsonrpc": "2.0", "id": 3, "method": 5})", 3, mcp_server::INVALID_REQUEST},
        {R"({"jsonrpc": "2.0", "id": {"a": 1}, "method": "ping"})", nullptr, mcp_server::INVALID_REQUEST},
        {R"({"jsonrpc": "2.0", "id": "x", "method": "resources/list"})", "x", mcp_server::METHOD_NOT_FOUND},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": []})", 4, mcp_server::INVALID_PARAMS},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {}})", 4, mcp_server::INVALID_PARAMS},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "nope"}})", 4,
         mcp_server::INVALID_PARAMS},
        // A tool the role is not offered is unknown.
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "create_task_card"}})", 4,
         mcp_server::INVALID_PARAMS},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "list_tasks", "arguments": 3}})",
         4, mcp_server::INVALID_PARAMS},
        // Notifications, responses and empty lines get no answer.
        {R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", nullptr, 0},
        {R"({"jsonrpc": "2.0", "method": "notifications/whatever", "params": 3})", nullptr, 0},
        {R"({"jsonrpc": "2.0", "id": 9, "result": {}})", nullptr, 0},
        {"", nullptr, 0},
        {"   \r", nullptr, 0},
    };
    // ASSERT_TRUE stops the test at the first case that does not give an object, since the checks
    // after it would index into null.
    for (const auto& c : cases) {
        Json answer = ask(server, c.line);
        // Code 0 marks notifications, stray responses and blank or whitespace-only lines, for
        // which handle_line returns nothing.
        if (c.code == 0) {
            EXPECT_TRUE(answer.is_null()) << c.line << " -> " << line_of(answer);
            continue;
        }
        ASSERT_TRUE(answer.is_object()) << c.line;
        EXPECT_EQ(answer["jsonrpc"], "2.0") << c.line;
        EXPECT_EQ(answer["id"], c.id) << c.line;
        EXPECT_EQ(answer["error"]["code"], c.code) << c.line;
        EXPECT_TRUE(answer["error"]["message"].is_string()) << c.line;
    }
    // After every error above the same server still answers ping, with a string id kept as a
    // string.
    EXPECT_EQ(ask(server, R"({"jsonrpc": "2.0", "id": "p", "method": "ping"})"),
              (Json{{"jsonrpc", "2.0"}, {"id", "p"}, {"result", Json::object()}}));
}

// A worker sees complete_task and write_report, which are golden entries 1 and 6 in the full
// registration order.
TEST(ProtocolTest, ToolsListAnswersTheRolesTools) {
    Json answer = ask(mcp_server::build_server("worker"), line_of(request(2, "tools/list", Json::object())));
    ASSERT_EQ(answer["result"]["tools"].size(), 2u);
    EXPECT_EQ(answer["result"]["tools"][0], golden()["tools"][1]);
    EXPECT_EQ(answer["result"]["tools"][1], golden()["tools"][6]);
}

// ---- tool calls ----------------------------------------------------------------------------

// Stand-ins for the tools' logic that record what they were given.
struct Recorder {
    // Holds one label per call into the operations, so tests can check both what reached the
    // tools' logic and in what order; the root-resolving operation adds "root" before a tool's own
    // label.
    std::vector<std::string> calls;
    // Returned as the project root and shown in the create label, which is how tests see that the
    // resolved root was passed through.
    fs::path root = "/project";
    // When set, the root operation throws a ToolError about a vanished database, which the order
    // test uses to see which step each tool runs first.
    bool root_fails = false;

    // Every lambda captures this, so the Recorder must outlive any server built from these
    // operations.
    mcp_server::Operations operations() {
        mcp_server::Operations ops;
        ops.resolve_project_root = [this](const std::optional<tools::Env>&) {
            calls.push_back("root");
            if (root_fails) throw tools::ToolError("No zarv database at /gone/.zarv/zarv.db. Run 'zarv start' first.");
            return root;
        };
        // Always returns 5 as the session's task id.
        ops.resolve_task_id = [this](const std::optional<tools::Env>&) -> std::int64_t {
            calls.push_back("task id");
            return 5;
        };
        ops.create_task_card = [this](const fs::path& r, const std::string& name, const std::string& agent,
                                      const std::string& body, const std::string& complexity,
                                      const std::optional<std::vector<std::string>>& plan_refs,
                                      const std::optional<tools::Env>& env,
                                      const std::optional<std::vector<std::string>>& depends_on) {
            // Records each argument and whether each optional is present, with list sizes instead
            // of contents.
            calls.push_back("create " + r.string() + " " + name + " " + agent + " " + body + " " + complexity +
                            " plan_refs=" + (plan_refs ? std::to_string(plan_refs->size()) : "none") +
                            " env=" + (env ? "given" : "none") +
                            " depends_on=" + (depends_on ? std::to_string(depends_on->size()) : "none"));
            std::vector<std::int64_t> deps;
            // Whatever depends_on holds, the record lists tasks 3 and 12, so the reply's
            // dependency list comes from the record rather than from the request.
            if (depends_on) deps = {3, 12};
            return tools::CreatedTask{"TASK-013", "docs/TASKS/TASK-013.md", "0123456789abcdef", deps};
        };
        ops.complete_task = [this](const fs::path&, std::int64_t task, const std::string& changes,
                                   const std::string& notes, const std::optional<tools::Env>&) {
            calls.push_back("complete " + std::to_string(task) + " " + changes + " " + notes);
            // The value "again" returns a record already submitted with status "done", so the
            // already-submitted reply can be tested.
            bool again = changes == "again";
            return tools::CompletedTask{"TASK-005", again ? "done" : "awaiting_publication", 12,
                                        "fedcba9876543210", again};
        };
        ops.list_tasks = [this](const fs::path&, const std::optional<std::string>& plan_ref) {
            calls.push_back("list " + plan_ref.value_or("none"));
            // "broken" raises a data error to test how a failure not raised as a ToolError is
            // reported.
            if (plan_ref == "broken") throw db::ZarvDataError("The database is too new.");
            return Json{{"tasks", Json::array()}, {"older_finished", Json{{"done", 0}, {"cancelled", 0}}}};
        };
        ops.cancel_task = [this](const fs::path&, std::int64_t task, const std::string& reason,
                                 const std::optional<tools::Env>&) {
            calls.push_back("cancel " + std::to_string(task) + " " + reason);
            // Task 404 raises TaskNotFoundError, so a refusal from the data layer can be told
            // apart from the generic error path.
            if (task == 404) throw db::TaskNotFoundError("No such task: TASK-404");
            return orchestrator::CancelResult{"TASK-007", "Login form", "running", true};
        };
        ops.publish_task = [this](const fs::path&, std::int64_t task, const std::optional<tools::Env>&) {
            calls.push_back("publish " + std::to_string(task));
            return std::string("TASK-007 will be published.");
        };
        ops.send_back_task = [this](const fs::path&, std::int64_t task, const std::string& note,
                                    const std::optional<tools::Env>&) {
            calls.push_back("send back " + std::to_string(task) + " " + note);
            return std::string("Sent back.");
        };
        ops.write_report = [this](const fs::path&, const std::string& title, const std::string&,
                                  const std::optional<tools::Env>&) {
            calls.push_back("report " + title);
            return std::string("docs/REPORTS/REPORT-001-x.md");
        };
        ops.qa_verdict = [this](const fs::path&, const std::string& verdict, const std::string&,
                                const std::optional<tools::Env>&) -> std::string {
            calls.push_back("verdict " + verdict);
            // "operator" raises the suspension, a ToolError subclass, while "recheck" raises a
            // plain runtime_error.
            if (verdict == "operator") throw tools::SubmissionSuspended("The task was cancelled meanwhile. Stop here.");
            if (verdict == "recheck") throw std::runtime_error("disk full");
            return "Verdict recorded. Stop here.";
        };
        ops.complete_apm_run = [this](const fs::path&, const std::optional<tools::Env>&) {
            calls.push_back("apm done");
            return std::string("Run ended. Stop here.");
        };
        return ops;
    }
};

// card holds valid create_task_card arguments; with copies it and either removes one key or
// replaces its value, so each case differs from a valid call in one place only.
TEST(ToolCallTest, ArgumentsAreCheckedAgainstTheSchema) {
    Recorder rec;
    mcp_server::Server server = mcp_server::build_server(std::nullopt, rec.operations());
    Json card{{"name", "N"}, {"assigned_agent", "worker"}, {"body", "B"}, {"complexity", "low"}};
    auto with = [&](const char* key, const Json& value) {
        Json a = card;
        if (value.is_discarded()) a.erase(key);
        else a[key] = value;
        return a;
    };
    // A discarded Json value serves only as the marker telling with to erase the key.
    const Json removed = Json(Json::value_t::discarded);
    struct Case {
        std::string tool;
        Json arguments;
        std::string reply;
    } cases[] = {
        {"create_task_card", with("name", removed), "ERROR: 'name' is required."},
        {"create_task_card", with("complexity", removed), "ERROR: 'complexity' is required."},
        {"create_task_card", with("name", 5), "ERROR: 'name' must be a string, got 5."},
        {"create_task_card", with("body", nullptr), "ERROR: 'body' must be a string, got None."},
        {"create_task_card", with("assigned_agent", "qa"), "ERROR: 'assigned_agent' must be one of worker, got 'qa'."},
        {"create_task_card", with("complexity", "huge"),
         "ERROR: 'complexity' must be one of low, medium, high, extreme, got 'huge'."},
        {"create_task_card", with("plan_refs", "v1"), "ERROR: 'plan_refs' must be a list of strings or null, got 'v1'."},
        {"create_task_card", with("depends_on", Json::array({3})),
         "ERROR: 'depends_on' must be a list of strings or null, got [3]."},
        {"list_tasks", Json{{"plan_ref", 1}}, "ERROR: 'plan_ref' must be a string or null, got 1."},
        {"qa_verdict", Json{{"verdict", "maybe"}, {"findings", "F"}},
         "ERROR: 'verdict' must be one of pass, fix, recheck, operator, got 'maybe'."},
        {"complete_task", Json{{"changes_applied", "C"}}, "ERROR: 'notes' is required."},
    };
    // The messages show each value's kind: null is shown as None, strings quoted, numbers and
    // lists as written, and allowed values in their declared order.
    for (const auto& c : cases) EXPECT_EQ(result_text(call(server, c.tool, c.arguments)), c.reply) << line_of(c.arguments);
    // No refused call reached the tools' logic.
    EXPECT_TRUE(rec.calls.empty());
    // Optional parameters may be left out or given as null; unknown ones are passed over.
    EXPECT_EQ(result_text(call(server, "list_tasks", Json::object())).substr(0, 1), "{");
    EXPECT_EQ(result_text(call(server, "list_tasks", Json{{"plan_ref", nullptr}, {"extra", 1}})).substr(0, 1), "{");
    EXPECT_EQ(result_text(call(server, "complete_apm_run", Json::object())), "Run ended. Stop here.");
    // A tools/call with no arguments key at all is treated as empty arguments.
    EXPECT_EQ(result_text(ask(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"complete_apm_run"}})")["result"]),
              "Run ended. Stop here.");
}

// Replies are built from the returned records: a commit hash is cut to its first 8 characters, so
// "0123456789abcdef" shows as 01234567.
TEST(ToolCallTest, RepliesAreComposedFromTheRecords) {
    Recorder rec;
    mcp_server::Server server = mcp_server::build_server(std::nullopt, rec.operations());
    Json card{{"name", "N"}, {"assigned_agent", "worker"}, {"body", "B"}, {"complexity", "low"}};
    const std::string created = "Created TASK-013 (docs/TASKS/TASK-013.md), committed as 01234567. It stays "
                                "'pending' until it is started (by the operator, or by AUTO-FLOW when it is on).";
    EXPECT_EQ(result_text(call(server, "create_task_card", card)), created);
    Json with_deps = card;
    // Both "TASK-003" and plain "12" are accepted; the reply names the record's tasks 3 and 12 as
    // TASK-003 and TASK-012.
    with_deps["depends_on"] = Json::array({"TASK-003", "12"});
    with_deps["plan_refs"] = Json::array({"v1-2"});
    EXPECT_EQ(result_text(call(server, "create_task_card", with_deps)),
              created + " It starts only after these are published: TASK-003, TASK-012.");
    // Each call first adds "root", so the two create calls sit at indices 1 and 3; left-out
    // optionals arrive as none, and env is none in both.
    EXPECT_EQ(rec.calls[1], "create /project N worker B low plan_refs=none env=none depends_on=none");
    EXPECT_EQ(rec.calls[3], "create /project N worker B low plan_refs=1 env=none depends_on=2");

    EXPECT_EQ(result_text(call(server, "complete_task", Json{{"changes_applied", "C"}, {"notes", "N"}})),
              "Session complete. TASK-005 is now 'awaiting_publication'. Stop here \u2014 do not take any further "
              "action.");
    // For an already submitted task the reply gives the shortened commit "fedcba98" instead of the
    // status text.
    EXPECT_EQ(result_text(call(server, "complete_task", Json{{"changes_applied", "again"}, {"notes", "N"}})),
              "Already submitted as fedcba98. Stop here.");
    // The lower-case "task-7" is accepted, and the reply uses the record's id and its earlier
    // status "running".
    EXPECT_EQ(result_text(call(server, "cancel_task", Json{{"task_id", "task-7"}, {"reason", "R"}})),
              "TASK-007 cancelled (was 'running').");
    EXPECT_EQ(result_text(call(server, "write_report", Json{{"title", "T"}, {"body", "B"}})),
              "Report written: docs/REPORTS/REPORT-001-x.md");
    EXPECT_EQ(result_text(call(server, "publish_task", Json{{"task_id", "TASK-007"}})), "TASK-007 will be published.");
    EXPECT_EQ(result_text(call(server, "send_back_task", Json{{"task_id", "7"}, {"note", "Fix"}})), "Sent back.");
    EXPECT_EQ(result_text(call(server, "qa_verdict", Json{{"verdict", "pass"}, {"findings", "F"}})),
              "Verdict recorded. Stop here.");

    // The task list is the call's structured result, and its text too.
    Json listed = call(server, "list_tasks", Json{{"plan_ref", "v1-2"}});
    EXPECT_EQ(listed["structuredContent"],
              (Json{{"tasks", Json::array()}, {"older_finished", Json{{"done", 0}, {"cancelled", 0}}}}));
    EXPECT_EQ(json_text::parse(listed["content"][0]["text"].get<std::string>()), listed["structuredContent"]);
    EXPECT_FALSE(listed["isError"].get<bool>());

}

// ToolError messages, TaskNotFoundError and invalid ids pass through unchanged; other failures,
// including the list tool's data error and a runtime_error, get the prefix "Error executing tool
// <name>: ".
TEST(ToolCallTest, RefusalsBecomeToolErrorsAndServingGoesOn) {
    Recorder rec;
    mcp_server::Server server = mcp_server::build_server(std::nullopt, rec.operations());
    struct Case {
        std::string tool;
        Json arguments;
        std::string reply;
    } cases[] = {
        // A refusal of the tools' logic, its subclass included: the message unchanged.
        {"qa_verdict", Json{{"verdict", "operator"}, {"findings", "F"}},
         "ERROR: The task was cancelled meanwhile. Stop here."},
        // A task id the data layer refuses, and a data error of the tool, in the three tools that take one.
        {"cancel_task", Json{{"task_id", "seven"}, {"reason", "R"}}, "ERROR: Invalid task id: 'seven'"},
        {"publish_task", Json{{"task_id", "TASK-0"}}, "ERROR: Invalid task id: 'TASK-0'"},
        {"send_back_task", Json{{"task_id", ""}, {"note", "N"}}, "ERROR: Invalid task id: ''"},
        {"cancel_task", Json{{"task_id", "404"}, {"reason", "R"}}, "ERROR: No such task: TASK-404"},
        // Any other error is answered as well, as an error of the tool.
        {"list_tasks", Json{{"plan_ref", "broken"}}, "ERROR: Error executing tool list_tasks: The database is too new."},
        {"qa_verdict", Json{{"verdict", "recheck"}, {"findings", "F"}}, "ERROR: Error executing tool qa_verdict: disk full"},
    };
    for (const auto& c : cases) EXPECT_EQ(result_text(call(server, c.tool, c.arguments)), c.reply) << c.tool;
    // A ping after all these failures still answers, showing none of them stopped the server.
    EXPECT_EQ(ask(server, R"({"jsonrpc":"2.0","id":1,"method":"ping"})")["result"], Json::object());
}

// A line nested deeper than the reader allows, or holding a number beyond a
// double, is a parse error like any malformed line, however deep it goes (a
// copy or print of such a value overflowed the stack); the server goes on.
TEST(ProtocolTest, ExtremeLinesAreParseErrors) {
    Recorder rec;
    mcp_server::Server server = mcp_server::build_server(std::nullopt, rec.operations());
    // Wraps a raw plan_ref value in a full list_tasks request, so only that value makes the line
    // unreadable.
    auto list_call = [](const std::string& plan_ref) {
        return R"({"jsonrpc": "2.0", "id": 8, "method": "tools/call", "params": {"name": "list_tasks", "arguments": {"plan_ref": )" +
               plan_ref + "}}}";
    };
    // Builds depth nested objects around the number 1, closed with the same number of braces.
    auto objects = [](std::size_t depth) {
        std::string out;
        for (std::size_t i = 0; i < depth; ++i) out += "{\"a\": ";
        return out + "1" + std::string(depth, '}');
    };
    const std::vector<std::string> lines = {
        list_call(std::string(70'000, '[') + std::string(70'000, ']')),
        list_call(objects(100'000)),
        std::string(300'000, '[') + std::string(300'000, ']'),
        std::string(300'000, '{'),
        R"({"jsonrpc": "2.0", "id": 8, "method": "ping", "params": {"n": 1e400}})",
        list_call("-1e400"),
    };
    for (const std::string& line : lines) {
        Json answer = ask(server, line);
        EXPECT_EQ(answer, (Json{{"jsonrpc", "2.0"}, {"id", nullptr},
                                {"error", Json{{"code", mcp_server::PARSE_ERROR}, {"message", "Parse error"}}}}))
            << line.substr(0, 80);
    }
    // No list call reached the tools' logic for any of the lines above.
    EXPECT_TRUE(rec.calls.empty());
    // Nesting within the limit is read as usual.
    EXPECT_EQ(result_text(call(server, "list_tasks", Json{{"plan_ref", "v1"}, {"deep", json_text::read(std::string(200, '[') + std::string(200, ']'))}})).substr(0, 1), "{");
    EXPECT_EQ(ask(server, R"({"jsonrpc":"2.0","id":1,"method":"ping"})")["result"], Json::object());
}

// A lone surrogate escape, which JavaScript's JSON.stringify writes for a
// broken character, reads as U+FFFD like a byte that is not UTF-8: the
// request is answered with its own id.
TEST(ProtocolTest, BrokenCharactersInTextsReadAsReplacements) {
    Recorder rec;
    mcp_server::Server server = mcp_server::build_server(std::nullopt, rec.operations());
    struct Case {
        std::string plan_ref;  // as written on the line, quotes included
        std::string read;
    } cases[] = {
        {R"("a\ud800b")", "a\uFFFDb"},
        {R"("\udfff")", "\uFFFD"},
        {R"("\ud83d")", "\uFFFD"},
        {"\"a\xff" "b\"", "a\uFFFDb"},
        {R"("\ud83d\ude00 and \\ud800")", "\U0001F600 and \\ud800"},
    };
    for (const Case& c : cases) {
        // Cleared per case so the comparison below sees only this call's root and list labels.
        rec.calls.clear();
        std::string line = R"({"jsonrpc": "2.0", "id": "s-1", "method": "tools/call", "params": {"name": "list_tasks", "arguments": {"plan_ref": )" +
                           c.plan_ref + "}}}";
        Json answer = ask(server, line);
        EXPECT_EQ(answer["id"], "s-1") << c.plan_ref;
        EXPECT_FALSE(answer["result"]["isError"].get<bool>()) << c.plan_ref;
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"root", "list " + c.read})) << c.plan_ref;
    }
    // In a member name or the id too.
    Json answer = ask(server, R"({"jsonrpc": "2.0", "id": "x\udc00", "method": "ping", "params": {"\ud800": 1}})");
    EXPECT_EQ(answer["id"], "x\uFFFD");
    EXPECT_EQ(answer["result"], Json::object());
}

// Reading a line costs time in proportion to its length, however many
// members an object has: 300,000 of them (an 870 KB line took 14 s when
// every member was looked up among those before it).
TEST(ProtocolTest, AnObjectOfManyMembersIsReadInOnePass) {
    Recorder rec;
    mcp_server::Server server = mcp_server::build_server(std::nullopt, rec.operations());
    // 300,000 unknown keys after plan_ref; the 60-second bound is loose, meant only to catch work
    // that grows with the square of the member count.
    std::string arguments = R"({"plan_ref": "v1")";
    for (int i = 0; i < 300'000; ++i) arguments += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
    arguments += "}";
    const std::string line =
        R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "list_tasks", "arguments": )" +
        arguments + "}}";
    auto started = std::chrono::steady_clock::now();
    Json answer = ask(server, line);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 60.0) << "a line of 300,000 members took " << seconds << " s";
    EXPECT_EQ(answer["id"], 9);
    // The unknown keys are ignored, so the list call sees only plan_ref "v1".
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"root", "list v1"}));
}

TEST(ToolCallTest, TheRealToolsRefuseUntilTheyAreBuilt) {
    // Without stand-ins the tools module's own functions are called.
    zarv::testing::TempDir dir;
    // An empty database file is enough to pass the root check, so the reply comes from the tools
    // module's own list function.
    write_file(dir.path() / ".zarv" / "zarv.db", "");
    setenv("ZARV_PROJECT_ROOT", dir.path().c_str(), 1);
    mcp_server::Server server = mcp_server::build_server("qa");
    std::string reply = result_text(call(server, "list_tasks", Json::object()));
    // Unset before the check so a failing expectation cannot leave the variable set for later
    // tests.
    unsetenv("ZARV_PROJECT_ROOT");
    // rfind with position 0 tests for a prefix: the reply must be an error result.
    EXPECT_EQ(reply.rfind("ERROR: ", 0), 0u) << reply;
}

TEST(ToolCallTest, ProjectAndIdAreReadInEachToolsOrder) {
    // With a project gone since the start and an invalid id, cancel_task
    // reports the project while publish_task and send_back_task report the id.
    Recorder rec;
    // Each call resolving the root now fails, so the reply shows whether a tool resolves the root
    // or reads the id first.
    rec.root_fails = true;
    mcp_server::Server server = mcp_server::build_server(std::nullopt, rec.operations());
    const std::string gone = "ERROR: No zarv database at /gone/.zarv/zarv.db. Run 'zarv start' first.";
    // cancel_task resolves the root before the id, so the database error wins over the invalid
    // "x".
    EXPECT_EQ(result_text(call(server, "cancel_task", Json{{"task_id", "x"}, {"reason", "R"}})), gone);
    // publish_task and send_back_task read the id first and refuse before asking for the root.
    EXPECT_EQ(result_text(call(server, "publish_task", Json{{"task_id", "x"}})), "ERROR: Invalid task id: 'x'");
    EXPECT_EQ(result_text(call(server, "send_back_task", Json{{"task_id", "x"}, {"note", "N"}})),
              "ERROR: Invalid task id: 'x'");
    // complete_task also hits the root failure, before the task-id operation is reached.
    EXPECT_EQ(result_text(call(server, "complete_task", Json{{"changes_applied", "C"}, {"notes", "N"}})), gone);
    // Nothing got past the failing step.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"root", "root"}));
}

// ---- the process entry -------------------------------------------------------------------------

class ServerMainTest : public IsolatedTest {
protected:
    // Holds the exit code and everything written to each stream.
    struct Outcome {
        int code;
        std::string out;
        std::string err;
    };
    // Runs mcp_server::main over string streams, so a whole session is one input string and its
    // outputs can be compared whole.
    Outcome serve(const std::string& input) {
        std::istringstream in(input);
        std::ostringstream out, err;
        int code = mcp_server::main(in, out, err);
        return {code, out.str(), err.str()};
    }
};

// With no project, main exits with 2 without answering, writes nothing to stdout, and puts one
// line prefixed "zarv mcp server: " on stderr.
TEST_F(ServerMainTest, WithoutAProjectItRefusesToStart) {
    Outcome r = serve(line_of(request(1, "tools/list")) + "\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zarv mcp server: ZARV_PROJECT_ROOT is not set. Sessions must be launched by the zarv host.\n");
    setenv("ZARV_PROJECT_ROOT", (root() / "nothing").c_str(), 1);
    // Even empty input is refused, because the project check comes before reading any line.
    r = serve("");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "zarv mcp server: No zarv database at " + (root() / "nothing/.zarv/zarv.db").string() +
                         ". Run 'zarv start' first.\n");
}

TEST_F(ServerMainTest, ServesTheSessionsRoleUntilTheInputEnds) {
    write_file(root() / "p" / ".zarv" / "zarv.db", "");
    setenv("ZARV_PROJECT_ROOT", (root() / "p").c_str(), 1);
    // Only the task id is set, so the role is worker and the list below shows two tools.
    setenv("ZARV_TASK_ID", "TASK-002", 1);  // no role: a worker
    std::string input =
        line_of(request(1, "initialize",
                        Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                             {"clientInfo", Json{{"name", "t"}, {"version", "1"}}}})) +
        "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" + "garbage\n" +
        line_of(request(2, "tools/list")) + "\r\n" +
        line_of(request(3, "tools/call", Json{{"name", "complete_task"}, {"arguments", Json{{"notes", 1}}}})) + "\n" +
        line_of(request(4, "ping"));  // the last line has no line end
    // The input holds six lines: the notification gets no answer, "garbage" gets a parse error, a
    // CRLF ending is accepted, and the unterminated last ping is still served.
    Outcome r = serve(input);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = text::split(r.out, "\n");
    // Five answers each end in a newline, so splitting leaves an empty last piece; the exit code
    // is 0 once the input ends.
    ASSERT_EQ(lines.size(), 6u) << r.out;  // five answers and the final line end
    EXPECT_EQ(lines.back(), "");
    EXPECT_EQ(json_text::parse(lines[0])["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(json_text::parse(lines[1])["error"]["code"], mcp_server::PARSE_ERROR);
    Json listed = json_text::parse(lines[2])["result"]["tools"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "complete_task");
    EXPECT_EQ(listed[1]["name"], "write_report");
    // notes is a number here, yet the reported problem is the absent changes_applied.
    EXPECT_EQ(result_text(json_text::parse(lines[3])["result"]), "ERROR: 'changes_applied' is required.");
    EXPECT_EQ(json_text::parse(lines[4])["id"], 4);
    // Every answer is plain ASCII: typographic characters go out escaped.
    for (unsigned char c : r.out) EXPECT_LT(c, 0x80);
}

// ---- the entry dispatch -----------------------------------------------------------------------------

TEST(EntryTest, ProgramNameAndFirstWordChooseTheEntry) {
    using bundle_main::Choice;
    using bundle_main::Entry;
    using W = std::vector<std::string>;
    struct Case {
        W argv;
        Choice choice;
    } cases[] = {
        {{"zarv-mcp"}, {Entry::ToolServer, {}}},
        {{"/opt/zarv/host/bin/zarv-mcp", "guard", "claude"}, {Entry::ToolServer, {}}},
        {{"zarv-mcp.exe", "launch"}, {Entry::ToolServer, {}}},
        {{"zarv-mcp", "start"}, {Entry::ToolServer, {}}},
        {{"zarv", "mcp"}, {Entry::ToolServer, {}}},
        {{"zarv", "mcp", "extra", "words"}, {Entry::ToolServer, {}}},
        {{"zarv", "MCP"}, {Entry::CommandLine, {"MCP"}}},
        {{"zarv-mcp2", "guard"}, {Entry::Guard, {"agy"}}},
        {{"zarv-mcp-old"}, {Entry::CommandLine, {}}},
        {{"Zarv-mcp", "status"}, {Entry::CommandLine, {"status"}}},
        {{"/zarv-mcp/zarv"}, {Entry::CommandLine, {}}},
        {{".zarv-mcp"}, {Entry::CommandLine, {}}},
        {{"zarv", "guard"}, {Entry::Guard, {"agy"}}},
        {{"zarv", "guard", "claude"}, {Entry::Guard, {"claude"}}},
        {{"zarv", "guard", "codex", "extra"}, {Entry::Guard, {"codex", "extra"}}},
        {{"zarv", "launch"}, {Entry::Launcher, {}}},
        {{"zarv", "launch", "Local\\job", "--", "claude"}, {Entry::Launcher, {"Local\\job", "--", "claude"}}},
        {{"zarv"}, {Entry::CommandLine, {}}},
        {{""}, {Entry::CommandLine, {}}},
        {{"zarv", "start", "guard"}, {Entry::CommandLine, {"start", "guard"}}},
        {{"zarv", "", "mcp"}, {Entry::CommandLine, {"", "mcp"}}},
    };
    for (const auto& c : cases) {
        Choice got = bundle_main::choose(c.argv);
        // The failure message names the program and first word, enough to find the failing row.
        EXPECT_TRUE(got == c.choice) << c.argv[0] << " " << (c.argv.size() > 1 ? c.argv[1] : "");
    }
}

// Both refusals go to stderr, which is captured so the usage line and the launcher's message can
// be checked while the status 2 is passed back unchanged.
TEST(EntryTest, TheChosenEntrysCodeIsReturned) {
    // The command line and the launcher are not part of this build yet: each
    // refuses with a usage status, which the dispatch hands back unchanged.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(bundle_main::main({"zarv"}), 2);
    EXPECT_EQ(bundle_main::main({"zarv", "launch", "job", "--", "x"}), 2);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("usage: zarv <command> [arguments]\n"), std::string::npos);
    EXPECT_NE(err.find("zarv launch: the launcher is not available on this system"), std::string::npos);
}

}  // namespace
