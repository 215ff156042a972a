// The operator's actions on a running host: refusals passed on unchanged,
// what the host remembers of failed ZUZ and APM starts, the settings and
// models reads, and the thin task actions.
#include "host/host.hpp"

#include "tick_fixture.hpp"

#include <gtest/gtest.h>

namespace zarv::host {
namespace {

namespace fs = std::filesystem;
using db::TaskStatus;
using Json = nlohmann::ordered_json;

class ActionsTest : public testing::TickTest {
protected:
    // Expects `call` to be refused with exactly `message`.
    template <class Call>
    static void expect_refusal(Call&& call, const std::string& message) {
        // Only a HostError counts as a refusal; any other exception escapes and fails the test on
        // its own.
        try {
            call();
            ADD_FAILURE() << "not refused; expected: " << message;
        } catch (const HostError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
};

TEST_F(ActionsTest, ZuzUnavailableKeepsOnlyAFailureWhileZuzHasNoTerminal) {
    SessionManager& manager = host();
    const std::string path = claude->extra_env["PATH"];
    // PATH is pointed at a folder that does not exist, so the agent program cannot be found.
    claude->extra_env["PATH"] = (root() / "nothing-here").string();
    try {
        manager.start_zuz();
        ADD_FAILURE() << "ZUZ started without its program";
    } catch (const HostError& error) {
        // rfind from position 0 equals 0 only when the message starts with the prefix.
        EXPECT_EQ(std::string(error.what()).rfind("Could not start the agent: ", 0), 0u) << error.what();
        // The launch failure is kept as text for display.
        EXPECT_EQ(manager.zuz_unavailable, std::string(error.what()));
    }

    claude->extra_env["PATH"] = path;
    // The rows value of 30 shows up as the first recorded size, so the first argument is rows.
    const std::int64_t sid = manager.start_zuz(30, 100);
    // A successful start clears the stored failure.
    EXPECT_EQ(manager.zuz_unavailable, std::nullopt);
    EXPECT_EQ(manager.last_session("zuz"), sid);
    ASSERT_TRUE(manager.history(sid).has_value());
    EXPECT_EQ(manager.history(sid)->sizes.front().rows, 30);

    // Refused because ZUZ runs: the card keeps what it showed.
    manager.zuz_unavailable = "shown before";
    expect_refusal([&] { manager.start_zuz(); }, "An ZUZ session is already active.");
    // A refusal because ZUZ already runs does not overwrite the stored text.
    EXPECT_EQ(manager.zuz_unavailable, "shown before");
}

TEST_F(ActionsTest, ApmWithoutABriefIsRefusedUntilTheBriefIsDiscarded) {
    SessionManager& manager = host();
    expect_refusal([&] { manager.start_apm(); }, "Nothing to plan: ask ZUZ to call call_apm.");
    // This refusal is stored in apm_unavailable as well.
    EXPECT_EQ(manager.apm_unavailable, "Nothing to plan: ask ZUZ to call call_apm.");
    manager.discard_apm();  // no brief waiting: succeeds all the same
    EXPECT_EQ(manager.apm_unavailable, std::nullopt);

    ASSERT_TRUE(db::set_apm_brief(repo(), std::string("Plan the login.")));
    // With a brief saved, the start goes through.
    const std::int64_t sid = manager.start_apm();
    EXPECT_EQ(manager.last_session("apm"), sid);
    manager.apm_unavailable = "stale";
    expect_refusal([&] { manager.discard_apm(); }, "APM is running.");
    // A refused discard leaves the stored text alone.
    EXPECT_EQ(manager.apm_unavailable, "stale");
}

TEST_F(ActionsTest, TaskActionsPassTheStepsRefusalsOnUnchanged) {
    SessionManager& manager = host();
    const std::int64_t task = add_task();
    expect_refusal([&] { manager.stop(task); }, "TASK-001 is not running; nothing to stop.");
    expect_refusal([&] { manager.reject(task); },
                   "TASK-001 is 'pending'; only 'awaiting_publication' tasks can be rejected.");
    // A note of white space only measures as empty and reaches the step.
    expect_refusal([&] { manager.retry(task, std::string(" \n ")); },
                   "TASK-001 is 'pending'; only 'rejected' or 'suspended' tasks can be retried.");
    // A reason of blanks counts as no reason.
    expect_refusal([&] { manager.cancel(task, "  "); }, "A reason is required to cancel a task.");
    // The id is shown padded to three digits.
    expect_refusal([&] { manager.set_wait_for_approval(99, true); }, "No such task: TASK-099");

    // set_wait_for_approval returns the updated task.
    EXPECT_TRUE(manager.set_wait_for_approval(task, true).wait_for_approval);
    EXPECT_FALSE(manager.set_wait_for_approval(task, false).wait_for_approval);
    manager.cancel(task, "not needed");
    expect_refusal([&] { manager.set_wait_for_approval(task, true); },
                   "TASK-001 is 'cancelled'; its wait-for-approval box cannot change.");

    // Summon launches the worker the settings chose.
    const std::int64_t next = add_task("Next");
    const std::int64_t sid = manager.summon(next);
    EXPECT_EQ(task_row(next).status, TaskStatus::RUNNING);
    EXPECT_EQ(manager.last_session(next), sid);
    manager.stop(next);
    // Stopping a summoned task suspends it rather than cancelling it.
    EXPECT_EQ(task_row(next).status, TaskStatus::SUSPENDED);
}

// A program whose version and model list the test sets.
class ModelsAdapter : public testing::FakeAdapter {
public:
    ModelsAdapter() : FakeAdapter("claude", "Claude Code") {}
    std::optional<std::string> version_text = "1.0";
    std::vector<std::string> list = {"m1", "m2"};
    bool fails = false;
    // mutable lets the const overrides record each query and its timeout.
    mutable int queries = 0;
    mutable std::vector<double> timeouts;

    std::optional<std::string> version() const override { return version_text; }
    std::vector<std::string> models(double timeout) const override {
        ++queries;
        timeouts.push_back(timeout);
        if (fails) throw adapters::AdapterError("Claude Code did not list its models.");
        return list;
    }
};

TEST_F(ActionsTest, ModelsAreAskedOncePerVersion) {
    ModelsAdapter program;
    orchestrator::detail::Programs programs;
    programs.usable = [&] { return std::vector<const adapters::base::Adapter*>{&program}; };
    programs.settings.known = {&program};
    programs.settings.pick_default = [](const agent_settings::Usable& u) -> const adapters::Adapter* {
        return u.empty() ? nullptr : u.front();
    };
    // The override is built before the manager, so the manager is made while this program set is
    // in force.
    orchestrator::detail::ProgramsOverride in_force(std::move(programs));
    SessionManager manager(repo());

    const Json expected{{"models", {"m1", "m2"}}, {"efforts", {"low", "high"}}};
    EXPECT_EQ(manager.agent_models("claude"), expected);
    EXPECT_EQ(manager.agent_models("claude"), expected);
    // The second call is answered from the cache.
    EXPECT_EQ(program.queries, 1);
    EXPECT_EQ(program.timeouts, std::vector<double>{MODELS_TIMEOUT});

    // A new version asks again; a failed query keeps the old entry and is
    // asked again next time.
    program.version_text = "1.1";
    program.fails = true;
    try {
        manager.agent_models("claude");
        ADD_FAILURE() << "a failed query was not refused";
    } catch (const HostError& error) {
        EXPECT_EQ(std::string(error.what()), "Claude Code did not list its models.");
    }
    program.fails = false;
    program.list = {"m3"};
    EXPECT_EQ(manager.agent_models("claude")["models"], Json({"m3"}));
    // Three queries so far: the first read, the failed one on 1.1, and its successful retry.
    EXPECT_EQ(program.queries, 3);
    // A version that cannot be read is cached like any other.
    program.version_text = std::nullopt;
    manager.agent_models("claude");
    manager.agent_models("claude");
    // Null version: the first call queries (4), the second is cached.
    EXPECT_EQ(program.queries, 4);

    try {
        manager.agent_models("nope");
        ADD_FAILURE() << "an unknown program was asked";
    } catch (const HostError& error) {
        EXPECT_EQ(std::string(error.what()), "Unknown agent CLI 'nope'.");
    }
}

TEST_F(ActionsTest, SettingsAreReadWithTheUsableProgramsAndSavedStrictly) {
    SessionManager& manager = host();
    usable_list = {claude.get(), agy.get()};
    const Json answer = manager.agent_settings();
    std::vector<std::string> keys;
    for (const auto& item : answer.items()) keys.push_back(item.key());
    // The reply is an ordered_json, so key order is part of what is checked.
    EXPECT_EQ(keys, (std::vector<std::string>{"settings", "usable", "error", "clis"}));
    EXPECT_EQ(answer["usable"], Json({"claude", "agy"}));
    // clis has three entries though only two programs are usable.
    ASSERT_EQ(answer["clis"].size(), 3u);
    EXPECT_EQ(answer["clis"][1], (Json{{"name", "codex"}, {"label", "Codex"}, {"efforts", {"low", "high"}}}));
    EXPECT_EQ(answer["settings"]["qa"]["threshold"], "never");  // the fixture's file

    // A snapshot of the file proves that a refused save writes nothing.
    const std::string before = testing::read_file(repo() / ".zarv" / "agents.json");
    try {
        manager.set_agent_settings(Json{{"qa", {{"threshold", "sometimes"}}}});
        ADD_FAILURE() << "invalid settings were saved";
    } catch (const HostError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Invalid agent settings: ", 0), 0u) << error.what();
    }
    EXPECT_EQ(testing::read_file(repo() / ".zarv" / "agents.json"), before);

    // Starting from the settings that were read means only the threshold changes.
    Json data = answer["settings"];
    data["qa"]["threshold"] = "high";
    const Json saved = manager.set_agent_settings(data);
    EXPECT_EQ(saved["settings"]["qa"]["threshold"], "high");
}

}  // namespace
}  // namespace zarv::host
