// `zarv connections list|connect|models|test` and `zarv selftest`, run as
// the built program in an isolated home with the fake agent programs.
#include "adapters/registry.hpp"
#include "cli_json_fixture.hpp"
#include "selftest/selftest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zarv::testing {
namespace {

// Each test runs the built program in the isolated root folder; the helpers below make an agent
// program look absent and split printed text into lines.
class CliConnectionsTest : public IsolatedTest {
protected:
    // The working folder is root(), so every run sees the same isolated home, its remembered
    // choice and its self-test records as the test's own calls.
    ZarvRun zarv(const std::vector<std::string>& words) { return run_zarv(words, root()); }

    // The program is not installed: its command names no file.
    std::unique_ptr<ScopedEnv> missing(const std::string& name) {
        // The variable name is built from the uppercased program name, so "agy" gives
        // ZARV_AGY_COMMAND, set to root()/missing/agy, a path these tests never create. The
        // returned pointer owns the ScopedEnv, so the override lasts as long as the caller keeps
        // the pointer.
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return std::make_unique<ScopedEnv>("ZARV_" + upper + "_COMMAND", (root() / "missing" / name).string());
    }

    // Lines of `text` without their line feeds.
    static std::vector<std::string> text_lines(const std::string& text) {
        // A final line feed adds no empty line, but an empty line between two line feeds is kept:
        // "a\nb\n" gives {"a", "b"}, and "" gives no lines.
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(start, end - start));
            // Skipping past the found line feed; with "a\nb\n", start goes 0, 2, 4, and 4 equals
            // the size, so the loop ends.
            start = end + 1;
        }
        return out;
    }
};

TEST_F(CliConnectionsTest, ListIsOneLineWithEveryProgramAndTheLastChoice) {
    ZarvRun first = zarv({"connections", "list"});
    EXPECT_EQ(first.code, 0) << first.err;
    Json list = only_line(first);
    // Collecting the keys checks that the line holds exactly these two keys in this order and
    // nothing else.
    std::vector<std::string> keys;
    for (auto& [key, value] : list.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"connections", "last"}));
    std::vector<std::string> names;
    for (const Json& row : list["connections"]) names.push_back(row["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex", "agy"}));
    // "last" is null while no choice has been remembered in this home.
    EXPECT_TRUE(list["last"].is_null());

    // A choice holding letters outside ASCII still gives an ASCII line.
    Json choice = Json::parse(R"({"zuz": {"cli": "claude", "model": "sonnet"}, "workers": {"cli": "agy", "model": "s\u00e9"}})");
    // Storing the choice directly makes the next list report it as "last".
    adapters::remember_choice(choice);
    ZarvRun second = zarv({"connections", "list"});
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(only_line(second)["last"], choice);
    // The parsed value matches the choice, but the raw output must carry the escaped form of é, so
    // the printed line stays ASCII.
    EXPECT_NE(second.out.find("\"s\\u00e9\""), std::string::npos) << second.out;
}

