// The APM brief and the end of an APM run; QA's verdict.
#include "tools/tools_fixture.hpp"

namespace zarv::testing {
namespace {

using db::SessionStatus;
using db::TaskStatus;

// Adds nothing to ToolsTest; it only groups the APM tests under their own fixture name.
class ApmTest : public ToolsTest {};

TEST_F(ApmTest, TheBriefIsStoredReplacedAndRefusedWhileApmRuns) {
    const std::string reply_tail =
        "APM's card is on AGENTS: the user starts APM there with START (or drops it with DISCARD) and plans with it in "
        "its terminal. Tell the user.";
    // The brief is trimmed before storing, so 8,000 'b's padded with newlines and spaces land
    // exactly on the limit and are accepted. The environment carries no role and an empty
    // ZARV_TASK_ID.
    EXPECT_EQ(tools::call_apm(proj(), "\n  " + std::string(8000, 'b') + " \n", Env{{"ZARV_TASK_ID", ""}}), reply_tail);
    EXPECT_EQ(db::apm_brief(proj()), std::string(8000, 'b'));
    // A second brief while one is waiting overwrites it, and the reply says so before the same
    // tail.
    EXPECT_EQ(tools::call_apm(proj(), "Plan the login.", zuz()), "The brief replaced the one that was waiting. " + reply_tail);
    EXPECT_EQ(db::apm_brief(proj()), "Plan the login.");

    // Comparing this snapshot afterwards proves that no refusal below writes anything.
    const std::string before = snapshot();
    // A role of apm is refused, so is zuz with a task id set, and a brief of only white space
    // counts as empty after trimming.
    const std::vector<std::tuple<std::string, Env, std::string>> cases = {
        {"b", apm(), "Only ZUZ calls APM."},
        {"b", Env{{"ZARV_ROLE", "zuz"}, {"ZARV_TASK_ID", "TASK-001"}}, "Only ZUZ calls APM."},
        {" \n ", zuz(), "The brief is empty; nothing was left for APM."},
    };
    for (const auto& [brief, env, message] : cases)
        expect_tool_error([&, &brief = brief, &env = env] { tools::call_apm(proj(), brief, env); }, message);
    std::string long_brief;
    // Each é is two bytes but one code point, so 8,001 of them pass the character limit by count
    // even though the byte length is 16,002.
    for (int i = 0; i < 8001; ++i) long_brief += "\u00E9";  // code points, not bytes
    expect_tool_error([&] { tools::call_apm(proj(), long_brief, zuz()); },
                      "A brief holds at most 8,000 characters; this one has 8,001. Shorten it: name the files APM "
                      "should read instead of copying them.");
    EXPECT_EQ(snapshot(), before);

    // Once reserve_apm has opened a run, a new brief is refused and the stored state stays exactly
    // as it was.
    ASSERT_TRUE(db::reserve_apm(proj()));
    const std::string running = snapshot();
    expect_tool_error([&] { tools::call_apm(proj(), "Another", zuz()); },
                      "APM is running; wait until its run ends, then call call_apm again.");
    EXPECT_EQ(snapshot(), running);
}

// The caller's role is checked even when no run exists. After that, only an open run has its plan
// tree under docs/PLANS checked before it can close.
TEST_F(ApmTest, CompletingARunWaitsForASoundPlanTree) {
    expect_tool_error([&] { tools::complete_apm_run(proj(), zuz()); }, "complete_apm_run is for APM only.");
    // With no reserved run, APM's call gets the already-done reply instead of an error.
    EXPECT_EQ(tools::complete_apm_run(proj(), apm()), "Already completed. Stop here.");

    ASSERT_TRUE(db::set_apm_brief(proj(), "Plan."));
    const db::Session run = *db::reserve_apm(proj());
    // auth has a plan without front matter and no NODE.md of its own. good has a NODE.md with a
    // title, so it adds no error.
    write_file(proj() / "docs/PLANS/auth/plans/login.md", "no header\n");
    write_file(proj() / "docs/PLANS/good/NODE.md", "---\ntitle: Good\n---\n");
    // One line per problem, each prefixed by its project-relative path; here the folder error
    // comes first.
    const std::vector<std::string> lines = tools::detail::plan_tree_errors(proj());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "docs/PLANS/auth: The folder has no NODE.md.");
    EXPECT_TRUE(lines[1].starts_with("docs/PLANS/auth/plans/login.md: ")) << lines[1];
    const std::string before = snapshot();
    // The refusal lists every error line under one heading, and the unchanged snapshot shows the
    // run stays open.
    expect_tool_error([&] { tools::complete_apm_run(proj(), apm()); },
                      "Plan files have errors:\n- " + lines[0] + "\n- " + lines[1] + "\nFix them, then call this again.");
    EXPECT_EQ(snapshot(), before);

