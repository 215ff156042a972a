// The connections list, connecting a program, its models, test requests and
// the start-up clean-up, over the fake agent programs.
#include "selftest/connections.hpp"

#include "adapters/registry.hpp"
#include "json_text.hpp"
#include "selftest/selftest.hpp"
#include "selftest_support.hpp"
#include "support/testenv.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace zarv;
using connections::Json;
using zarv::testing::LockHolder;
using zarv::testing::read_file;
using zarv::testing::ScopedEnv;
using zarv::testing::write_file;

// Claude Code is installed and signed in; Codex and agy are missing.
class ConnectionsTest : public zarv::testing::OnlyClaudeTest {
protected:
    // Linear search by name; gives null when no row has that name.
    static Json row_of(const Json& list, const std::string& name) {
        for (const Json& row : list["connections"])
            if (row["name"] == name) return row;
        return nullptr;
    }
    // The expected selftest field, with its keys in the order the list writes them.
    static Json status(const std::string& status, const std::string& version, const Json& log) {
        Json out = Json::object();
        out["status"] = status;
        out["version"] = version;
        out["log"] = log;
        return out;
    }
};

TEST_F(ConnectionsTest, RowsOfAnInstalledAndAMissingProgram) {
    // With no remembered choice, "last" is null.
    const Json list = connections::list_connections();
    std::vector<std::string> names;
    for (const Json& row : list["connections"]) names.push_back(row["name"]);
    std::vector<std::string> registry;
    for (auto key : adapters::ADAPTERS.keys()) registry.emplace_back(key);
    // Rows come in the registry's order, one per adapter.
    EXPECT_EQ(names, registry);
    EXPECT_TRUE(list["last"].is_null());

    const Json claude = row_of(list, "claude");
    // The keys of a row come in a fixed order, which the written JSON relies on.
    std::vector<std::string> keys;
    for (auto it = claude.begin(); it != claude.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "label", "installed", "version", "connected", "usable", "reason",
                                              "selftest", "efforts", "presets"}));
    EXPECT_EQ(claude["label"], "Claude Code");
    EXPECT_EQ(claude["version"], "2.1.0");
    EXPECT_EQ(claude["connected"], true);
    EXPECT_EQ(claude["usable"], true);
    EXPECT_TRUE(claude["reason"].is_null());
    EXPECT_TRUE(claude["selftest"].is_null());
    const adapters::base::Adapter& adapter = adapters::get("claude");
    // The zuz preset is a model and effort pair; the worker preset is the adapter's "medium"
    // preset, with both of its optional parts unwrapped.
    EXPECT_EQ(claude["presets"]["zuz"], Json::array({adapter.zuz_preset().first, adapter.zuz_preset().second}));
    EXPECT_EQ(claude["presets"]["worker"],
              Json::array({*adapter.preset("medium").first, *adapter.preset("medium").second}));

    const Json codex = row_of(list, "codex");
    EXPECT_EQ(codex["installed"], false);
    EXPECT_TRUE(codex["version"].is_null());
    EXPECT_EQ(codex["connected"], false);
    EXPECT_EQ(codex["usable"], false);
    // A missing program keeps its efforts and presets but is unusable, and the adapter's missing
    // reason explains why.
    EXPECT_EQ(codex["reason"], adapters::get("codex").missing_reason());
    EXPECT_TRUE(codex["selftest"].is_null());
    EXPECT_FALSE(codex["efforts"].empty());
    EXPECT_TRUE(codex["presets"].contains("worker"));
}

TEST_F(ConnectionsTest, AFailedSelfTestOfTheCurrentVersionMakesItUnusable) {
    // A failed run of the installed version 2.1.0 is stored; its step and name are not passed on
    // to the row.
    selftest::detail::set_state("claude", Json{{"version", "2.1.0"}, {"status", "failed"}, {"step", 2},
                                               {"name", "completion"}, {"log", "/l.log"}});
    Json claude = row_of(connections::list_connections(), "claude");
    EXPECT_EQ(claude["connected"], true);
    EXPECT_EQ(claude["usable"], false);
    EXPECT_EQ(claude["selftest"], status("failed", "2.1.0", "/l.log"));
    // The same failure of an older version leaves it usable.
    env.set("FAKE_CLAUDE_VERSION", "2.2.0");
    // After the installed version moves on and 2.2.0 is recorded as passed, the old failure no
    // longer counts.
    selftest::record("claude", "2.2.0");
    claude = row_of(connections::list_connections(), "claude");
    EXPECT_EQ(claude["usable"], true);
    EXPECT_EQ(claude["selftest"], status("passed", "2.2.0", nullptr));
}