TEST_F(CliConnectionsTest, ConnectPrintsItsStepsThenItsResult) {
    // Versions already verified are not queued for a self-test, so nothing
    // runs on in the background.
    selftest::record("agy", "agy 1.4.12");
    // These recorded versions match what the fakes report, which keeps connect from queueing a
    // background self-test that would outlive the test.
    selftest::record("claude", "2.1.0");

    ZarvRun agy = zarv({"connections", "connect", "agy"});
    EXPECT_EQ(agy.code, 0) << agy.err;
    std::vector<Json> lines = json_lines(agy.out);
    // A successful connect prints two JSON lines: one step, then a result whose reason is null.
    ASSERT_EQ(lines.size(), 2u) << agy.out;
    EXPECT_EQ(lines[0], (Json{{"step", "Added zarv's tools to agy's settings"}}));
    EXPECT_EQ(lines[1], (Json{{"connected", true}, {"reason", nullptr}}));

    // The fake Claude Code reads FAKE_CLAUDE_AUTH and reports itself signed out. connect still
    // exits 0 but reports connected false, the same text as its step, and a login command built
    // from the fake's path.
    ScopedEnv signed_out("FAKE_CLAUDE_AUTH", std::string(R"({"loggedIn": false})"));
    ZarvRun claude = zarv({"connections", "connect", "claude"});
    EXPECT_EQ(claude.code, 0) << claude.err;
    lines = json_lines(claude.out);
    ASSERT_EQ(lines.size(), 2u) << claude.out;
    const std::string reason = "Claude Code is not signed in: run `claude auth login` in a terminal.";
    EXPECT_EQ(lines[0], (Json{{"step", reason}}));
    EXPECT_EQ(lines[1], (Json{{"connected", false},
                              {"reason", reason},
                              {"login", Json{(fakes_dir() / "claude").string(), "auth", "login"}}}));
    // Neither connect queued a self-test, because both versions were already verified.
    EXPECT_FALSE(selftest::queued("claude"));
    EXPECT_FALSE(selftest::queued("agy"));
}

TEST_F(CliConnectionsTest, ModelsAndRefusedQueries) {
    ZarvRun models = zarv({"connections", "models", "agy"});
    EXPECT_EQ(models.code, 0) << models.err;
    EXPECT_EQ(only_line(models), (Json{{"models", Json{"gemini-3.8-flash", "gemini-3.8-pro"}},
                                       {"efforts", Json{"low", "medium", "high"}}}));

    // The holders keep both programs absent until the end of the test.
    auto no_agy = missing("agy");
    auto no_claude = missing("claude");
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"connections", "models", "agy"}, "agy models could not run: "},
        {{"connections", "test", "claude"}, "Claude Code is not installed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[1]);
        ZarvRun run = zarv(c.words);
        EXPECT_EQ(run.code, 1);
        // Refusals exit 1 and print nothing on stderr; the error goes out as the only key of one
        // JSON line.
        EXPECT_EQ(run.err, "");
        Json line = only_line(run);
        ASSERT_EQ(line.size(), 1u) << run.out;
        // rfind with position 0 checks for a prefix, so the models error may carry the failure's
        // details after "could not run: ".
        EXPECT_EQ(line["error"].get<std::string>().rfind(c.error, 0), 0u) << run.out;
    }
    EXPECT_FALSE(selftest::queued("claude"));
}

