// The Codex adapter's identity, its version, sign-in and model queries, the
// TOML text of its overrides and the exact command line of each session.

#include "adapters/codex.hpp"

#include "adapters/agent_assets.hpp"
#include "support/agents.hpp"
#include "support/project_fixtures.hpp"
#include "support/messages.hpp"
#include "support/testenv.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <set>

namespace zarv::adapters::codex {
namespace {

namespace fs = std::filesystem;
using base::AdapterError;
using base::SpawnArgs;
using testing::EnvVar;
using testing::IsolatedTest;
using Words = std::vector<std::string>;

// The one text that status() and connect() give whenever the sign-in query fails or the program is
// missing.
const std::string NOT_SIGNED_IN = "Codex is not signed in: run `codex login` in a terminal.";

using testing::message_of;

// ---- toml_value ----------------------------------------------------------------------------

TEST(TomlValueTest, Table) {
    const std::vector<std::pair<TomlValue, std::string>> cases = {
        {true, "true"},
        {false, "false"},
        {0, "0"},
        {-12, "-12"},
        {std::int64_t{180}, "180"},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"del\x7f", "\"del\\u007f\""},
        {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
        {TomlList{}, "[]"},
        {TomlTable{}, "{}"},
        {TomlList{"/p/.git"}, "[\"/p/.git\"]"},
        {TomlList{1, "a", true}, "[1,\"a\",true]"},
        {TomlTable{{"ZARV_ROLE", "zuz"}}, "{\"ZARV_ROLE\"=\"zuz\"}"},
        {TomlTable{{"b", 1}, {"a", 2}}, "{\"b\"=1,\"a\"=2}"},
        {TomlList{TomlTable{{"hooks", TomlList{TomlTable{{"type", "command"}, {"command", "g x"}}}}}},
         "[{\"hooks\"=[{\"type\"=\"command\",\"command\"=\"g x\"}]}]"},
    };
    // The expected text is streamed on failure to name the case.
    for (const auto& [value, expected] : cases) EXPECT_EQ(toml_value(value), expected) << expected;
}

TEST(TomlValueTest, ValuesWithoutAFormAreRefused) {
    // A default TomlValue, a double and a null nested inside a list all throw invalid_argument;
    // the message shows the value as "None" or as its number.
    EXPECT_EQ(message_of<std::invalid_argument>([] { toml_value(TomlValue()); }), "no TOML value for None");
    EXPECT_EQ(message_of<std::invalid_argument>([] { toml_value(1.5); }), "no TOML value for 1.5");
    EXPECT_EQ(message_of<std::invalid_argument>([] { toml_value(TomlList{1, nullptr}); }), "no TOML value for None");
}

// Every text, whatever it holds, reads back from its TOML form unchanged.
TEST(TomlValueTest, TextsReadBackAsTheSameText) {
    // Every ASCII byte except NUL, then multibyte UTF-8 including a line separator. Each text is
    // parsed back by toml++ as the value of x and must equal the input, the empty text included.
    std::string all;
    for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
    all += "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80 end";
    for (const std::string& s : {all, std::string("line one\nline \"two\"\t\\ \x7f"), std::string()}) {
        toml::table parsed = toml::parse("x = " + toml_value(s));
        EXPECT_EQ(parsed["x"].value<std::string>(), s);
    }
}

TEST(TomlValueTest, OverrideWords) {
    // An override is always the word "-c" followed by key=toml_value(value), with the key left
    // unquoted so dotted keys reach into tables.
    EXPECT_EQ(detail::override_words("model_reasoning_effort", "high"),
              (std::pair<std::string, std::string>{"-c", "model_reasoning_effort=\"high\""}));
    EXPECT_EQ(detail::override_words("features.multi_agent", false),
              (std::pair<std::string, std::string>{"-c", "features.multi_agent=false"}));
}

// ---- identity and presets ---------------------------------------------------------------------

TEST(CodexIdentityTest, Attributes) {
    CodexAdapter adapter;
    EXPECT_EQ(adapter.name(), "codex");
    EXPECT_EQ(adapter.label(), "Codex");
    EXPECT_EQ(adapter.default_command(), "codex");
    EXPECT_EQ(adapter.command_env(), "ZARV_CODEX_COMMAND");
    EXPECT_EQ(adapter.efforts(), (Words{"low", "medium", "high"}));
    // selftest_pin and zuz_preset are separate fixed pairs, not drawn from preset().
    EXPECT_EQ(adapter.selftest_pin(), (std::pair<std::string, std::string>{"gpt-6-luna", "low"}));
    EXPECT_EQ(adapter.zuz_preset(), (std::pair<std::string, std::string>{"gpt-6-sol", "medium"}));
    EXPECT_EQ(adapter.apm_permission(), "full");
    EXPECT_EQ(adapter.login_args(), (Words{"login"}));
    EXPECT_EQ(adapter.known_service_errors(), Words{});
    EXPECT_FALSE(adapter.fixed_models());
    EXPECT_FALSE(adapter.names_conversation());
    EXPECT_EQ(adapter.clean_global(), Words{});
    EXPECT_EQ(adapter.clean_project("/p"), Words{});
    // typed_line returns its input as given, trailing CR included.
    EXPECT_EQ(adapter.typed_line("hi\r"), "hi\r");
    // Called on a path this test never created, untrust_worktree must not throw.
    EXPECT_NO_THROW(adapter.untrust_worktree("/p/.zarv/worktrees/TASK-001"));
}

TEST(CodexIdentityTest, Presets) {
    CodexAdapter adapter;
    using P = base::ModelEffort;
    // Each level maps to a fixed model and effort, and "extreme" gives the same pair as "high".
    EXPECT_EQ(adapter.preset("low"), (P{"gpt-6-luna", "medium"}));
    EXPECT_EQ(adapter.preset("medium"), (P{"gpt-6-sol", "low"}));
    EXPECT_EQ(adapter.preset("high"), (P{"gpt-6-sol", "high"}));
    EXPECT_EQ(adapter.preset("extreme"), (P{"gpt-6-sol", "high"}));
    // An unknown level throws out_of_range rather than falling back to a default.
    EXPECT_THROW(adapter.preset("huge"), std::out_of_range);
}

// ---- version, sign-in, status, connect ------------------------------------------------------------

class CodexQueryTest : public IsolatedTest {
protected:
    CodexAdapter adapter;
    // The program run by these tests appends its arguments to the file named by FAKE_CODEX_LOG,
    // one call per line, as the log check in SignInIsTheExitStatusOnly reads back.
    fs::path log() const { return root() / "calls.log"; }
};

TEST_F(CodexQueryTest, VersionDropsOneLeadingCodexCli) {
    // Exactly one leading "codex-cli " is removed: in a doubled prefix the second one stays, and
    // one not at the start is kept. Empty output gives "unknown".
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "0.9.0"},                  // the fake's "codex-cli 0.9.0"
        {"codex-cli 1.2.3", "1.2.3"},
        {"codex-cli codex-cli 1", "codex-cli 1"},
        {"v codex-cli 1.0", "v codex-cli 1.0"},
        {"1.0.0", "1.0.0"},
        {"", "unknown"},
    };
    for (const auto& [printed, expected] : cases) {
        EnvVar version("FAKE_CODEX_VERSION", printed);
        EXPECT_EQ(adapter.version(), expected) << printed.value_or("(default)");
    }
    EnvVar failing("FAKE_CODEX_VERSION_EXIT", "1");
    // A failing exit also gives "unknown", unlike a missing program, which gives nullopt.
    EXPECT_EQ(adapter.version(), "unknown");
}

