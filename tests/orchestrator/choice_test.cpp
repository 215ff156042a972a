// Choosing a session's program, the folder preparation and the worktree
// notice; and the starts of ZUZ, APM and the reviewers.
#include "orchestrator/orchestrator.hpp"

#include "adapters/agent_assets.hpp"
#include "start_fixture.hpp"

#include <gtest/gtest.h>

namespace zarv::orchestrator {
namespace {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;

// ChoiceTest adds two helpers to StartTest: a builder for the session rows of earlier attempts,
// and a wrapper that turns an OrchestratorError into its message text.
class ChoiceTest : public testing::StartTest {
protected:
    // Only cli, model and effort are set and every other field keeps its default, because these
    // three are all the retry cases pass to adapter_for as an attempt's history.
    db::Session attempt(std::optional<std::string> cli, std::optional<std::string> model,
                        std::optional<std::string> effort) {
        db::Session s;
        s.cli = std::move(cli);
        s.model = std::move(model);
        s.effort = std::move(effort);
        return s;
    }
    // refusal returns the message of an OrchestratorError thrown by f. If f returns normally it
    // gives "no refusal", so an EXPECT_EQ against a real message fails instead of passing. Any
    // other exception type is not caught and reaches the test.
    template <class F>
    std::string refusal(F&& f) {
        try {
            f();
        } catch (const OrchestratorError& e) {
            return e.what();
        }
        return "no refusal";
    }
};

TEST_F(ChoiceTest, ZuzCarriesItsPermissionAndWorkersTakeTheirLevel) {
    write_settings(R"({"zuz": {"cli": "codex", "model": "zm", "effort": "high", "permission": "sandbox"},
        "workers": {"rows": {"medium": {"cli": "codex", "model": "cm", "effort": "high"}}}})");
    // Called without a task, adapter_for takes the zuz block and keeps its permission "sandbox".
    const Choice zuz = detail::adapter_for(repo());
    EXPECT_EQ(zuz.adapter, codex.get());
    EXPECT_EQ(zuz.model, "zm");
    EXPECT_EQ(zuz.permission, "sandbox");

    db::Task task;
    task.id = 1;
    task.complexity = std::nullopt;  // counts as medium
    // Only a "medium" row exists, so getting "cm" back shows that a task with no complexity is
    // looked up under medium.
    const Choice worker = detail::adapter_for(repo(), task);
    EXPECT_EQ(worker.adapter, codex.get());
    EXPECT_EQ(worker.model, "cm");
    EXPECT_EQ(worker.effort, "high");
    // The zuz block's permission does not carry over to a worker's choice.
    EXPECT_EQ(worker.permission, std::nullopt);