TEST_F(CliConnectionsTest, TestQueuesAndReturnsWhileTheBackgroundRunGoesOn) {
    // The background run finds Claude Code signed out and tests nothing.
    auto no_codex = missing("codex");
    auto no_agy = missing("agy");
    const fs::path log = root() / "claude.log";
    ScopedEnv calls("FAKE_CLAUDE_LOG", log.string());
    ScopedEnv signed_out("FAKE_CLAUDE_AUTH", std::string(R"({"loggedIn": false})"));

    // The command returns at once with the queued program, while a background self-test goes on.
    ZarvRun run = zarv({"connections", "test", "claude"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(only_line(run), (Json{{"queued", "claude"}}));
    EXPECT_TRUE(selftest::queued("claude"));

    // The launched `selftest --background` asks for the sign-in (the command
    // itself only asked for the version) and ends.
    bool asked = false;
    // The loop polls for up to 600 rounds of 50 ms (about 30 s) until the fake's log shows "auth
    // status", which only the background run asks for.
    for (int i = 0; i < 600 && !asked; ++i) {
        asked = read_file(log).find("auth status") != std::string::npos;
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(asked) << read_file(log);
    // The same bound is used to wait for the background run to end. claude stays queued because
    // the signed-out run tested nothing.
    for (int i = 0; i < 600 && selftest::running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(selftest::running());
    EXPECT_TRUE(selftest::queued("claude"));
}

TEST_F(CliConnectionsTest, SelftestRefusals) {
    {
        // While the holder keeps the self-test lock, selftest refuses with status 2 and only a
        // stderr message. The block releases the lock before the next check.
        SelftestLockHolder holder;
        ASSERT_TRUE(holder.ok());
        ZarvRun running = zarv({"selftest"});
        EXPECT_EQ(running.code, 2);
        EXPECT_EQ(running.out, "");
        EXPECT_EQ(running.err, "zarv: a self-test is already running.\n");
    }
    auto no_codex = missing("codex");
    // With its only named program absent, selftest finds no agent and leaves no state recorded for
    // it.
    ZarvRun none = zarv({"selftest", "--cli", "codex"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "zarv: no agent CLI was found.\n");
    EXPECT_TRUE(selftest::state("codex").empty());
}

TEST_F(CliConnectionsTest, SelftestPrintsTheRunsThenOneLogLineEachAndFailsWhenOneFails) {
    // Codex lists none of its models (inconclusive at once); the fake Claude
    // Code ends without doing its task (failed).
    auto no_agy = missing("agy");
    // With agy absent, claude and codex are both tested. The run exits 1 because one of them
    // fails.
    ZarvRun run = zarv({"selftest"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines = text_lines(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    const std::string claude_log = selftest::state("claude")["log"].get<std::string>();
    const std::string codex_log = selftest::state("codex")["log"].get<std::string>();
    // The last two lines are the log paths, with Claude Code before Codex, and each matches the
    // path stored in that program's state.
    EXPECT_EQ(lines[lines.size() - 2], "Log: " + claude_log);
    EXPECT_EQ(lines[lines.size() - 1], "Log: " + codex_log);
    EXPECT_TRUE(fs::is_regular_file(codex_log));
    // The runs' log lines came first, without their times.
    EXPECT_EQ(lines.front().rfind("zarv self-test: Claude Code 2.1.0", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\nzarv self-test: Codex 0.9.0"), std::string::npos) << run.out;
    EXPECT_EQ(selftest::state("codex")["status"], "inconclusive");
    EXPECT_TRUE(selftest::state("agy").empty());
}

TEST_F(CliConnectionsTest, SelftestOfAGoodProgramPasses) {
    // The agent's tool server is this program started as zarv-mcp, and its
    // session finds git's identity in the home folder.
    fs::create_directories(root() / "bin");
    // Putting zarv-mcp first on PATH, as a link to the built program, lets the agent start its
    // tool server. Copying the global git config into HOME gives its session a git identity.
    fs::create_symlink(zarv_host(), root() / "bin" / "zarv-mcp");
    ScopedEnv path("PATH", (root() / "bin").string() + ":" + std::getenv("PATH"));
    write_file(fs::path(std::getenv("HOME")) / ".gitconfig", read_file(std::getenv("GIT_CONFIG_GLOBAL")));
    const fs::path agent = root() / "agent";
    fs::create_directories(agent);
    // Both parts are shell-quoted, because the command text is read by a shell.
    ScopedEnv claude("ZARV_CLAUDE_COMMAND", shq((fakes_dir() / "conn_agent").string()) + " " + shq(agent.string()));

    ZarvRun run = zarv({"selftest", "--cli", "claude"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    std::vector<std::string> lines = text_lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(run.out.find("\nPASSED\n"), std::string::npos) << run.out;
    EXPECT_EQ(lines.back(), "Log: " + selftest::state("claude")["log"].get<std::string>());
    // A pass records the program's version as verified.
    EXPECT_EQ(selftest::verified("claude"), "3.1.0");
    // Only the named program was tested.
    EXPECT_TRUE(selftest::state("codex").empty());
}

TEST_F(CliConnectionsTest, BackgroundSelftestPrintsNothingAndEndsWithZero) {
    auto no_claude = missing("claude");
    auto no_codex = missing("codex");
    auto no_agy = missing("agy");
    // --cli beside --background is accepted and not read.
    ZarvRun run = zarv({"selftest", "--background", "--cli", "claude"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace zarv::testing