TEST_F(CodexQueryTest, StatusOfAMissingProgramRunsNothingElse) {
    EnvVar command("ZARV_CODEX_COMMAND", (root() / "no-such-codex").string());
    // With no program at the path, status stops after finding it missing: no version, not
    // connected, and missing_reason as the reason.
    base::Status status = adapter.status();
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(status.version, std::nullopt);
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.reason, adapter.missing_reason());
    EXPECT_EQ(adapter.version(), std::nullopt);
    EXPECT_EQ(adapter.connect(), Words{NOT_SIGNED_IN});
}

// Sign-in is decided by the exit status of `login status` alone, so output claiming sign-in with
// exit 1 still counts as not signed in.
TEST_F(CodexQueryTest, SignInIsTheExitStatusOnly) {
    EnvVar logged("FAKE_CODEX_LOG", log().string());
    {
        // Exit 0 and nothing printed: signed in.
        base::Status status = adapter.status();
        EXPECT_EQ(status, (base::Status{true, "0.9.0", true, std::nullopt}));
        EXPECT_EQ(adapter.connect(), Words{});
    }
    {
        EnvVar says("FAKE_CODEX_LOGIN", "Logged in using ChatGPT");
        EnvVar exit("FAKE_CODEX_LOGIN_EXIT", "1");
        EXPECT_EQ(adapter.status(), (base::Status{true, "0.9.0", false, NOT_SIGNED_IN}));
        EXPECT_EQ(adapter.connect(), Words{NOT_SIGNED_IN});
    }
    // Each block runs status (version, then login status) followed by connect (login status once),
    // so the four calls leave six lines.
    EXPECT_EQ(testing::read_file(log()),
              "--version\nlogin status\nlogin status\n--version\nlogin status\nlogin status\n");
}