    // Removing the broken folder leaves only the sound node, so the same call now closes the
    // reserved run.
    fs::remove_all(proj() / "docs/PLANS/auth");
    EXPECT_EQ(tools::complete_apm_run(proj(), apm()), "APM run complete. Stop here \u2014 take no further action.");
    // The closed session records COMPLETED and a fixed changes_applied text.
    const db::Session row = db::get_session(proj(), run.id);
    EXPECT_EQ(row.status, SessionStatus::COMPLETED);
    EXPECT_EQ(row.changes_applied, "APM run completed.");
    const std::string after = snapshot();
    // Repeating the call after completion gets the short reply and changes nothing.
    EXPECT_EQ(tools::complete_apm_run(proj(), apm()), "Already completed. Stop here.");
    EXPECT_EQ(snapshot(), after);
}

TEST_F(ApmTest, ATreeThatCannotBeReadNeverHoldsApmBack) {
    // Outside a repository git cannot list the plan files.
    ASSERT_TRUE(db::set_apm_brief(proj(), "Plan."));
    ASSERT_TRUE(db::reserve_apm(proj()));
    write_file(proj() / "docs/PLANS/auth/plans/login.md", "no header\n");
    fs::rename(proj() / ".git", proj() / "git.off");
    // A tree that cannot be listed yields no errors rather than a failure, so the broken login.md
    // does not block completion.
    EXPECT_EQ(tools::detail::plan_tree_errors(proj()), std::vector<std::string>{});
    EXPECT_EQ(tools::complete_apm_run(proj(), apm()), "APM run complete. Stop here \u2014 take no further action.");
    fs::rename(proj() / "git.off", proj() / ".git");
}

class QaVerdictTest : public ToolsTest {
protected:
    // Summons a worker for the task, submits its work and prepares QA. The returned spec's
    // session_id is the QA session row the verdict will close.
    orchestrator::SpawnSpec checking(std::int64_t id) {
        submit(summon(id));
        return orchestrator::prepare_qa(proj(), id);
    }
};

// Findings are trimmed at both ends only. For "\n  Line one.\n\n  Line two.  \n\n" the stored
// notes keep the inner blank line and the indent of Line two.
TEST_F(QaVerdictTest, RecordsOnceWithTheFindingsStripped) {
    const std::int64_t id = add_task();
    const orchestrator::SpawnSpec spec = checking(id);
    EXPECT_EQ(tools::qa_verdict(proj(), "fix", "\n  Line one.\n\n  Line two.  \n\n", qa(id)),
              "Verdict 'fix' recorded. Stop here \u2014 take no further action.");
    const db::Session row = db::get_session(proj(), spec.session_id);
    EXPECT_EQ(row.status, SessionStatus::COMPLETED);
    EXPECT_EQ(row.verdict, "fix");
    EXPECT_EQ(row.notes, "Line one.\n\n  Line two.");
    const std::string before = snapshot();
    // Once the QA session is completed, a further verdict, even a different one, gets this reply
    // and writes nothing.
    EXPECT_EQ(tools::qa_verdict(proj(), "pass", "Again.", qa(id)), "Already recorded. Stop here.");
    EXPECT_EQ(snapshot(), before);
}

// The cases follow the order in which the checks fire. The 'bogus' verdict with blank findings
// reports the findings, so findings are checked before the verdict. Verdict names must match
// exactly, with no case change and no surrounding space.
TEST_F(QaVerdictTest, RefusalsInTheirOrder) {
    const std::int64_t id = add_task();
    checking(id);
    const std::string before = snapshot();
    const std::vector<std::tuple<std::string, std::string, Env, std::string>> cases = {
        {"pass", "ok", worker(id), "qa_verdict is for the QA session only."},
        {"pass", "ok", Env{{"ZARV_TASK_ID", "1"}}, "qa_verdict is for the QA session only."},
        {"bogus", " \n", qa(id), "'findings' must not be empty: say what you checked and found."},
        {"pass", "ok", Env{{"ZARV_ROLE", "qa"}}, "ZARV_TASK_ID is not set: complete_task is for worker sessions only."},
        {"pass", "ok", Env{{"ZARV_ROLE", "qa"}, {"ZARV_TASK_ID", "x"}}, "Invalid task id: 'x'"},
        {"Pass", "ok", qa(id), "Unknown verdict 'Pass'; one of pass, fix, recheck, operator."},
        {" pass", "ok", qa(id), "Unknown verdict ' pass'; one of pass, fix, recheck, operator."},
    };
    for (const auto& [verdict, findings, env, message] : cases)
        expect_tool_error([&, &verdict = verdict, &findings = findings, &env = env] { tools::qa_verdict(proj(), verdict, findings, env); },
                          message);

    // Swaps in the Windows note and command limits so that 8,001 characters of findings exceed the
    // note cap.
    tools::detail::Limits windows;
    windows.note_chars = system::windows_limits::NOTE_CHARS;
    windows.command_chars = system::windows_limits::command_chars;
    {
        // The override is scoped to this block, which ends right after the one refusal.
        tools::detail::LimitsOverride in_force(windows);
        expect_tool_error([&] { tools::qa_verdict(proj(), "fix", std::string(8001, 'f'), qa(id)); },
                          "On Windows findings hold at most 8,000 characters, since the text goes into the command "
                          "that starts an agent and Windows limits that command to 32,767; this one has 8,001 (a \" "
                          "counts as two). Shorten them: cite file:line instead of quoting code. Nothing was "
                          "recorded; call qa_verdict again.");
    }
    EXPECT_EQ(snapshot(), before);
    // A task that never had QA: nothing to record.
    const std::int64_t other = add_task("Other");
    // A task that was never sent to QA has no QA session to close, so the verdict gets the
    // already-recorded reply rather than an error.
    EXPECT_EQ(tools::qa_verdict(proj(), "pass", "ok", qa(other)), "Already recorded. Stop here.");
}

// Six rounds race orchestrator::stop on a second thread against qa_verdict on this one. Whichever
// wins, the reply and the session row must agree.
TEST_F(QaVerdictTest, AVerdictRacingAStopHasExactlyOneWinner) {
    for (int round = 0; round < 6; ++round) {
        const std::int64_t id = add_task("Race " + std::to_string(round));
        const orchestrator::SpawnSpec spec = checking(id);
        std::string reply;
        bool stopped = false;
        // stopped stays false if stop throws OrchestratorError, which is how a lost race shows up.
        std::thread stopper([&] {
            try {
                orchestrator::stop(proj(), id);
                stopped = true;
            } catch (const orchestrator::OrchestratorError&) {
            }
        });
        reply = tools::qa_verdict(proj(), "pass", "Fine.", qa(id));
        // Joining before stopped is read makes the flag written on the other thread visible here.
        stopper.join();
        const db::Session row = db::get_session(proj(), spec.session_id);
        // If the stop won, the verdict call reports that nothing was recorded, and the row is
        // aborted with neither verdict nor notes.
        if (stopped) {
            EXPECT_EQ(reply, "QA was stopped; nothing recorded. Stop here.");
            EXPECT_EQ(row.status, SessionStatus::ABORTED);
            EXPECT_EQ(row.verdict, std::nullopt);
            EXPECT_EQ(row.notes, std::nullopt);
        } else {
            EXPECT_EQ(reply, "Verdict 'pass' recorded. Stop here \u2014 take no further action.");
            EXPECT_EQ(row.status, SessionStatus::COMPLETED);
            EXPECT_EQ(row.verdict, "pass");
        }
    }
}

}  // namespace
}  // namespace zarv::testing