TEST_F(ConnectionsTest, SelftestStatusRules) {
    using connections::selftest_status;
    // With no state and no record, there is no status.
    EXPECT_TRUE(selftest_status("claude", "2").is_null());
    selftest::detail::set_state("claude", Json{{"version", "2"}, {"status", "running"}, {"log", "/r.log"}});
    // "running" that no run holds is no test.
    EXPECT_TRUE(selftest_status("claude", "2").is_null());
    {
        // Holding the run lock is what makes a stored "running" entry count as a real run.
        LockHolder holder;
        ASSERT_TRUE(holder.ok());
        EXPECT_EQ(selftest_status("claude", "2"), status("running", "2", "/r.log"));
        // Another version's running entry says nothing of this one.
        EXPECT_TRUE(selftest_status("claude", "3").is_null());
    }
    // A recorded pass has no log.
    selftest::record("claude", "2");
    EXPECT_EQ(selftest_status("claude", "2"), status("passed", "2", nullptr));
    // A waiting request comes before a finished result of this version.
    selftest::detail::set_state("claude", Json{{"version", "2"}, {"status", "inconclusive"}, {"log", "/i.log"}});
    EXPECT_EQ(selftest_status("claude", "2"), status("inconclusive", "2", "/i.log"));
    // The marker file is a waiting request, and it shows as queued ahead of the stored
    // inconclusive result.
    write_file(selftest::detail::marker("claude"), "");
    EXPECT_EQ(selftest_status("claude", "2"), status("queued", "2", nullptr));
    fs::remove(selftest::detail::marker("claude"));
    // An entry that writes the version otherwise is no entry.
    selftest::detail::set_state("claude", Json{{"version", "2 (Claude Code)"}, {"status", "failed"}, {"log", "/f"}});
    // The state no longer matches the version, so the pass recorded for "2" earlier shows again.
    EXPECT_EQ(selftest_status("claude", "2"), status("passed", "2", nullptr));
    // A finished entry without a log gives a null log.
    selftest::detail::set_state("claude", Json{{"version", "2"}, {"status", "failed"}});
    EXPECT_EQ(selftest_status("claude", "2"), status("failed", "2", nullptr));
}

TEST_F(ConnectionsTest, TheLastChoiceLosesOnlyPartsWhoseBuiltInListLostTheModel) {
    // claude's zuz asks for a model that claude does not list, and "nomodel" names no model; the
    // other parts are left as given.
    adapters::remember_choice(Json::parse(R"({
        "zuz": {"cli": "claude", "model": "gone", "effort": "low"},
        "workers": {"cli": "claude", "model": "sonnet", "effort": "low"},
        "apm": {"cli": "codex", "model": "anything"},
        "qa": "not an object",
        "review": {"cli": "nope", "model": "x"},
        "nomodel": {"cli": "claude"}
    })"));
    // zuz and nomodel are dropped; codex, an unknown CLI and a part that is not an object all pass
    // through.
    EXPECT_EQ(json_text::dump(connections::list_connections()["last"]),
              "{\"workers\": {\"cli\": \"claude\", \"model\": \"sonnet\", \"effort\": \"low\"}, "
              "\"apm\": {\"cli\": \"codex\", \"model\": \"anything\"}, \"qa\": \"not an object\", "
              "\"review\": {\"cli\": \"nope\", \"model\": \"x\"}}");
    adapters::remember_choice(Json::parse(R"({"zuz": {"cli": "claude", "model": "gone"}})"));
    // Dropping the only part leaves an empty object, not null.
    EXPECT_EQ(connections::list_connections()["last"], Json::object());
    write_file(adapters::detail::last_path(), "[]");
    // A stored choice that is not an object reads as no choice.
    EXPECT_TRUE(connections::list_connections()["last"].is_null());
}

TEST_F(ConnectionsTest, ConnectQueuesOnlyAConnectedVersionThatNeedsACheck) {
    // Verified: nothing is queued.
    selftest::record("claude", "2.1.0");
    // The installed version is already recorded as passing, so connect returns no steps and queues
    // nothing.
    auto [steps, result] = connections::connect("claude");
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(json_text::dump(result), "{\"connected\": true, \"reason\": null}");
    EXPECT_FALSE(selftest::queued("claude"));
    // Unverified: queued and launched, and shown as queued.
    env.set("FAKE_CLAUDE_VERSION", "2.2.0");
    connections::connect("claude");
    EXPECT_TRUE(selftest::queued("claude"));
    // wait_launches waits for the launch of the queued test run.
    EXPECT_EQ(zarv::testing::wait_launches(1), 1);
    EXPECT_EQ(row_of(connections::list_connections(), "claude")["selftest"], status("queued", "2.2.0", nullptr));
    // A waiting request: nothing queued again.
    connections::connect("claude");
    // The pause gives any second launch time to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(zarv::testing::launches(), 1);
    // A running test of this version: nothing queued either; a failed one
    // does not hold the queueing back.
    fs::remove(selftest::detail::marker("claude"));
    selftest::detail::set_state("claude", Json{{"version", "2.2.0"}, {"status", "running"}});
    {
        LockHolder holder;
        ASSERT_TRUE(holder.ok());
        // While the lock is held, the running entry for this version counts, so connect queues
        // nothing.
        connections::connect("claude");
        EXPECT_FALSE(selftest::queued("claude"));
    }
    selftest::detail::set_state("claude", Json{{"version", "2.2.0"}, {"status", "failed"}});
    // A failed run of this version does not stop a new one from being queued.
    connections::connect("claude");
    EXPECT_TRUE(selftest::queued("claude"));
}