TEST_F(CodexQueryTest, ABrokenCommandOverrideReachesTheCaller) {
    // An override that cannot be split into words throws invalid_argument from every query instead
    // of being reported as a missing program.
    EnvVar command("ZARV_CODEX_COMMAND", "'unclosed");
    EXPECT_THROW(adapter.connect(), std::invalid_argument);
    EXPECT_THROW(adapter.status(), std::invalid_argument);
    EXPECT_THROW(adapter.models(), std::invalid_argument);
}

// ---- models -----------------------------------------------------------------------------------

TEST_F(CodexQueryTest, ModelsKeepsTheListedSlugsInOrder) {
    // Only entries whose visibility is "list" give their slug, while hidden entries and entries
    // without visibility are dropped. Duplicates and order are kept, other keys are ignored, and
    // whitespace around the JSON is allowed, including a hidden entry with no slug.
    const std::vector<std::pair<std::string, Words>> cases = {
        {R"({"models":[{"slug":"a","visibility":"list"},{"slug":"b","visibility":"hide"},{"slug":"c"}]})", {"a"}},
        {R"({"models":[]})", {}},
        {R"({"models":[{"slug":"x","visibility":"list"},{"slug":"y","visibility":"list"},)"
         R"({"slug":"x","visibility":"list"}], "other": 1})",
         {"x", "y", "x"}},
        {" \n{\"models\":[{\"visibility\":\"hide\"}]}\n", {}},
    };
    for (const auto& [out, expected] : cases) {
        EnvVar models("FAKE_CODEX_MODELS", out);
        EXPECT_EQ(adapter.models(), expected) << out;
    }
    // The exit status is not looked at.
    EnvVar models("FAKE_CODEX_MODELS", R"({"models":[{"slug":"a","visibility":"list"}]})");
    // A nonzero exit and text on standard error do not matter when standard output holds a valid
    // list.
    EnvVar exit("FAKE_CODEX_MODELS_EXIT", "3");
    EnvVar err("FAKE_CODEX_MODELS_ERR", "warning: something");
    EXPECT_EQ(adapter.models(), Words{"a"});
}