    // Only claude is usable but the medium row still names codex, so the choice is refused with a
    // Codex message instead of moving to claude.
    usable_list = {claude.get()};
    EXPECT_EQ(refusal([&] { detail::adapter_for(repo(), task); }),
              "Codex is not connected or failed its self-test \u2014 open SETTINGS \u203a CONNECTIONS.");
    // With the settings file gone and nothing usable, both the ZUZ and the worker forms give the
    // same generic refusal.
    fs::remove(repo() / ".zarv" / "agents.json");
    usable_list.clear();
    EXPECT_EQ(refusal([&] { detail::adapter_for(repo()); }),
              "No agent CLI is connected \u2014 open SETTINGS \u203a CONNECTIONS.");
    EXPECT_EQ(refusal([&] { detail::adapter_for(repo(), task); }),
              "No agent CLI is connected \u2014 open SETTINGS \u203a CONNECTIONS.");
}

// The program always comes from the first element of previous. Case one: that element is codex and
// the row names claude, so model and effort come from the last element (a2, low). Case two: the
// row also names codex, so the row's rm and low win. A missing or empty recorded cli means agy;
// empty keeps the attempt's x and y. An unusable or unknown program is refused by name, shown as
// Codex or as the raw key zz, rather than moving the retry to the usable row program.
TEST_F(ChoiceTest, RetryStaysOnTheFirstAttemptsProgram) {
    db::Task task;
    task.id = 7;
    task.complexity = "high";
    // A non-empty refusal marks a case that must fail, and then adapter, model and effort are not
    // checked.
    struct Case {
        std::string name;
        std::string settings;
        std::vector<const adapters::Adapter*> usable;
        std::vector<db::Session> previous;
        const adapters::Adapter* adapter;
        std::optional<std::string> model, effort;
        std::string refusal;
    };
    const std::string row_claude = R"({"workers": {"rows": {"high": {"cli": "claude", "model": "rm", "effort": "low"}}}})";
    const std::string row_codex = R"({"workers": {"rows": {"high": {"cli": "codex", "model": "rm", "effort": "low"}}}})";
    const std::vector<Case> cases{
        {"row names another program: latest attempt's values", row_claude, {claude.get(), codex.get()},
         {attempt("codex", "a1", "high"), attempt("claude", "a2", "low")}, codex.get(), "a2", "low", ""},
        {"row names the same program: row's values", row_codex, {claude.get(), codex.get()},
         {attempt("codex", "a1", "high"), attempt("codex", "a2", "high")}, codex.get(), "rm", "low", ""},
        {"no recorded program is agy", row_claude, {claude.get(), agy.get()},
         {attempt(std::nullopt, std::nullopt, std::nullopt)}, agy.get(), std::nullopt, std::nullopt, ""},
        {"empty recorded program is agy", row_claude, {agy.get()}, {attempt("", "x", "y")}, agy.get(), "x", "y", ""},
        {"agy not usable", row_claude, {claude.get()}, {attempt(std::nullopt, std::nullopt, std::nullopt)}, nullptr,
         std::nullopt, std::nullopt,
         "TASK-007 runs on agy, which is not connected or failed its self-test; a retry cannot move to another "
         "CLI. Reconnect it in SETTINGS \u203a CONNECTIONS, or cancel the task."},
        {"unusable even though the row's program is", row_claude, {claude.get()},
         {attempt("codex", "a", "b")}, nullptr, std::nullopt, std::nullopt,
         "TASK-007 runs on Codex, which is not connected or failed its self-test; a retry cannot move to another "
         "CLI. Reconnect it in SETTINGS \u203a CONNECTIONS, or cancel the task."},
        {"unknown key", row_claude, {claude.get()}, {attempt("zz", "a", "b")}, nullptr, std::nullopt, std::nullopt,
         "TASK-007 runs on zz, which is not connected or failed its self-test; a retry cannot move to another "
         "CLI. Reconnect it in SETTINGS \u203a CONNECTIONS, or cancel the task."},
    };
    for (const Case& c : cases) {
        // All cases share one loop, so the trace names the failing case.
        SCOPED_TRACE(c.name);
        // The settings and the usable list are rewritten for each case, so no case inherits
        // fixture state from the one before.
        write_settings(c.settings);
        usable_list = c.usable;
        if (!c.refusal.empty()) {
            EXPECT_EQ(refusal([&] { detail::adapter_for(repo(), task, c.previous); }), c.refusal);
            continue;
        }
        const Choice choice = detail::adapter_for(repo(), task, c.previous);
        EXPECT_EQ(choice.adapter, c.adapter);
        EXPECT_EQ(choice.model, c.model);
        EXPECT_EQ(choice.effort, c.effort);
        // A retry's choice never carries a permission, in any succeeding case.
        EXPECT_EQ(choice.permission, std::nullopt);
    }
}

// claude is set to fail its untrust, yet it still records the call, the other two programs each
// get theirs, and detail::untrust does not throw to the test.
TEST_F(ChoiceTest, UntrustTellsEveryProgramDespiteOnesError) {
    claude->untrust_fails = true;
    detail::untrust("/w/TASK-001");
    EXPECT_EQ(claude->untrusted.size(), 1u);
    EXPECT_EQ(codex->untrusted.size(), 1u);
    EXPECT_EQ(agy->untrusted.size(), 1u);
}

TEST_F(ChoiceTest, TrustPassesForeignErrorsUnchangedWithoutUndo) {
    claude->on_before_spawn = [](const fs::path&, const fs::path&) { throw std::runtime_error("disk"); };
    // An error from the before-spawn hook is a plain runtime_error, not an OrchestratorError, and
    // reaches the caller with its type unchanged.
    EXPECT_THROW(detail::trust(Choice{claude.get()}, repo(), repo()), std::runtime_error);
}

// ---- ZUZ, APM and review starts ---------------------------------------------------------

TEST_F(ChoiceTest, ZuzFirstStartThenKickoffAndOneLiveZuz) {
    // With the first-start flag set, the first ZUZ spawn gets the first_start prompt, runs in the
    // repository and has no task.
    db::set_first_start(repo());
    const SpawnSpec first = prepare_zuz(repo());
    EXPECT_EQ(claude->spawned.back().prompt, agent_assets::first_start());
    EXPECT_EQ(first.cwd, repo());
    EXPECT_EQ(first.task(), std::nullopt);
    // The stored session row keeps the program and model that the spawn used.
    const db::Session row = db::get_session(repo(), first.session_id);
    EXPECT_EQ(row.cli, "claude");
    EXPECT_EQ(row.model, "zm");
    // A second start while the first ZUZ session is active is refused, and the refusal adds no
    // second active session.
    EXPECT_EQ(refusal([&] { prepare_zuz(repo()); }), "An ZUZ session is already active.");
    EXPECT_EQ(db::active_sessions(repo()).size(), 1u);

    // After the first session is closed through the compare-and-set, a new start is allowed and
    // gets no prompt, so the first-start prompt is sent only once.
    db::set_session_status_if(repo(), first.session_id, SessionStatus::ACTIVE, SessionStatus::CLOSED);
    prepare_zuz(repo());
    EXPECT_EQ(claude->spawned.back().prompt, std::nullopt);
}

TEST_F(ChoiceTest, AFailedTasklessSpecGivesTheStartMessageBack) {
    db::set_load_review(repo());
    // A SetupError from the hook becomes an OrchestratorError prefixed with the program's display
    // name. No active session is left behind.
    claude->on_before_spawn = [](const fs::path&, const fs::path&) {
        throw adapters::base::SetupError("no tool server");
    };
    EXPECT_EQ(refusal([&] { prepare_zuz(repo()); }), "Claude Code cannot start: no tool server");
    EXPECT_TRUE(db::active_sessions(repo()).empty());

    // APM fails the same way, and its stored brief survives for a later start.
    ASSERT_TRUE(db::set_apm_brief(repo(), "brief"));
    EXPECT_EQ(refusal([&] { prepare_apm(repo()); }), "Claude Code cannot start: no tool server");
    EXPECT_EQ(db::apm_brief(repo()), "brief");
    EXPECT_TRUE(db::active_sessions(repo()).empty());

    // With the hook cleared, the load_review prompt still arrives, so the failed starts did not
    // use up the load-review flag.
    claude->on_before_spawn = nullptr;
    prepare_zuz(repo());
    EXPECT_EQ(claude->spawned.back().prompt, agent_assets::load_review());
}

TEST_F(ChoiceTest, ApmStartMessagesAndRefusals) {
    // Without a stored brief there is nothing to plan, so APM is refused.
    EXPECT_EQ(refusal([&] { prepare_apm(repo()); }), "Nothing to plan: ask ZUZ to call call_apm.");
    // The brief is trimmed of its blank lines and spaces and ends with one newline after the
    // "ZUZ's brief:" header.
    ASSERT_TRUE(db::set_apm_brief(repo(), "\n  Plan the login.  \n\n"));
    const SpawnSpec spec = prepare_apm(repo());
    EXPECT_EQ(claude->spawned.back().prompt, "ZUZ's brief:\n\nPlan the login.\n");
    EXPECT_EQ(claude->spawned.back().permission, "sandbox");  // the program's fixed APM level
    EXPECT_EQ(claude->roles.back(), "apm");
    EXPECT_EQ(spec.cwd, repo());
    // A second APM start while the first runs is refused.
    EXPECT_EQ(refusal([&] { prepare_apm(repo()); }), "APM is already running.");
}

TEST_F(ChoiceTest, ReviewStartsAndStops) {
    // The review row's role becomes the spawn role and its text the prompt, and the rules are
    // always reviewer_prompt.
    const db::Session review = db::insert_review(repo(), "apm_review", "please review");
    const SpawnSpec spec = prepare_review(repo(), review.id);
    EXPECT_EQ(claude->roles.back(), "apm_review");
    EXPECT_EQ(claude->spawned.back().prompt, "please review");
    EXPECT_EQ(claude->spawned.back().rules, agent_assets::reviewer_prompt());
    EXPECT_EQ(db::get_session(repo(), spec.session_id).cli, "claude");

    // Stopping aborts the started review. A second stop and a restart are then refused, because
    // the row is neither live nor waiting.
    EXPECT_EQ(stop_review(repo(), review.id).status, SessionStatus::ABORTED);
    EXPECT_EQ(refusal([&] { stop_review(repo(), review.id); }), "That review has already ended.");
    EXPECT_EQ(refusal([&] { prepare_review(repo(), review.id); }),
              "Session " + std::to_string(review.id) + " is not a waiting review.");
    // An unknown id is refused the same way by prepare_review and stop_review.
    EXPECT_EQ(refusal([&] { prepare_review(repo(), 999); }), "No such session: 999");
    EXPECT_EQ(refusal([&] { stop_review(repo(), 999); }), "No such session: 999");

    // A ZUZ session is not a review, and each call refuses it with its own message.
    db::set_first_start(repo());
    const SpawnSpec zuz = prepare_zuz(repo());
    EXPECT_EQ(refusal([&] { stop_review(repo(), zuz.session_id); }),
              "Session " + std::to_string(zuz.session_id) + " is not a review.");
    EXPECT_EQ(refusal([&] { prepare_review(repo(), zuz.session_id); }),
              "Session " + std::to_string(zuz.session_id) + " is not a waiting review.");

    // A reviewer program that cannot run loses the row.
    const db::Session waiting = db::insert_review(repo(), "zuz_review", "again");
    // With nothing usable, the start's refusal is prefixed with "The review cannot start: " and
    // the waiting row is deleted, so get_session then throws ZarvDataError.
    usable_list.clear();
    EXPECT_EQ(refusal([&] { prepare_review(repo(), waiting.id); }),
              "The review cannot start: No agent CLI is connected \u2014 open SETTINGS \u203a CONNECTIONS.");
    EXPECT_THROW(db::get_session(repo(), waiting.id), db::ZarvDataError);

    // A STOP between the read and the recording wins.
    usable_list = {claude.get()};
    const db::Session raced = db::insert_review(repo(), "zuz_review", "raced");
    // The hook aborts the row while prepare_review is choosing a program. The start must refuse
    // and leave the row ABORTED rather than overwrite it.
    on_usable = [&] { db::set_session_status_if(repo(), raced.id, SessionStatus::ACTIVE, SessionStatus::ABORTED); };
    EXPECT_EQ(refusal([&] { prepare_review(repo(), raced.id); }), "The review was stopped before it started.");
    EXPECT_EQ(db::get_session(repo(), raced.id).status, SessionStatus::ABORTED);
}

}  // namespace
}  // namespace zarv::orchestrator