TEST_F(ConnectionsTest, ConnectOfAProgramNotSignedInGivesAnAbsoluteLogin) {
    env.set("FAKE_CLAUDE_AUTH", "{\"loggedIn\": false}");
    env.set("ZARV_CLAUDE_COMMAND", "claude");
    // A bare command name is looked up on PATH, so the login command starts with the fake
    // program's absolute path.
    env.set("PATH", zarv::testing::fakes_dir().string() + ":" + std::getenv("PATH"));
    auto [steps, result] = connections::connect("claude");
    EXPECT_EQ(result["connected"], false);
    EXPECT_TRUE(result["reason"].is_string());
    EXPECT_EQ(result["login"],
              Json::array({(zarv::testing::fakes_dir() / "claude").string(), "auth", "login"}));
    // A program that is not signed in is not queued for a self-test.
    EXPECT_FALSE(selftest::queued("claude"));
    // Not found on PATH: no login.
    env.set("ZARV_CLAUDE_COMMAND", (root() / "missing" / "claude").string());
    auto [steps2, missing] = connections::connect("claude");
    // With the command missing, the reply has no login key, only connected and the adapter's
    // missing reason.
    EXPECT_EQ(json_text::dump(missing), "{\"connected\": false, \"reason\": " +
                                            json_text::string_literal(adapters::get("claude").missing_reason()) + "}");
}

TEST_F(ConnectionsTest, TestRequestsAndRefusals) {
    // A test request queues the program and launches a run.
    EXPECT_EQ(json_text::dump(connections::test("claude")), "{\"queued\": \"claude\"}");
    EXPECT_TRUE(selftest::queued("claude"));
    EXPECT_EQ(zarv::testing::wait_launches(1), 1);
    auto refusal = [](const std::string& name) {
        try {
            connections::test(name);
        } catch (const adapters::base::AdapterError& error) {
            return std::string(error.what());
        }
        return std::string("(none)");
    };
    // A program that is not installed is refused and not queued; an unknown name is refused with
    // its own message.
    EXPECT_EQ(refusal("codex"), "Codex is not installed.");
    EXPECT_FALSE(selftest::queued("codex"));
    EXPECT_EQ(refusal("nope"), "Unknown agent CLI 'nope'.");
    // Not signed in: the request is made and shows as queued.
    env.set("FAKE_CLAUDE_AUTH", "{\"loggedIn\": false}");
    fs::remove(selftest::detail::marker("claude"));
    connections::test("claude");
    EXPECT_EQ(row_of(connections::list_connections(), "claude")["selftest"], status("queued", "2.1.0", nullptr));
}

TEST_F(ConnectionsTest, ModelsOfAProgram) {
    const Json models = connections::models("claude");
    // The model list comes from the fake program, in its order; the efforts are the adapter's own.
    EXPECT_EQ(models["models"], Json::array({"sonnet", "opus", "fable", "haiku"}));
    Json efforts = Json::array();
    for (const std::string& effort : adapters::get("claude").efforts()) efforts.push_back(effort);
    EXPECT_EQ(models["efforts"], efforts);
    EXPECT_THROW(connections::models("nope"), adapters::base::AdapterError);
}

TEST_F(ConnectionsTest, CleanUpRunsGlobalStepsThenProjectSteps) {
    const fs::path project = root() / "proj";
    fs::create_directories(project);
    std::vector<std::string> expected;
    // Without a project, clean_up runs the global steps of every adapter, in registry order.
    for (const auto& item : adapters::ADAPTERS)
        for (const std::string& step : item.adapter->clean_global()) expected.push_back(step);
    EXPECT_EQ(connections::clean_up(), expected);
    for (const auto& item : adapters::ADAPTERS)
        for (const std::string& step : item.adapter->clean_project(project)) expected.push_back(step);
    // With a project, all the global steps come first and then every adapter's project steps; a
    // second run gives the same list.
    EXPECT_EQ(connections::clean_up(project), expected);
    EXPECT_EQ(connections::clean_up(project), expected);
}

}  // namespace