TEST_F(CodexQueryTest, ModelsFailures) {
    const std::string prefix = "codex debug models gave no model list: ";
    struct Case {
        std::string out, err, expected;
    };
    // 300 characters, to show that the detail is cut.
    const std::string long_err(300, 'e');
    // An entry with visibility "list" but no slug fails the whole query, whereas the same entry
    // hidden is simply skipped.
    const std::vector<Case> cases = {
        // Standard error wins as the detail, stripped.
        {"", "  error: not signed in\n", prefix + "error: not signed in"},
        // An empty standard error gives standard output as the detail.
        {"oops not json", "", prefix + "oops not json"},
        {"[1, 2]", "", prefix + "[1, 2]"},
        {R"({"other": 1})", "", prefix + R"({"other": 1})"},
        {R"({"models": null})", "", prefix + R"({"models": null})"},
        {R"({"models": 3})", "", prefix + R"({"models": 3})"},
        {R"({"models": true})", "", prefix + R"({"models": true})"},
        {R"({"models": "abc"})", "", prefix + R"({"models": "abc"})"},
        {R"({"models": [{"visibility": "list"}]})", "", prefix + R"({"models": [{"visibility": "list"}]})"},
        // Cut to 200 characters.
        {"x", long_err, prefix + std::string(200, 'e')},
    };
    for (const Case& c : cases) {
        EnvVar models("FAKE_CODEX_MODELS", c.out);
        EnvVar err("FAKE_CODEX_MODELS_ERR", c.err);
        EXPECT_EQ(message_of<AdapterError>([&] { adapter.models(); }), c.expected) << c.out << " / " << c.err;
    }
    {
        // Two hundred characters, not bytes.
        std::string accents;
        // 250 two-byte characters make 500 bytes; keeping 200 characters means the first 400
        // bytes.
        for (int i = 0; i < 250; ++i) accents += "\xc3\xa9";
        EnvVar models("FAKE_CODEX_MODELS", "");
        EnvVar err("FAKE_CODEX_MODELS_ERR", accents);
        EXPECT_EQ(message_of<AdapterError>([&] { adapter.models(); }), prefix + accents.substr(0, 400));
    }
    {
        // Nothing left of the output: the parse failure's description.
        EnvVar models("FAKE_CODEX_MODELS", "not json");
        // Standard error is not empty, so it is chosen over standard output, but stripping leaves
        // nothing. The message then carries the parser's own description, which must not echo the
        // output.
        EnvVar err("FAKE_CODEX_MODELS_ERR", "\n");
        std::string message = message_of<AdapterError>([&] { adapter.models(); });
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        EXPECT_GT(message.size(), prefix.size());
        EXPECT_EQ(message.find("not json"), std::string::npos) << message;
    }
}

TEST_F(CodexQueryTest, ModelsTimeOutAndCannotRun) {
    {
        // The wait outlasts both limits, and the message writes the limit with no trailing zero,
        // so 1.0 shows as "1".
        EnvVar sleep("FAKE_CODEX_SLEEP", "30");
        EXPECT_EQ(message_of<AdapterError>([&] { adapter.models(0.3); }), "codex debug models did not answer in 0.3 s");
        EXPECT_EQ(message_of<AdapterError>([&] { adapter.models(1.0); }), "codex debug models did not answer in 1 s");
    }
    EnvVar command("ZARV_CODEX_COMMAND", (root() / "no-such-codex").string());
    std::string message = message_of<AdapterError>([&] { adapter.models(); });
    // A program that cannot be started gives "could not run" followed by the system's error text.
    EXPECT_EQ(message.rfind("codex debug models could not run: ", 0), 0u) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
}

TEST_F(CodexQueryTest, QueriesRunTheCommandWords) {
    // shq quotes the program path so it survives the split into words, and the extra words
    // "--profile x" then come before each query's own arguments in all three calls.
    EnvVar command("ZARV_CODEX_COMMAND", testing::shq((testing::fakes_dir() / "codex").string()) + " --profile x");
    EnvVar logged("FAKE_CODEX_LOG", log().string());
    EnvVar models("FAKE_CODEX_MODELS", R"({"models":[]})");
    adapter.version();
    adapter.connect();
    adapter.models();
    EXPECT_EQ(testing::read_file(log()), "--profile x --version\n--profile x login status\n--profile x debug models\n");
}

// ---- the session's command line ------------------------------------------------------------

class CodexSpawnTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // Unsetting the override makes every argv start with the default "codex". The EnvVar is
        // held in a member so that TearDown drops it before the base class tears down.
        command_ = std::make_unique<EnvVar>("ZARV_CODEX_COMMAND", std::nullopt);
    }
    void TearDown() override {
        command_.reset();
        IsolatedTest::TearDown();
    }

    // The words of the tool server and guard hook overrides, which hold this
    // test program's own paths.
    static Words server_and_hook(const std::string& env) {
        // The expected six override pairs are rebuilt from the same asset helpers, since they hold
        // this program's own paths: the server's first word as the command, the rest as args, the
        // caller's env table, a 180 s tool timeout, "approve" as the approval mode, and a
        // PreToolUse hook that runs the guard for codex.
        Words server = agent_assets::mcp_server_command();
        TomlList rest;
        for (std::size_t i = 1; i < server.size(); ++i) rest.emplace_back(server[i]);
        std::string guard = system::codex_hook_line(agent_assets::own_command("zarv.guard", {"codex"}));
        return {"-c", "mcp_servers.zarv.command=" + toml_value(server.at(0)),
                "-c", "mcp_servers.zarv.args=" + toml_value(rest),
                "-c", "mcp_servers.zarv.env=" + env,
                "-c", "mcp_servers.zarv.tool_timeout_sec=180",
                "-c", "mcp_servers.zarv.default_tools_approval_mode=\"approve\"",
                "-c", "hooks.PreToolUse=[{\"hooks\"=[{\"type\"=\"command\",\"command\"=" + toml_value(guard) + "}]}]"};
    }

    static Words concat(std::initializer_list<Words> parts) {
        Words out;
        for (const Words& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    }

    // The words after the tool overrides; rules_value is the rules already in TOML form, and the
    // last word after "--" is the first prompt.
    static Words tail(const std::string& rules_value, const std::string& first) {
        return {"--dangerously-bypass-hook-trust", "-c", "features.multi_agent=false", "-c",
                "tui.disable_paste_burst=true", "-c", "developer_instructions=" + rules_value, "--", first};
    }

    static SpawnArgs plain(const fs::path& project = "/p") {
        // Only rules and root are set; model, effort, prompt, ids and permission keep their
        // defaults.
        SpawnArgs args;
        args.rules = "Rules";
        args.root = project;
        return args;
    }

    CodexAdapter adapter;

private:
    std::unique_ptr<EnvVar> command_;
};

