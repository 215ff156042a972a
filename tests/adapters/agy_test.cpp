// The agy adapter's identity, its version gate, status, connect, models, the
// command line of each session and the host-start clean-up of agy's global
// settings.

#include "adapters/agy.hpp"

#include "adapters/agy_settings.hpp"
#include "adapters/agent_assets.hpp"
#include "json_text.hpp"
#include "support/project_fixtures.hpp"
#include "support/messages.hpp"
#include "support/testenv.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

namespace zarv::adapters::agy {
namespace {

namespace fs = std::filesystem;
using base::AdapterError;
using base::SpawnArgs;
using detail::Json;
using testing::EnvVar;
using testing::IsolatedTest;
using testing::read_file;
using testing::write_file;
using Words = std::vector<std::string>;

using testing::message_of;

// The unreadable-version message is a sentence followed by the whole TOO_OLD text checked in
// Attributes.
const std::string UNREADABLE = "zarv could not read agy's version. zarv needs agy 1.4.12 or newer. Update agy, then CONNECT.";

// ---- identity --------------------------------------------------------------------------------

TEST(AgyIdentityTest, Attributes) {
    AgyAdapter adapter;
    EXPECT_EQ(adapter.name(), "agy");
    EXPECT_EQ(adapter.label(), "agy");
    EXPECT_EQ(adapter.default_command(), "agy");
    EXPECT_EQ(adapter.command_env(), "ZARV_AGY_COMMAND");
    EXPECT_EQ(adapter.efforts(), (Words{"low", "medium", "high"}));
    // The model and effort pins used for the self-test and the zuz preset.
    EXPECT_EQ(adapter.selftest_pin(), (std::pair<std::string, std::string>{"gemini-3.8-flash", "low"}));
    EXPECT_EQ(adapter.zuz_preset(), (std::pair<std::string, std::string>{"gemini-3.8-flash", "medium"}));
    EXPECT_EQ(adapter.apm_permission(), "full");
    EXPECT_EQ(adapter.known_service_errors(), (Words{"Eligibility check failed", "model not specified"}));
    EXPECT_FALSE(adapter.fixed_models());
    EXPECT_EQ(adapter.login_args(), std::nullopt);
    EXPECT_FALSE(adapter.names_conversation());
    // Typed text is passed through unchanged, including its trailing carriage return.
    EXPECT_EQ(adapter.typed_line("hi\r"), "hi\r");
    EXPECT_EQ(TOO_OLD, "zarv needs agy 1.4.12 or newer. Update agy, then CONNECT.");
    EXPECT_EQ(no_tools("x"), "zarv could not add its tools to agy's settings: x");

    using P = base::ModelEffort;
    // "low" is raised to "medium", "extreme" is accepted and capped at "high", and any other name
    // throws std::out_of_range.
    EXPECT_EQ(adapter.preset("low"), (P{"gemini-3.8-flash", "medium"}));
    EXPECT_EQ(adapter.preset("medium"), (P{"gemini-3.8-flash", "medium"}));
    EXPECT_EQ(adapter.preset("high"), (P{"gemini-3.8-flash", "high"}));
    EXPECT_EQ(adapter.preset("extreme"), (P{"gemini-3.8-flash", "high"}));
    EXPECT_THROW(adapter.preset("huge"), std::out_of_range);
}

TEST(AgyVersionTest, ParseVersion) {
    using V = std::optional<Version>;
    // The last run of at least three dot-joined numbers is used, cut to three parts. "1.2 then
    // 3.4.5" gives 3.4.5, and in "1..2.3.4" the empty part breaks the run, giving 2.3.4. Leading
    // zeros drop, an overflowing part becomes UINT64_MAX, and fewer than three parts or no text
    // give nullopt.
    const std::vector<std::pair<std::optional<std::string>, V>> cases = {
        {"agy 1.4.12", Version{1, 4, 12}},
        {"1.4.12.3", Version{1, 4, 12}},
        {"1.4.12-beta", Version{1, 4, 12}},
        {"v1.04.012", Version{1, 4, 12}},
        {"build 2.0.0 (core 1.3.0)", Version{2, 0, 0}},
        {"1.2 then 3.4.5", Version{3, 4, 5}},
        {"1..2.3.4", Version{2, 3, 4}},
        {"\xd9\xa1.\xd9\xa4.\xd9\xa1\xd9\xa2", Version{1, 4, 12}},  // Arabic-Indic digits are digits too
        {"99999999999999999999999.0.0", Version{UINT64_MAX, 0, 0}},
        {"1.4", std::nullopt},
        {"unknown", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // value_or is used only to print the nullopt case readably.
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text.value_or("(none)");
}

TEST(AgyVersionTest, Gate) {
    // Versions are compared numerically by part, so 1.10.0 passes while 1.4.11 is too old.
    // Unparsable text gets the unreadable message instead.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"agy 1.4.12", std::nullopt}, {"1.5.0", std::nullopt},  {"1.10.0", std::nullopt},
        {"2.0.0", std::nullopt},      {"agy 1.4.11", TOO_OLD},  {"0.99.99", TOO_OLD},
        {"1.4", UNREADABLE},          {"unknown", UNREADABLE},
    };
    for (const auto& [version, expected] : cases) EXPECT_EQ(detail::version_reason(version), expected) << version;
}

// ---- status, connect, models ----------------------------------------------------------------------

class AgyQueryTest : public IsolatedTest {
protected:
    AgyAdapter adapter;
    fs::path log() const { return root() / "calls.log"; }
    // The tool-server file's path as set in the test environment.
    fs::path mcp() const { return agy_settings::mcp_config_path(); }
};

TEST_F(AgyQueryTest, StatusFollowsTheVersionGate) {
    struct Case {
        std::optional<std::string> printed;
        base::Status expected;
        bool entry_written;
    };
    // Empty output is shown as "unknown". Only a version that passes the gate makes status write
    // the tool-server entry.
    const std::vector<Case> cases = {
        {"agy 1.4.11", {true, "agy 1.4.11", false, TOO_OLD}, false},
        {"1.4", {true, "1.4", false, UNREADABLE}, false},
        {"", {true, "unknown", false, UNREADABLE}, false},
        {"build 2.0.0 (core 1.3.0)", {true, "build 2.0.0 (core 1.3.0)", true, std::nullopt}, true},
        {"agy 1.10.0", {true, "agy 1.10.0", true, std::nullopt}, true},
    };
    for (const Case& c : cases) {
        fs::remove(mcp());
        // Sets the fake program's printed version for this case.
        EnvVar version("FAKE_AGY_VERSION", c.printed);
        EXPECT_EQ(adapter.status(), c.expected) << c.printed.value_or("");
        EXPECT_EQ(fs::exists(mcp()), c.entry_written) << c.printed.value_or("");
        // Connect writes nothing for a gated agy.
        fs::remove(mcp());
        // Connect reports a line only when it writes the entry; for a gated agy it writes and
        // reports nothing.
        EXPECT_EQ(adapter.connect(), c.entry_written ? Words{"Added zarv's tools to agy's settings"} : Words{});
        EXPECT_EQ(fs::exists(mcp()), c.entry_written);
        // Once the entry is in place, a second connect has nothing to do.
        EXPECT_EQ(adapter.connect(), Words{});
    }
}

TEST_F(AgyQueryTest, AMissingProgramIsNotInstalled) {
    // A program that does not exist is not installed, has no version, and takes its reason from
    // missing_reason. Connect writes nothing.
    EnvVar command("ZARV_AGY_COMMAND", (root() / "no-such-agy").string());
    base::Status status = adapter.status();
    EXPECT_EQ(status, (base::Status{false, std::nullopt, false, adapter.missing_reason()}));
    EXPECT_FALSE(adapter.available());
    // The free function agy_available agrees with the adapter.
    EXPECT_FALSE(agy_available());
    EXPECT_EQ(adapter.connect(), Words{});
    EXPECT_FALSE(fs::exists(mcp()));
}

TEST_F(AgyQueryTest, AProgramThatCannotStartIsFoundButNotInstalled) {
    // The file exists and is executable, but its interpreter does not, so it is found but cannot
    // run.
    fs::path broken = root() / "bin" / "agy";
    write_file(broken, "#!/no/such/interpreter\n");
    fs::permissions(broken, fs::perms::owner_all);
    EnvVar command("ZARV_AGY_COMMAND", broken.string());
    EXPECT_TRUE(adapter.available());
    EXPECT_FALSE(adapter.status().installed);
}

TEST_F(AgyQueryTest, AForeignEntryIsTheReasonAndTheConnectStep) {
    // A foreign "zarv" entry keeps agy installed with its version, but not ready. The reason is
    // the store's refusal wrapped by no_tools, and both connect and mcp_entry_reason return it
    // while the file stays as it was.
    const std::string text = R"({"mcpServers": {"zarv": {"command": "node"}}})";
    write_file(mcp(), text);
    const std::string reason =
        no_tools(mcp().string() + " already has a server named \"zarv\" that is not zarv's; zarv leaves it alone.");
    EXPECT_EQ(adapter.status(), (base::Status{true, "agy 1.4.12", false, reason}));
    EXPECT_EQ(adapter.connect(), Words{reason});
    EXPECT_EQ(mcp_entry_reason(), reason);
    EXPECT_EQ(read_file(mcp()), text);
}

TEST_F(AgyQueryTest, CommandWordsComeFirst) {
    {
        // A variable of blanks only falls back to the default command word.
        EnvVar blank("ZARV_AGY_COMMAND", "   ");
        EXPECT_EQ(command(), Words{"agy"});
    }
    // The variable is split into words, with the quoted path first. Its extra words come before
    // every subcommand, as the log shows.
    EnvVar command_words("ZARV_AGY_COMMAND", testing::shq((testing::fakes_dir() / "agy").string()) + " --profile x");
    EnvVar logged("FAKE_AGY_LOG", log().string());
    adapter.version();
    adapter.models();
    EXPECT_EQ(read_file(log()), "--profile x --version\n--profile x models\n");
}

TEST_F(AgyQueryTest, ModelsAreTheTextBeforeTheFirstTab) {
    // Lines without a tab are skipped. Names are trimmed of blanks, duplicates and an empty name
    // are kept, and a CRLF ending is handled like LF.
    const std::vector<std::pair<std::string, Words>> cases = {
        {"gemini-a\tFast model\nAvailable models:\n  gemini-b  \tDeep\tmore\n", {"gemini-a", "gemini-b"}},
        {"no tabs here\n\n", {}},
        {"x\t1\nx\t2\n\tempty\n", {"x", "x", ""}},
        {"crlf\tline\r\nlast\tline", {"crlf", "last"}},
    };
    for (const auto& [out, expected] : cases) {
        EnvVar models("FAKE_AGY_MODELS", out);
        EXPECT_EQ(adapter.models(), expected) << out;
    }
    // A non-zero exit still yields the parsed names.
    EnvVar models("FAKE_AGY_MODELS", "a\tb\n");
    EnvVar exit("FAKE_AGY_MODELS_EXIT", "3");
    EXPECT_EQ(adapter.models(), Words{"a"});
}

TEST_F(AgyQueryTest, ModelsTimeOutAndCannotRun) {
    {
        // The timeout message writes whole seconds without a fraction, so 1.0 reads as "1".
        EnvVar sleep("FAKE_AGY_SLEEP", "30");
        EXPECT_EQ(message_of<AdapterError>([&] { adapter.models(0.3); }),
                  "agy models did not answer in 0.3 s (agy service unreachable?)");
        EXPECT_EQ(message_of<AdapterError>([&] { adapter.models(1.0); }),
                  "agy models did not answer in 1 s (agy service unreachable?)");
    }
    EnvVar command("ZARV_AGY_COMMAND", (root() / "no-such-agy").string());
    // A program that cannot run is an AdapterError that wraps the std::system_error as a nested
    // exception.
    try {
        adapter.models();
        ADD_FAILURE() << "no exception";
    } catch (const AdapterError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("agy models could not run: ", 0), 0u) << e.what();
        EXPECT_THROW(std::rethrow_if_nested(e), std::system_error);
    }
}

TEST_F(AgyQueryTest, TrustWritesNothing) {
    // Trust reports false and writes nothing, and both untrust calls leave the project and agy's
    // settings folder untouched.
    fs::path project = root() / "p";
    fs::create_directories(project);
    EXPECT_FALSE(adapter.trust(project));
    adapter.untrust_under(project);
    adapter.untrust_worktree(project / ".zarv" / "worktrees" / "TASK-001");
    EXPECT_TRUE(fs::is_empty(project));
    EXPECT_FALSE(fs::exists(agy_settings::settings_path().parent_path()));
}

// ---- the host-start clean-up of agy's global files ---------------------------------------------------

TEST_F(AgyQueryTest, CleanGlobal) {
    // The settings file holds one of the system's permissions and one foreign permission.
    const fs::path settings = agy_settings::settings_path();
    const std::string old = R"J({"permissions": {"allow": ["mcp(zarv/*)", "command(make)"]}})J";
    {
        // Not installed: the settings file is cleaned all the same, and the
        // tool-server file is not touched.
        EnvVar command("ZARV_AGY_COMMAND", (root() / "no-such-agy").string());
        write_file(settings, old);
        EXPECT_EQ(adapter.clean_global(), Words{"Removed zarv's permissions and trusted folders from agy's settings"});
        EXPECT_FALSE(fs::exists(mcp()));
        EXPECT_EQ(adapter.clean_global(), Words{});
    }
    // With agy present, the tools line comes before the clean-up line, and a repeat returns no
    // lines.
    write_file(settings, old);
    EXPECT_EQ(adapter.clean_global(), (Words{"Added zarv's tools to agy's settings",
                                             "Removed zarv's permissions and trusted folders from agy's settings"}));
    EXPECT_EQ(adapter.clean_global(), Words{});

    // Failures are lines; the settings file is still cleaned after a tool-server failure.
    write_file(mcp(), "[]");
    write_file(settings, R"({"trustedWorkspaces": "x"})");
    EXPECT_EQ(adapter.clean_global(),
              (Words{no_tools(mcp().string() + " does not contain a JSON object."),
                     "Could not clean agy's settings: " + settings.string() + ": 'trustedWorkspaces' is not an array."}));
}

TEST_F(AgyQueryTest, CleanGlobalRemovesTheProjectsFolders) {
    // The projects folder used for cleaning comes from this variable.
    EnvVar projects("ZARV_PROJECTS_DIR", (root() / "projects").string());
    const fs::path settings = agy_settings::settings_path();
    write_file(settings, R"({"trustedWorkspaces": [")" + (root() / "projects" / "demo").string() + R"(", "/src/app"]})");
    EXPECT_EQ(adapter.clean_global().back(), "Removed zarv's permissions and trusted folders from agy's settings");
    EXPECT_EQ(Json::parse(read_file(settings))["trustedWorkspaces"], Json::array({"/src/app"}));
}

// ---- the session's command line ---------------------------------------------------------------------

class AgySpawnTest : public IsolatedTest {
protected:
    // Unsets the command variable so every argv starts with the default "agy". The project is made
    // canonical because the --settings value embeds the exact path.
    void SetUp() override {
        IsolatedTest::SetUp();
        // Held in a pointer so TearDown can restore the variable before the base fixture's own
        // tear-down runs.
        command_ = std::make_unique<EnvVar>("ZARV_AGY_COMMAND", std::nullopt);
        project_ = root() / "proj";
        fs::create_directories(project_ / ".zarv" / "worktrees" / "TASK-001");
        project_ = fs::canonical(project_);
    }
    void TearDown() override {
        command_.reset();
        IsolatedTest::TearDown();
    }

    // Rules only: no prompt, permission, task or conversation.
    SpawnArgs plain() const {
        SpawnArgs args;
        args.rules = "Rules\nline two";
        args.root = project_;
        return args;
    }
    // The --settings pair for a session whose working folder is cwd.
    static Words settings_words(const fs::path& cwd) {
        return {"--settings", agy_settings::session_settings(cwd)};
    }
    static Words concat(std::initializer_list<Words> parts) {
        Words out;
        for (const Words& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    }

    AgyAdapter adapter;
    fs::path project_;

private:
    std::unique_ptr<EnvVar> command_;
};

TEST_F(AgySpawnTest, EachSessionsArgv) {
    const fs::path worktree = project_ / ".zarv" / "worktrees" / "TASK-001";
    const Words sandbox = {"--mode", "accept-edits"};
    const Words full = {"--dangerously-skip-permissions"};
    struct Case {
        std::string role;
        std::optional<std::string> permission;
        std::optional<std::string> task;
        std::optional<std::string> prompt;
        bool resume;
        Words expected;
    };
    // Only zuz without permission, or with an empty one, gets the sandbox flags. "full" and every
    // other role skip permissions even when asked for "sandbox". A task's session trusts its
    // worktree. A prompt follows the rules after "\n---\n\n", even an empty prompt. A resume sends
    // the prompt alone, or the rules when there is no prompt.
    const std::vector<Case> cases = {
        {"zuz", std::nullopt, std::nullopt, std::nullopt, false,
         concat({{"agy"}, sandbox, settings_words(project_), {"--prompt-interactive", "Rules\nline two"}})},
        {"zuz", "", std::nullopt, "Start.", false,
         concat({{"agy"}, sandbox, settings_words(project_), {"--prompt-interactive", "Rules\nline two\n---\n\nStart."}})},
        {"zuz", "full", std::nullopt, std::nullopt, false,
         concat({{"agy"}, full, settings_words(project_), {"--prompt-interactive", "Rules\nline two"}})},
        {"apm", "full", std::nullopt, "Brief.", false,
         concat({{"agy"}, full, settings_words(project_), {"--prompt-interactive", "Rules\nline two\n---\n\nBrief."}})},
        {"worker", "sandbox", "TASK-001", "Do it.", false,
         concat({{"agy"}, full, settings_words(worktree), {"--prompt-interactive", "Rules\nline two\n---\n\nDo it."}})},
        {"worker", std::nullopt, "TASK-001", "Retry.", true,
         concat({{"agy"}, full, settings_words(worktree), {"--conversation", "conv-1", "--prompt-interactive", "Retry."}})},
        {"worker", std::nullopt, "TASK-001", std::nullopt, true,
         concat({{"agy"}, full, settings_words(worktree), {"--conversation", "conv-1", "--prompt-interactive", "Rules\nline two"}})},
        {"qa", std::nullopt, "TASK-001", "", false,
         concat({{"agy"}, full, settings_words(worktree), {"--prompt-interactive", "Rules\nline two\n---\n\n"}})},
        {"zuz_review", "sandbox", std::nullopt, "Review.", false,
         concat({{"agy"}, full, settings_words(project_), {"--prompt-interactive", "Rules\nline two\n---\n\nReview."}})},
    };
    for (const Case& c : cases) {
        SpawnArgs args = plain();
        args.permission = c.permission;
        args.task_id = c.task;
        args.prompt = c.prompt;
        args.resume = c.resume;
        // A conversation is always set, to show it appears only on a resume; the session id never
        // reaches the argv.
        args.conversation = "conv-1";
        args.session_id = 42;
        base::SpawnCommand spawned = adapter.spawn(c.role, args);
        EXPECT_EQ(spawned.argv, c.expected) << c.role << " " << c.prompt.value_or("(none)");
        // Without a resume the conversation is not named.
        EXPECT_EQ(std::count(spawned.argv.begin(), spawned.argv.end(), "conv-1"), c.resume ? 1 : 0);
    }
}

TEST_F(AgySpawnTest, PinsAndEnvironment) {
    // An effort adds --effort right after the command.
    SpawnArgs args = plain();
    args.effort = "high";
    Words argv = adapter.spawn("worker", args).argv;
    EXPECT_EQ(Words(argv.begin(), argv.begin() + 3), (Words{"agy", "--effort", "high"}));
    // An empty model is still passed as --model with an empty value, not left out.
    args.model = "";
    argv = adapter.spawn("worker", args).argv;
    EXPECT_EQ(Words(argv.begin(), argv.begin() + 5), (Words{"agy", "--model", "", "--effort", "high"}));

    // The command words replace "agy", and the pins follow them.
    EnvVar command("ZARV_AGY_COMMAND", "/opt/agy/bin/agy --profile x");
    base::SpawnCommand spawned = adapter.spawn("worker", args);
    EXPECT_EQ(Words(spawned.argv.begin(), spawned.argv.begin() + 4), (Words{"/opt/agy/bin/agy", "--profile", "x", "--model"}));
    Words server = agent_assets::mcp_server_command();
    // The environment holds exactly two variables. ZARV_MCP_SERVER is built from the agent
    // server's command, which the global entry's script execs.
    EXPECT_EQ(spawned.env, (std::map<std::string, std::string>{
                               {"AGY_CLI_OSC7501", "on"},
                               {"ZARV_MCP_SERVER", system::agy_mcp_server_value(server.at(0), Words(server.begin() + 1, server.end()))},
                           }));
}

TEST_F(AgySpawnTest, Refusals) {
    // plain() has no conversation, so a resume is refused.
    SpawnArgs args = plain();
    args.resume = true;
    EXPECT_EQ(message_of<AdapterError>([&] { adapter.spawn("worker", args); }),
              "A resume names its conversation; none was given.");
    args.resume = false;
    // An unknown permission throws for zuz, whose flags depend on it, but not for a worker, which
    // always skips permissions.
    args.permission = "bogus";
    EXPECT_THROW(adapter.spawn("zuz", args), std::out_of_range);
    EXPECT_NO_THROW(adapter.spawn("worker", args));
}

}  // namespace
}  // namespace zarv::adapters::agy
