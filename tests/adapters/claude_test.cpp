// Claude Code's sessions: the command line of every role and permission
// level, typing a line, the version and sign-in checks, presets and models.

#include "adapters/claude.hpp"

#include "adapters/agent_assets.hpp"
#include "json_text.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include "support/agents.hpp"
#include "support/project_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace zarv::adapters::claude {
namespace {

namespace fs = std::filesystem;
using base::SpawnArgs;
using testing::EnvVar;
using testing::IsolatedTest;
using Json = nlohmann::ordered_json;
using Words = std::vector<std::string>;

// A single const adapter serves every test, so spawns, queries and table reads all go through
// const methods. Whatever differs between tests (the program override, the fake's answers) reaches
// it only through environment variables.
const ClaudeAdapter adapter;

// The JSON text of `s` as the session arguments write it.
std::string lit(const std::string& s) { return json_text::string_literal(s); }

// What every session's settings hold for the guard hook.
std::string hooks_text() {
    // The expected hook command is built with the same helper, from this test program's own path
    // plus "guard" and "claude". The comparison therefore follows that helper's quoting instead of
    // a hand-written string.
    std::string hook = system::claude_hook_line({agent_assets::own_program().string(), "guard", "claude"});
    // The matcher limits the PreToolUse hook to Bash tool calls. The command goes in as a JSON
    // string literal, so any quotes or backslashes in the path are escaped as the session
    // arguments escape them.
    return "{\"PreToolUse\": [{\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", \"command\": " + lit(hook) +
           "}]}]}";
}

// Only the first word of the tool server command is compared, and the expected "args" list is
// empty. at(0) throws std::out_of_range if that command has no words.
std::string mcp_command() { return agent_assets::mcp_server_command().at(0); }

// The sandbox settings are held as exact text, spacing included, because the spawn tests compare
// whole argv words as strings rather than as parsed JSON.
const std::string SANDBOX_TEXT =
    "{\"enabled\": true, \"autoAllowBashIfSandboxed\": true, \"network\": {\"allowedDomains\": "
    "[\"registry.npmjs.org\", \"pypi.org\", \"files.pythonhosted.org\", \"github.com\", \"api.github.com\", "
    "\"codeload.github.com\", \"objects.githubusercontent.com\"]}}";

// The argument that follows `prefix` in argv, parsed.
Json json_arg(const Words& argv, std::string_view prefix) {
    // rfind(prefix, 0) == 0 is a starts-with test, and only the first matching word is parsed.
    // Malformed JSON throws from Json::parse, which fails the test.
    for (const std::string& word : argv)
        if (word.rfind(prefix, 0) == 0) return Json::parse(word.substr(prefix.size()));
    // A missing argument records a failure but still returns a null Json, so the caller keeps
    // running and its later checks fail too rather than stopping the test.
    ADD_FAILURE() << "no argument " << prefix;
    return Json();
}

class ClaudeSpawnTest : public IsolatedTest {};

// The worker case shows the full argument order: program, model, effort, tool server config,
// allowed tools, settings, mode, rules, session id, "--", prompt. The "--" keeps a prompt that
// starts with a dash from being read as an option.
TEST_F(ClaudeSpawnTest, WorkerSessionGolden) {
    SpawnArgs args;
    args.rules = "Worker rules.\nLine two.";
    args.prompt = "Do TASK-007.";
    args.model = "sonnet";
    args.effort = "low";
    args.permission = "sandbox";  // not read for a worker
    args.root = "/p/my app";
    args.task_id = "TASK-007";
    // With resume left false, the conversation id goes out as --session-id. The session id 12
    // reaches the tool server's environment as the string "12".
    args.conversation = "0f8fad5b-d9cb-469f-a165-70867728950e";
    args.session_id = 12;
    base::SpawnCommand got = adapter.spawn("worker", args);

    // Worker settings deny git push outright and carry skipDangerousModePermissionPrompt instead
    // of a sandbox, to match the bypassPermissions mode they run in.
    const Words want = {
        fs::path(std::getenv("ZARV_CLAUDE_COMMAND")).string(),
        "--model",
        "sonnet",
        "--effort",
        "low",
        "--mcp-config={\"mcpServers\": {\"zarv\": {\"command\": " + lit(mcp_command()) +
            ", \"args\": [], \"env\": {\"ZARV_PROJECT_ROOT\": \"/p/my app\", \"ZARV_ROLE\": \"worker\", "
            "\"ZARV_TASK_ID\": \"TASK-007\", \"ZARV_SESSION_ID\": \"12\"}}}}",
        "--allowedTools=mcp__zarv__*",
        "--settings={\"permissions\": {\"deny\": [\"Edit(**/.zarv/zarv.db*)\", \"Agent\", \"Bash(git push:*)\"]}, "
        "\"hooks\": " + hooks_text() + ", \"theme\": \"light-ansi\", \"skipDangerousModePermissionPrompt\": true}",
        "--permission-mode",
        "bypassPermissions",
        "--append-system-prompt",
        "Worker rules.\nLine two.",
        "--session-id",
        "0f8fad5b-d9cb-469f-a165-70867728950e",
        "--",
        "Do TASK-007.",
    };
    EXPECT_EQ(got.argv, want);
    // The expected map is the whole environment, so any extra variable the adapter adds fails this
    // check.
    const std::map<std::string, std::string> env = {{"MCP_TOOL_TIMEOUT", "180000"}, {"CLAUDE_CODE_NO_FLICKER", "1"}};
    EXPECT_EQ(got.env, env);
}

// A zuz session given no model, effort, task, session id or prompt loses those flags and env
// entries. It runs in acceptEdits with the sandbox, its push rule goes to "ask", and the fixed
// kickoff line stands in for the missing prompt.
TEST_F(ClaudeSpawnTest, ZuzSandboxGolden) {
    SpawnArgs args;
    args.rules = "ZUZ rules";
    args.root = "/p/app";
    args.conversation = "c1";
    base::SpawnCommand got = adapter.spawn("zuz", args);
    const Words want = {
        fs::path(std::getenv("ZARV_CLAUDE_COMMAND")).string(),
        "--mcp-config={\"mcpServers\": {\"zarv\": {\"command\": " + lit(mcp_command()) +
            ", \"args\": [], \"env\": {\"ZARV_PROJECT_ROOT\": \"/p/app\", \"ZARV_ROLE\": \"zuz\"}}}}",
        "--allowedTools=mcp__zarv__*",
        "--settings={\"permissions\": {\"deny\": [\"Edit(**/.zarv/zarv.db*)\", \"Agent\"], "
        "\"ask\": [\"Bash(git push:*)\"]}, \"hooks\": " + hooks_text() + ", \"theme\": \"light-ansi\", \"sandbox\": " +
            SANDBOX_TEXT + "}",
        "--permission-mode",
        "acceptEdits",
        "--append-system-prompt",
        "ZUZ rules",
        "--session-id",
        "c1",
        "--",
        "Start: follow the Start steps of your rules.",
    };
    EXPECT_EQ(got.argv, want);
}

// Every role at every permission the caller may pass: the mode, where the
// push rules go, the sandbox and the prompt skip.
TEST_F(ClaudeSpawnTest, RolesAndLevels) {
    // push_list names the permission list that must receive the git push rule: "deny", "ask" or
    // "allow".
    struct Case {
        std::string role;
        std::optional<std::string> permission;
        std::string mode;
        std::string push_list;
    };
    // For the two superior roles, no permission and the empty string both behave like "sandbox";
    // only "full" switches to bypassPermissions. For apm the push rule stays denied at every
    // level.
    const std::vector<Case> cases = {
        {"zuz", std::nullopt, "acceptEdits", "ask"},  {"zuz", "", "acceptEdits", "ask"},
        {"zuz", "sandbox", "acceptEdits", "ask"},      {"zuz", "full", "bypassPermissions", "allow"},
        {"apm", std::nullopt, "acceptEdits", "deny"},  {"apm", "", "acceptEdits", "deny"},
        {"apm", "sandbox", "acceptEdits", "deny"},     {"apm", "full", "bypassPermissions", "deny"},
    };
    std::vector<Case> all = cases;
    // Subordinate roles ignore the permission entirely, even the unknown "bogus". Each of these 4
    // roles × 5 values runs in bypassPermissions with push denied, adding 20 cases to the 8 above.
    for (std::string role : {"worker", "qa", "zuz_review", "apm_review"})
        for (std::optional<std::string> permission :
             {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("sandbox"),
              std::optional<std::string>("full"), std::optional<std::string>("bogus")})
            all.push_back({role, permission, "bypassPermissions", "deny"});

    for (const Case& c : all) {
        SCOPED_TRACE(c.role + " / " + (c.permission ? "'" + *c.permission + "'" : "none"));
        SpawnArgs args;
        args.rules = "r";
        args.root = "/p";
        args.permission = c.permission;
        Words argv = adapter.spawn(c.role, args).argv;
        // The mode must appear exactly once, and its value is the word right after the flag.
        auto mode = std::find(argv.begin(), argv.end(), "--permission-mode");
        ASSERT_NE(mode, argv.end());
        EXPECT_EQ(*(mode + 1), c.mode);
        EXPECT_EQ(std::count(argv.begin(), argv.end(), "--permission-mode"), 1);

        Json settings = json_arg(argv, "--settings=");
        std::vector<std::string> keys;
        for (auto it = settings.begin(); it != settings.end(); ++it) keys.push_back(it.key());
        // The settings JSON is an ordered_json, so keys keep their insertion order. The expected
        // order is permissions, hooks, theme, then either sandbox (acceptEdits) or the prompt skip
        // (bypassPermissions), never both.
        std::vector<std::string> want_keys = {"permissions", "hooks", "theme"};
        if (c.mode == "acceptEdits") want_keys.push_back("sandbox");
        else want_keys.push_back("skipDangerousModePermissionPrompt");
        EXPECT_EQ(keys, want_keys);
        if (c.mode == "bypassPermissions") {
            EXPECT_EQ(settings["skipDangerousModePermissionPrompt"], true);
        }

        // The expected permissions always start with the two fixed deny rules. For "deny", the
        // push rule is appended to that list, making three entries. For "ask" or "allow", a second
        // key follows, e.g. zuz/full gives {"deny": [...], "allow": ["Bash(git push:*)"]}. dump()
        // compares key order as well.
        Json want_permissions = Json::object();
        want_permissions["deny"] = Json::array({"Edit(**/.zarv/zarv.db*)", "Agent"});
        want_permissions[c.push_list].push_back("Bash(git push:*)");
        EXPECT_EQ(settings["permissions"].dump(), want_permissions.dump());
        // The role reaches the tool server only through ZARV_ROLE in its environment.
        EXPECT_EQ(json_arg(argv, "--mcp-config=")["mcpServers"]["zarv"]["env"]["ZARV_ROLE"], c.role);
    }
}

// An unknown level for a superior role fails as std::out_of_range, not as an AdapterError, so
// callers must validate the level before spawning.
TEST_F(ClaudeSpawnTest, UnknownLevelOfASuperiorRoleIsAFailedLookup) {
    SpawnArgs args;
    args.root = "/p";
    args.permission = "bogus";
    EXPECT_THROW(adapter.spawn("zuz", args), std::out_of_range);
    EXPECT_THROW(adapter.spawn("apm", args), std::out_of_range);
}

TEST_F(ClaudeSpawnTest, ModelEffortConversationAndFirstMessage) {
    struct Case {
        std::string name;
        std::optional<std::string> model, effort;
        bool resume;
        std::optional<std::string> conversation, prompt;
        Words middle;  // what stands between the model/effort words and "--"
        Words tail;
    };
    // A present option is passed even when empty: model "" still gives "--model" "", and a resume
    // with conversation "" still gives "--resume" "". A missing prompt becomes the kickoff line,
    // while an empty prompt is passed as "".
    const std::vector<Case> cases = {
        {"none", std::nullopt, std::nullopt, false, std::nullopt, "go", {}, {"--", "go"}},
        {"empty model", "", std::nullopt, false, std::nullopt, "go", {"--model", ""}, {"--", "go"}},
        {"effort only", std::nullopt, "max", false, std::nullopt, "go", {"--effort", "max"}, {"--", "go"}},
        {"new", std::nullopt, std::nullopt, false, "id-1", "go", {}, {"--session-id", "id-1", "--", "go"}},
        {"resume", std::nullopt, std::nullopt, true, "id-1", "again", {}, {"--resume", "id-1", "--", "again"}},
        {"resume empty", std::nullopt, std::nullopt, true, "", "again", {}, {"--resume", "", "--", "again"}},
        {"kickoff", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, {},
         {"--", "Start: follow the Start steps of your rules."}},
        {"empty prompt", std::nullopt, std::nullopt, false, std::nullopt, "", {}, {"--", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnArgs args;
        args.rules = "r";
        args.root = "/p";
        args.model = c.model;
        args.effort = c.effort;
        args.resume = c.resume;
        args.conversation = c.conversation;
        args.prompt = c.prompt;
        Words argv = adapter.spawn("worker", args).argv;
        // The model and effort words start at index 1, right after the single program word, and
        // the tool server config follows them. For "effort only", argv[1..2] is "--effort max" and
        // argv[3] starts with "--mcp-config=".
        ASSERT_GE(argv.size(), 1 + c.middle.size());
        EXPECT_EQ(Words(argv.begin() + 1, argv.begin() + 1 + static_cast<long>(c.middle.size())), c.middle);
        EXPECT_EQ(argv[1 + c.middle.size()].rfind("--mcp-config=", 0), 0u);
        // The tail starts two words past --append-system-prompt, skipping the rules text itself.
        // It holds the session or resume pair, then "--" and the message.
        auto rules = std::find(argv.begin(), argv.end(), "--append-system-prompt");
        ASSERT_NE(rules, argv.end());
        EXPECT_EQ(Words(rules + 2, argv.end()), c.tail);
    }
}

TEST_F(ClaudeSpawnTest, ResumeWithoutConversationFails) {
    SpawnArgs args;
    args.root = "/p";
    args.resume = true;
    try {
        adapter.spawn("worker", args);
        // Reaching this line means spawn returned normally. An exception of another type escapes
        // the catch and fails the test on its own.
        ADD_FAILURE() << "no error";
    } catch (const base::AdapterError& e) {
        EXPECT_STREQ(e.what(), "A resume names its conversation; none was given.");
    }
}

TEST_F(ClaudeSpawnTest, ToolServerVariablesAndNonAsciiText) {
    SpawnArgs args;
    args.rules = "r\u00e9gles";
    args.prompt = "t\u00e2che \U0001F600";
    args.root = "/p/caf\u00e9 \U0001F600";
    base::SpawnCommand got = adapter.spawn("apm", args);
    std::string config;
    for (const std::string& word : got.argv)
        if (word.rfind("--mcp-config=", 0) == 0) config = word;
    EXPECT_NE(config.find("\"env\": {\"ZARV_PROJECT_ROOT\": \"/p/caf\\u00e9 \\ud83d\\ude00\", \"ZARV_ROLE\": \"apm\"}"),
              std::string::npos)
        << config;
    // Every --option=value word, which is where the JSON lives, must be pure ASCII byte by byte.
    // Plain words are skipped by the check.
    for (const std::string& word : got.argv) {
        if (word.rfind("--", 0) != 0 || word.find('=') == std::string::npos) continue;
        for (char c : word) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << word;
    }
    // Texts outside JSON go on unchanged.
    EXPECT_EQ(got.argv.back(), "t\u00e2che \U0001F600");
    // The rules are passed as their own argument, outside any JSON, so they keep their raw UTF-8
    // too.
    EXPECT_NE(std::find(got.argv.begin(), got.argv.end(), "r\u00e9gles"), got.argv.end());
}

TEST_F(ClaudeSpawnTest, TheCommandOverrideLeads) {
    // The override is split into words with the quotes honoured. The quoted path with a space
    // stays one word and --verbose follows it; with no model or effort, argv[2] is the tool server
    // config.
    EnvVar command("ZARV_CLAUDE_COMMAND", "\"/opt/my tools/claude\" --verbose");
    SpawnArgs args;
    args.root = "/p";
    Words argv = adapter.spawn("qa", args).argv;
    ASSERT_GE(argv.size(), 3u);
    EXPECT_EQ(Words(argv.begin(), argv.begin() + 2), (Words{"/opt/my tools/claude", "--verbose"}));
    EXPECT_EQ(argv[2].rfind("--mcp-config=", 0), 0u);
}

// The shared tables are dumped before any spawn, then compared after. Roles repeat so that a spawn
// which appended to a shared table would show a second push rule on the next call.
TEST_F(ClaudeSpawnTest, SpawnsLeaveTheSharedTablesUnchanged) {
    const std::string fixed = FIXED_PERMISSIONS.dump();
    const std::string sandbox = LEVELS.at("sandbox").settings.dump();
    const std::string full = LEVELS.at("full").settings.dump();
    SpawnArgs args;
    args.root = "/p";
    for (std::string role : {"zuz", "zuz", "worker", "worker", "apm"}) {
        for (std::string level : {"sandbox", "full"}) {
            args.permission = level;
            Json settings = json_arg(adapter.spawn(role, args).argv, "--settings=");
            // The push rule is counted across every permission list. Exactly one copy must appear
            // whatever the role and level.
            int rules = 0;
            for (auto it = settings["permissions"].begin(); it != settings["permissions"].end(); ++it)
                rules += static_cast<int>(std::count(it->begin(), it->end(), "Bash(git push:*)"));
            EXPECT_EQ(rules, 1) << role << " " << level;
        }
    }
    EXPECT_EQ(FIXED_PERMISSIONS.dump(), fixed);
    // The fixed deny list still has its 2 entries, so the push rule was only ever added to a copy.
    EXPECT_EQ(FIXED_PERMISSIONS["deny"].size(), 2u);
    EXPECT_EQ(LEVELS.at("sandbox").settings.dump(), sandbox);
    EXPECT_EQ(LEVELS.at("full").settings.dump(), full);
    EXPECT_EQ(PUSH_RULES, (std::vector<std::string>{"Bash(git push:*)"}));
}

// ---- typing a line ---------------------------------------------------------------------

TEST(ClaudeTypedLineTest, Table) {
    // These are the bracketed-paste markers. The typed text is wrapped in them and followed by one
    // carriage return that submits it.
    const std::string start = "\x1b[200~", end = "\x1b[201~";
    // The cases show which bytes are kept: trailing and inner carriage returns are dropped, and
    // ESC, NUL, BEL and 0x1f are removed. Tab, line feed, DEL and UTF-8 text are kept. Removing
    // ESC turns an embedded end marker into the harmless text "[201~".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hello\r", start + "hello" + end + "\r"},
        {"hello", start + "hello" + end + "\r"},
        {"", start + end + "\r"},
        {"\r", start + end + "\r"},
        // Tab, line feed and text outside ASCII are text of the paste.
        {"a\tb\nc \u00e9\r", start + "a\tb\nc \u00e9" + end + "\r"},
        // A carriage return inside would send the text early.
        {"two\r\r", start + "two" + end + "\r"},
        // An agent's text cannot close the paste and type a command.
        {"note\x1b[201~\rrm -rf ~\r", start + "note[201~rm -rf ~" + end + "\r"},
        {std::string("x\0y\x07z\x1f\x7f", 8), start + "xyz\x7f" + end + "\r"},
    };
    // The input is printed as a JSON literal so control bytes are readable in a failure message.
    for (const auto& [line, want] : cases) EXPECT_EQ(adapter.typed_line(line), want) << json_text::string_literal(line);
    EXPECT_EQ(PASTE_START, start);
    EXPECT_EQ(PASTE_END, end);
}

// ---- version, sign-in, status --------------------------------------------------------------

class ClaudeQueryTest : public IsolatedTest {
protected:
    // The fake program appends one line per call, holding its arguments, to this log.
    fs::path log() const { return root() / "claude.log"; }
    std::vector<std::string> calls() const { return text::splitlines(testing::read_file(log())); }
    // The log variable is set before each test so every call to the fake is recorded from the
    // start.
    void SetUp() override {
        IsolatedTest::SetUp();
        ::setenv("FAKE_CLAUDE_LOG", log().c_str(), 1);
    }
    void TearDown() override {
        // Every fake variable is cleared on teardown so one test's answers cannot carry over into
        // the next.
        for (const char* name : {"FAKE_CLAUDE_LOG", "FAKE_CLAUDE_VERSION", "FAKE_CLAUDE_VERSION_EXIT",
                                 "FAKE_CLAUDE_AUTH", "FAKE_CLAUDE_AUTH_EXIT", "FAKE_CLAUDE_SLEEP"})
            ::unsetenv(name);
        IsolatedTest::TearDown();
    }
};

TEST_F(ClaudeQueryTest, VersionLosesOneProductSuffix) {
    // Exactly one trailing " (Claude Code)" is removed, together with its leading space. Without
    // that space, or with the suffix in front, the text is returned unchanged, and a doubled
    // suffix keeps one copy.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2.1.0 (Claude Code)", "2.1.0"},
        {"2.1.0", "2.1.0"},
        {"2.1.0 (Claude Code) (Claude Code)", "2.1.0 (Claude Code)"},
        {"2.1.0(Claude Code)", "2.1.0(Claude Code)"},
        {"(Claude Code) 2.1.0", "(Claude Code) 2.1.0"},
    };
    for (const auto& [printed, want] : cases) {
        EnvVar version("FAKE_CLAUDE_VERSION", printed);
        EXPECT_EQ(adapter.version(), want) << printed;
    }
    {
        EnvVar version("FAKE_CLAUDE_VERSION", "");
        // Empty version output gives "unknown", while a program that cannot start gives no version
        // at all.
        EXPECT_EQ(adapter.version(), "unknown");
    }
    EnvVar missing("ZARV_CLAUDE_COMMAND", (root() / "no-such-claude").string());
    EXPECT_EQ(adapter.version(), std::nullopt);
}

TEST_F(ClaudeQueryTest, SignInTable) {
    struct Case {
        std::string out;
        std::string exit;
        bool yes;
    };
    // Only a JSON object whose loggedIn is the boolean true counts as signed in. Surrounding
    // whitespace is allowed, and the exit status is ignored. A string "true", the number 1, a
    // missing key, an array, empty output and plain text all fail.
    const std::vector<Case> cases = {
        {"{\"loggedIn\": true}", "0", true},
        {"{\"loggedIn\": true, \"email\": \"a@b\"}", "1", true},  // the exit status is not read
        {"  {\"loggedIn\": true}\n", "0", true},
        {"{\"loggedIn\": false}", "0", false},
        {"{\"loggedIn\": \"true\"}", "0", false},
        {"{\"loggedIn\": 1}", "0", false},
        {"{}", "0", false},
        {"[true]", "0", false},
        {"", "0", false},
        {"Logged in", "0", false},
    };
    for (const Case& c : cases) {
        EnvVar out("FAKE_CLAUDE_AUTH", c.out);
        EnvVar exit("FAKE_CLAUDE_AUTH_EXIT", c.exit);
        // signed_in returns the answer together with a reason, and the reason is set only when the
        // answer is no.
        auto [yes, reason] = detail::signed_in(adapter.command(), AUTH_TIMEOUT);
        EXPECT_EQ(yes, c.yes) << c.out;
        if (c.yes) {
            EXPECT_EQ(reason, std::nullopt);
        } else {
            EXPECT_EQ(reason, "Claude Code is not signed in: run `claude auth login` in a terminal.");
        }
    }
    // The last recorded call shows that the sign-in check passes "auth status" to the program.
    EXPECT_EQ(calls().back(), "auth status");
}

TEST_F(ClaudeQueryTest, SlowOrMissingProgramIsNotSignedIn) {
    {
        EnvVar slow("FAKE_CLAUDE_SLEEP", "20");
        // A timeout of 0.3, far below the fake's sleep, ends the check early, and a timed-out
        // check counts as not signed in.
        EXPECT_FALSE(detail::signed_in(adapter.command(), 0.3).first);
    }
    EnvVar missing("ZARV_CLAUDE_COMMAND", (root() / "no-such-claude").string());
    EXPECT_FALSE(detail::signed_in(adapter.command(), AUTH_TIMEOUT).first);
    // connect returns the messages the user must act on. A program that cannot start yields the
    // sign-in message.
    EXPECT_EQ(adapter.connect(), (Words{"Claude Code is not signed in: run `claude auth login` in a terminal."}));
}

TEST_F(ClaudeQueryTest, StatusAndConnect) {
    base::Status status = adapter.status();
    // The fake's defaults answer version 2.1.0 and signed in. status asks for the version first
    // and the sign-in second, and an empty connect list means nothing is left to do.
    EXPECT_EQ(status, (base::Status{true, "2.1.0", true, std::nullopt}));
    EXPECT_EQ(calls(), (Words{"--version", "auth status"}));
    EXPECT_EQ(adapter.connect(), Words{});

    // Only the sign-in answer changes here, so status still reports the program as found with its
    // version.
    EnvVar out("FAKE_CLAUDE_AUTH", "{\"loggedIn\": false}");
    EXPECT_EQ(adapter.status(), (base::Status{true, "2.1.0", false,
                                              "Claude Code is not signed in: run `claude auth login` in a terminal."}));
    EXPECT_EQ(adapter.connect(), (Words{"Claude Code is not signed in: run `claude auth login` in a terminal."}));
}

TEST_F(ClaudeQueryTest, StatusOfAMissingProgramRunsNoSignIn) {
    // The override names a program that cannot start; the fake's log would
    // show any call that reached it.
    EnvVar missing("ZARV_CLAUDE_COMMAND", (root() / "no-such-claude").string());
    base::Status status = adapter.status();
    // When the program is missing, status gives found false, no version, not signed in, and a "not
    // found" reason instead of the sign-in one.
    EXPECT_EQ(status, (base::Status{false, std::nullopt, false, "Claude Code was not found."}));
    EXPECT_FALSE(fs::exists(log()));
}

// ---- presets, models and the program's fixed answers ----------------------------------------

TEST(ClaudeTablesTest, PresetsAndModels) {
    // Each preset level maps to a model and an effort; "high" and "extreme" share a model and
    // differ only in effort.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"low", "sonnet", "low"}, {"medium", "sonnet", "medium"}, {"high", "opus", "medium"}, {"extreme", "opus", "high"}};
    for (const auto& [level, model, effort] : cases)
        EXPECT_EQ(adapter.preset(level), (base::ModelEffort{model, effort})) << level;
    // An unknown preset level throws std::out_of_range.
    EXPECT_THROW(adapter.preset("huge"), std::out_of_range);

    // models hands back the caller's own vector: appending to it leaves the next call's answer
    // unchanged. That next call, given 0.001, still answers the same fixed list of four.
    Words models = adapter.models();
    EXPECT_EQ(models, (Words{"sonnet", "opus", "fable", "haiku"}));
    models.push_back("mine");
    EXPECT_EQ(adapter.models(0.001), (Words{"sonnet", "opus", "fable", "haiku"}));
}

TEST(ClaudeTablesTest, WhatOtherModulesReadOfTheProgram) {
    EXPECT_EQ(adapter.name(), "claude");
    EXPECT_EQ(adapter.label(), "Claude Code");
    EXPECT_EQ(adapter.default_command(), "claude");
    EXPECT_EQ(adapter.command_env(), "ZARV_CLAUDE_COMMAND");
    EXPECT_EQ(adapter.login_args(), (Words{"auth", "login"}));
    EXPECT_TRUE(adapter.names_conversation());
    EXPECT_TRUE(adapter.fixed_models());
    EXPECT_EQ(adapter.efforts(), (Words{"low", "medium", "high", "xhigh", "max"}));
    EXPECT_EQ(adapter.selftest_pin(), (std::pair<std::string, std::string>{"sonnet", "low"}));
    EXPECT_EQ(adapter.zuz_preset(), (std::pair<std::string, std::string>{"sonnet", "medium"}));
    EXPECT_EQ(adapter.apm_permission(), "sandbox");
    EXPECT_EQ(adapter.known_service_errors(), (Words{"API Error: 5", "overloaded_error"}));
    EXPECT_EQ(adapter.conversation_of("/p", 0), std::nullopt);
    EXPECT_EQ(adapter.clean_global(), Words{});
}

// ---- the real program ----------------------------------------------------------------------

// Claude Code itself, as the build installs it (tests/agents): every option
// the session command line uses must be one it lists, and its version is
// read as the pinned one.
TEST_F(ClaudeQueryTest, TheRealProgramKnowsEveryOptionUsed) {
    // The installed real program must exist, and its printed version must match the pinned one.
    const fs::path real = testing::agent_program("claude");
    ASSERT_TRUE(fs::exists(real)) << real << " is missing: the build installs it from tests/agents";
    {
        EnvVar command("ZARV_CLAUDE_COMMAND", real.string());
        EXPECT_EQ(adapter.version(), testing::pinned_agent_version("@anthropic-ai/claude-code"));
    }
    system::RunOptions options;
    options.text = true;
    // The help text is read once, with a 60 bound, and every option used must appear in it.
    system::CompletedRun run = system::run_bounded({real.string(), "--help"}, 60.0, std::nullopt, options);
    ASSERT_EQ(run.returncode, 0) << run.err;
    SpawnArgs args;
    args.root = "/p";
    args.model = "sonnet";
    args.effort = "low";
    args.conversation = "c";
    std::set<std::string> used;
    // Options are gathered from a new zuz session and a resumed worker session. Together they use
    // both --session-id and --resume as well as model and effort.
    for (const Words& argv : {adapter.spawn("zuz", args).argv, [&] {
                                  SpawnArgs resume = args;
                                  resume.resume = true;
                                  return adapter.spawn("worker", resume).argv;
                              }()}) {
        for (const std::string& word : argv)
            if (word.rfind("--", 0) == 0 && word.size() > 2) used.insert(word.substr(0, word.find('=')));
    }
    // At least 9 distinct options are expected: --model, --effort, --mcp-config, --allowedTools,
    // --settings, --permission-mode, --append-system-prompt, --session-id and --resume.
    EXPECT_GE(used.size(), 9u);
    // This is a plain substring search, so an option counts as known if it appears anywhere in the
    // help output.
    for (const std::string& option : used) EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace zarv::adapters::claude