TEST_F(CodexSpawnTest, WorkerGolden) {
    SpawnArgs args = plain();
    args.rules = "Rules\nline \"two\"";
    args.prompt = "Do the task.";
    args.model = "gpt-6-sol";
    args.effort = "low";
    args.permission = "sandbox";  // not read for a worker
    args.task_id = "TASK-001";
    args.session_id = 12;
    // A worker always gets full access with no approval prompts, whatever permission says. The ids
    // go into the env table as strings, and the rules' newline and quotes are TOML-escaped.
    base::SpawnCommand spawned = adapter.spawn("worker", args);
    Words expected = concat({
        {"codex", "--no-daemon", "-m", "gpt-6-sol", "-c", "model_reasoning_effort=\"low\"", "-s",
         "danger-full-access", "-a", "never"},
        server_and_hook(R"({"ZARV_PROJECT_ROOT"="/p","ZARV_ROLE"="worker","ZARV_TASK_ID"="TASK-001",)"
                        R"("ZARV_SESSION_ID"="12"})"),
        tail(R"("Rules\nline \"two\"")", "Do the task."),
    });
    EXPECT_EQ(spawned.argv, expected);
    // Nothing is passed through the environment; everything travels in argv.
    EXPECT_TRUE(spawned.env.empty());
}

TEST_F(CodexSpawnTest, ZuzAtSandboxWithALinkedRoot) {
    // The space in the folder name exercises toml_value's quoting of the writable root.
    fs::path real = root() / "real project";
    fs::create_directories(real);
    fs::path link = root() / "link";
    fs::create_directory_symlink(real, link);
    SpawnArgs args = plain(link);
    // zuz with no permission runs sandboxed, and its only extra writable root is the project's
    // .git, resolved through the link, while ZARV_PROJECT_ROOT keeps the link as given. With no
    // model, effort, task or session, their words and env entries are absent, and with no prompt
    // zuz starts from a fixed start line.
    base::SpawnCommand spawned = adapter.spawn("zuz", args);
    Words expected = concat({
        {"codex", "--no-daemon", "-s", "workspace-write", "-a", "on-request", "-c",
         "sandbox_workspace_write.network_access=false", "-c",
         "sandbox_workspace_write.writable_roots=[" + toml_value((real / ".git").string()) + "]"},
        server_and_hook("{\"ZARV_PROJECT_ROOT\"=" + toml_value(link.string()) + ",\"ZARV_ROLE\"=\"zuz\"}"),
        tail("\"Rules\"", "Start: follow the Start steps of your rules."),
    });
    EXPECT_EQ(spawned.argv, expected);
}

TEST_F(CodexSpawnTest, ResumedSession) {
    SpawnArgs args = plain();
    args.resume = true;
    args.conversation = "0199-abc";
    args.prompt = "Retry.";
    args.task_id = "TASK-002";
    base::SpawnCommand spawned = adapter.spawn("worker", args);
    // A resume puts "resume" and the conversation right after the program, before --no-daemon.
    Words expected = concat({
        {"codex", "resume", "0199-abc", "--no-daemon", "-s", "danger-full-access", "-a", "never"},
        server_and_hook(R"({"ZARV_PROJECT_ROOT"="/p","ZARV_ROLE"="worker","ZARV_TASK_ID"="TASK-002"})"),
        tail("\"Rules\"", "Retry."),
    });
    EXPECT_EQ(spawned.argv, expected);

    args.conversation = std::nullopt;
    // Asking to resume without a conversation throws AdapterError.
    EXPECT_EQ(message_of<AdapterError>([&] { adapter.spawn("worker", args); }),
              "A resume names its conversation; none was given.");
    args.resume = false;
    args.conversation = "0199-abc";
    // A conversation given without resume is ignored, and the session starts fresh.
    Words fresh = adapter.spawn("worker", args).argv;
    EXPECT_EQ(fresh.at(1), "--no-daemon");
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), "0199-abc"), 0);
}

TEST_F(CodexSpawnTest, PermissionWordsPerRole) {
    // Only zuz and apm read permission, where unset or empty means sandbox; every other role gets
    // full access even when "sandbox" is asked for.
    const Words sandbox = {"-s", "workspace-write", "-a", "on-request", "-c",
                           "sandbox_workspace_write.network_access=false", "-c",
                           "sandbox_workspace_write.writable_roots=[\"/p/.git\"]"};
    const Words full = {"-s", "danger-full-access", "-a", "never"};
    struct Case {
        std::string role;
        std::optional<std::string> permission;
        Words words;
    };
    const std::vector<Case> cases = {
        {"zuz", std::nullopt, sandbox}, {"zuz", "", sandbox},        {"zuz", "sandbox", sandbox},
        {"zuz", "full", full},          {"apm", "full", full},       {"apm", std::nullopt, sandbox},
        {"worker", "sandbox", full},    {"qa", "sandbox", full},     {"zuz_review", "sandbox", full},
        {"apm_review", std::nullopt, full},
    };
    for (const Case& c : cases) {
        SpawnArgs args = plain();
        args.permission = c.permission;
        Words argv = adapter.spawn(c.role, args).argv;
        // With no model given, the permission words start at index 2, right after the program and
        // --no-daemon.
        Words words(argv.begin() + 2, argv.begin() + 2 + static_cast<std::ptrdiff_t>(c.words.size()));
        EXPECT_EQ(words, c.words) << c.role << " " << c.permission.value_or("(none)");
        // The permission words must be followed directly by the tool server's command override, so
        // nothing else slips in between.
        EXPECT_EQ(argv.at(2 + c.words.size()), "-c") << c.role;
        EXPECT_EQ(argv.at(3 + c.words.size()).rfind("mcp_servers.zarv.command=", 0), 0u) << c.role;
    }
    SpawnArgs args = plain();
    // An unknown permission throws out_of_range for zuz but goes unread for a worker.
    args.permission = "bogus";
    EXPECT_THROW(adapter.spawn("zuz", args), std::out_of_range);
    EXPECT_NO_THROW(adapter.spawn("worker", args));
}

TEST_F(CodexSpawnTest, OptionalParts) {
    SpawnArgs args = plain();
    args.model = "";
    args.prompt = "";
    args.session_id = 0;
    // An empty model still gives -m with an empty value, an empty prompt still closes argv after
    // "--", and session id 0 still appears as "0". With no effort there is no effort override.
    Words argv = adapter.spawn("worker", args).argv;
    EXPECT_EQ(Words(argv.begin(), argv.begin() + 4), (Words{"codex", "--no-daemon", "-m", ""}));
    EXPECT_EQ(Words(argv.end() - 2, argv.end()), (Words{"--", ""}));
    EXPECT_NE(std::find(argv.begin(), argv.end(),
                        R"(mcp_servers.zarv.env={"ZARV_PROJECT_ROOT"="/p","ZARV_ROLE"="worker","ZARV_SESSION_ID"="0"})"),
              argv.end());
    for (const std::string& word : argv) EXPECT_EQ(word.find("model_reasoning_effort"), std::string::npos);

    // A command override of two words starts the argv.
    EnvVar command("ZARV_CODEX_COMMAND", "/opt/codex --profile work");
    // The override is split into words that replace the single program word.
    Words overridden = adapter.spawn("worker", plain()).argv;
    EXPECT_EQ(Words(overridden.begin(), overridden.begin() + 3), (Words{"/opt/codex", "--profile", "work"}));
}

// Every override is a key and a value that Codex reads as TOML, and the
// rules come back as the very text given, whatever characters they hold.
TEST_F(CodexSpawnTest, EveryOverrideIsValidToml) {
    // The root holds UTF-8 and quotes, and the rules hold every awkward character class, so the
    // check covers both the env table and developer_instructions.
    SpawnArgs args = plain(root() / "caf\xc3\xa9 \"p\"");
    args.rules = "Quote \" backslash \\ tab\t cr\r lf\n bell\x07 del\x7f caf\xc3\xa9 \xe2\x80\xa8";
    args.effort = "high";
    args.task_id = "TASK-001";
    args.session_id = 7;
    Words argv = adapter.spawn("zuz", args).argv;
    std::size_t overrides = 0;
    // Each word after "-c" must parse on its own as a TOML document, and the two values that carry
    // caller text must read back unchanged.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] != "-c") continue;
        ++overrides;
        toml::table parsed;
        ASSERT_NO_THROW(parsed = toml::parse(argv[i + 1])) << argv[i + 1];
        if (argv[i + 1].rfind("developer_instructions=", 0) == 0) {
            EXPECT_EQ(parsed["developer_instructions"].value<std::string>(), args.rules);
        }
        if (argv[i + 1].rfind("mcp_servers.zarv.env=", 0) == 0) {
            EXPECT_EQ(parsed["mcp_servers"]["zarv"]["env"]["ZARV_PROJECT_ROOT"].value<std::string>(),
                      args.root.string());
        }
    }
    // The 12 overrides for zuz sandboxed with an effort: 1 effort, 2 sandbox, 6 tool server and
    // hook, and 3 in the tail.
    EXPECT_EQ(overrides, 12u);
    EXPECT_NE(std::find(argv.begin(), argv.end(), "model_reasoning_effort=\"high\""), argv.end());
}

// ---- the real program ----------------------------------------------------------------------

// Codex itself, as the build installs it (tests/agents): the words and
// options of the session command line must be ones it lists, and its
// version is read as the pinned one.
TEST_F(CodexSpawnTest, TheRealProgramKnowsEveryWordUsed) {
    const fs::path real = testing::agent_program("codex");
    ASSERT_TRUE(fs::exists(real)) << real << " is missing: the build installs it from tests/agents";
    {
        EnvVar command("ZARV_CODEX_COMMAND", real.string());
        EXPECT_EQ(adapter.version(), testing::pinned_agent_version("@openai/codex"));
    }
    system::RunOptions options;
    options.text = true;
    // run_bounded gives the help run at most 60 s.
    system::CompletedRun help = system::run_bounded({real.string(), "--help"}, 60.0, std::nullopt, options);
    ASSERT_EQ(help.returncode, 0) << help.err;
    system::CompletedRun resume_help =
        system::run_bounded({real.string(), "resume", "--help"}, 60.0, std::nullopt, options);
    ASSERT_EQ(resume_help.returncode, 0) << resume_help.err;
    SpawnArgs args = plain();
    args.model = "gpt-6-sol";
    args.effort = "low";
    std::set<std::string> used;
    for (const Words& argv : {adapter.spawn("zuz", args).argv, adapter.spawn("worker", args).argv}) {
        // Option words are collected up to "--", the prompt's start, and each "-c" value is
        // skipped so that an override's text is never taken for an option.
        for (std::size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
            if (argv[i] == "-c") {
                ++i;  // an override's value is not an option
                continue;
            }
            if (argv[i].rfind("-", 0) == 0) used.insert(argv[i]);
        }
    }
    // "-c" itself is skipped by the loop, so it is added here.
    used.insert("-c");
    // A plain substring search: the option has to appear somewhere in the help text.
    for (const std::string& option : used) EXPECT_NE(help.out.find(option), std::string::npos) << option;
    for (std::string_view value : {"workspace-write", "danger-full-access", "on-request", "never"})
        EXPECT_NE(help.out.find(value), std::string::npos) << value;
    // The resume help is only required to exit 0; the word "resume" itself is looked for in the
    // main help.
    EXPECT_NE(help.out.find("resume"), std::string::npos);
}

}  // namespace
}  // namespace zarv::adapters::codex
