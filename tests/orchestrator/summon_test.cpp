// Summon: the first start of a pending task on a real repository.
#include "orchestrator/orchestrator.hpp"

#include "adapters/agent_assets.hpp"
#include "start_fixture.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zarv::orchestrator {
namespace {

namespace fs = std::filesystem;
using db::TaskStatus;

class SummonTest : public testing::StartTest {
protected:
    // Nothing of a start was written for the task.
    void expect_untouched(std::int64_t id, TaskStatus status) {
        // The branch checked is "worker/<id>", so this fits only tasks assigned to the default
        // agent.
        EXPECT_EQ(db::get_task(repo(), id).status, status);
        EXPECT_TRUE(db::list_sessions_for_task(repo(), id).empty());
        EXPECT_FALSE(fs::exists(worktree(id)));
        EXPECT_FALSE(branch_exists("worker/" + db::format_task_id(id)));
    }
};

TEST_F(SummonTest, HappyPathMakesWorktreeBranchAndAttemptOne) {
    claude->names = true;
    // Complexity "high" selects the preset model "m-high" seen below.
    const std::int64_t id = add_task("Build it", "high");
    // main's head before the summon becomes the session's start commit.
    const std::string main_head = head();
    const SpawnSpec spec = prepare_worker(repo(), id);

    EXPECT_TRUE(fs::is_directory(worktree(id)));
    EXPECT_TRUE(branch_exists("worker/TASK-001"));
    // The new worktree is checked out on the new branch.
    EXPECT_EQ(git_line("rev-parse --abbrev-ref HEAD", worktree(id)), "worker/TASK-001");
    EXPECT_EQ(db::get_task(repo(), id).status, TaskStatus::RUNNING);
    const auto sessions = db::list_sessions_for_task(repo(), id);
    ASSERT_EQ(sessions.size(), 1u);
    const db::Session& s = sessions[0];
    EXPECT_EQ(s.attempt, 1);
    EXPECT_EQ(s.status, db::SessionStatus::ACTIVE);
    EXPECT_EQ(s.role, "worker");
    EXPECT_EQ(s.start_commit, main_head);
    EXPECT_EQ(s.cli, "claude");
    EXPECT_EQ(s.model, "m-high");
    EXPECT_EQ(s.effort, "low");
    EXPECT_EQ(s.feedback, std::nullopt);
    ASSERT_TRUE(s.conversation.has_value());
    // The conversation id has the uuid4 form: 36 characters, the version digit '4' at index 14 and
    // a variant character from "89ab" at index 19.
    EXPECT_EQ(s.conversation->size(), 36u);
    EXPECT_EQ(s.conversation->at(14), '4');
    EXPECT_NE(std::string("89ab").find(s.conversation->at(19)), std::string::npos);

    EXPECT_EQ(spec.session_id, s.id);
    EXPECT_EQ(spec.role, "worker");
    EXPECT_EQ(spec.task_id, id);
    EXPECT_EQ(spec.qa_task, std::nullopt);
    EXPECT_EQ(spec.cwd, worktree(id));
    // The argv comes straight from StartAdapter::spawn.
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"claude", "worker"}));
    EXPECT_EQ(claude->spawned.back().prompt, agent_assets::worker_task(id, "Build it", "Body of Build it\n"));
    EXPECT_FALSE(claude->spawned.back().resume);
    // before_spawn's last recorded call used the worktree as its folder.
    EXPECT_EQ(claude->calls.back(), "before_spawn " + worktree(id).string());

    // The environment holds the inherited list, TERM, the locale fix and the
    // session variables, and nothing else.
    std::set<std::string> allowed(system::INHERITED_ENV.begin(), system::INHERITED_ENV.end());
    allowed.insert({"TERM", "ZARV_PROJECT_ROOT", "ZARV_ROLE", "ZARV_TASK_ID", "ZARV_SESSION_ID"});
    std::map<std::string, std::string> env(spec.env.begin(), spec.env.end());
    // Building a map would merge repeated names, so equal sizes show that each name appears once.
    EXPECT_EQ(env.size(), spec.env.size());
    for (const auto& [name, value] : env) EXPECT_TRUE(allowed.count(name)) << name;
    EXPECT_EQ(env["TERM"], "xterm-256color");
    EXPECT_EQ(env["ZARV_PROJECT_ROOT"], repo().string());
    EXPECT_EQ(env["ZARV_ROLE"], "worker");
    EXPECT_EQ(env["ZARV_TASK_ID"], "TASK-001");
    EXPECT_EQ(env["ZARV_SESSION_ID"], std::to_string(s.id));
}

TEST_F(SummonTest, ProgramThatNamesItsOwnConversationGetsNoneAndAnExplicitChoiceSkipsTheSettings) {
    const std::int64_t id = add_task();
    usable_list.clear();  // the settings could name no usable program
    // An explicit Choice names codex with its own model and effort, so the usable list is never
    // consulted; codex leaves names off, so no conversation id is made.
    prepare_worker(repo(), id, Choice{codex.get(), "cm", "high"});
    EXPECT_EQ(usable_calls, 0);
    const db::Session s = db::list_sessions_for_task(repo(), id).at(0);
    EXPECT_EQ(s.conversation, std::nullopt);
    EXPECT_EQ(s.cli, "codex");
    EXPECT_EQ(s.model, "cm");
}

TEST_F(SummonTest, RefusalsWriteNothing) {
    struct Case {
        std::string name;
        std::function<std::int64_t()> setup;  // returns the task to summon
        std::string message;
        bool not_ready;
        // not_ready picks which error type is expected; asks_programs records whether the refusal
        // came after the usable programs were asked for, so status, dependency, card and cap
        // checks come before that and the branch and agent checks after.
        bool asks_programs;
    };
    const std::vector<Case> cases{
        {"not pending",
         [&] {
             const auto id = add_task();
             db::force_task_status(repo(), id, TaskStatus::SUSPENDED);
             return id;
         },
         "TASK-001 is 'suspended'; only 'pending' tasks can be summoned.", false, false},
        {"waits, one cancelled",
         [&] {
             const auto a = add_task("a");
             const auto b = add_task("b");
             db::force_task_status(repo(), a, TaskStatus::RUNNING);
             db::force_task_status(repo(), b, TaskStatus::RUNNING);
             // Task 77 was never inserted and is reported as cancelled; dependencies are listed in
             // the order given, and a cancelled one adds the ZUZ hint.
             return add_task("c", "medium", {a, 77, b});
         },
         "TASK-003 waits for TASK-001 (running), TASK-077 (cancelled), TASK-002 (running): ZUZ cancels this card "
         "and creates it again.",
         true, false},
        {"waits",
         [&] {
             const auto a = add_task("a");
             return add_task("c", "medium", {a});
         },
         "TASK-002 waits for TASK-001 (pending).", true, false},
        {"card not on main", [&] { return add_task("x", "low", {}, false); },
         "TASK-001's card is not on main yet.", true, false},
        {"cap of one",
         [&] {
             // The cap counts RUNNING workers; the message uses "worker is" for one and "workers
             // are" for more.
             write_settings(R"({"workers": {"cap": 1}})");
             db::force_task_status(repo(), add_task("a"), TaskStatus::RUNNING);
             return add_task("b");
         },
         "1 worker is running; the cap is 1 (SETTINGS \u203a AGENTS).", false, false},
        {"cap of two",
         [&] {
             write_settings(R"({"workers": {"cap": 2}})");
             db::force_task_status(repo(), add_task("a"), TaskStatus::RUNNING);
             db::force_task_status(repo(), add_task("b"), TaskStatus::RUNNING);
             return add_task("c");
         },
         "2 workers are running; the cap is 2 (SETTINGS \u203a AGENTS).", false, false},
        {"no program",
         [&] {
             // With no usable program the default pick is none.
             usable_list.clear();
             return add_task();
         },
         "No agent CLI is connected \u2014 open SETTINGS \u203a CONNECTIONS.", false, true},
        {"branch exists",
         [&] {
             // A branch left from before blocks the summon and must still exist afterwards.
             git("branch worker/TASK-001");
             return add_task();
         },
         "Branch worker/TASK-001 already exists. Clean it up before summoning again.", false, true},
        {"option-like agent", [&] { return add_task("x", "low", {}, true, "-f"); },
         "TASK-001's assigned agent '-f' cannot name a branch; nothing was done.", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // Each case runs in a fresh repository, so ids begin again at TASK-001.
        SetUp();
        const std::int64_t id = c.setup();
        const TaskStatus before = db::get_task(repo(), id).status;
        const bool had_branch = branch_exists("worker/TASK-001");
        try {
            prepare_worker(repo(), id);
            ADD_FAILURE() << "no refusal";
        } catch (const NotReadyError& e) {
            EXPECT_TRUE(c.not_ready);
            EXPECT_EQ(e.what(), c.message);
        } catch (const OrchestratorError& e) {
            EXPECT_FALSE(c.not_ready);
            EXPECT_EQ(e.what(), c.message);
        }
        // usable_calls tells whether the programs were consulted before the refusal.
        EXPECT_EQ(usable_calls > 0, c.asks_programs);
        EXPECT_EQ(db::get_task(repo(), id).status, before);
        EXPECT_TRUE(db::list_sessions_for_task(repo(), id).empty());
        // No active session is left anywhere, not just none for this task.
        EXPECT_TRUE(db::active_sessions(repo()).empty());
        EXPECT_FALSE(fs::exists(worktree(id)));
        EXPECT_EQ(branch_exists("worker/TASK-001"), had_branch);
    }
}

TEST_F(SummonTest, ACheckingTaskTakesNoPlace) {
    write_settings(R"({"workers": {"cap": 1}})");
    // A CHECKING task does not count toward the worker cap, so the cap of 1 is still free.
    db::force_task_status(repo(), add_task("a"), TaskStatus::CHECKING);
    const auto id = add_task("b");
    EXPECT_NO_THROW(prepare_worker(repo(), id));
}

TEST_F(SummonTest, LostRaceLeavesNoWorktreeNorBranch) {
    const auto id = add_task();
    // A cancel lands after the checks and before the move.
    on_usable = [&] { db::end_task(repo(), id, TaskStatus::PENDING); };
    try {
        prepare_worker(repo(), id);
        FAIL();
    } catch (const ConcurrentChangeError& e) {
        // Its own kind, so that automatic flow can tell it from a failure.
        EXPECT_STREQ(e.what(), "TASK-001 changed state concurrently; nothing was done.");
    }
    // The cancel that won stays, and the start leaves nothing behind.
    EXPECT_EQ(db::get_task(repo(), id).status, TaskStatus::CANCELLED);
    EXPECT_TRUE(db::list_sessions_for_task(repo(), id).empty());
    EXPECT_FALSE(fs::exists(worktree(id)));
    EXPECT_FALSE(branch_exists("worker/TASK-001"));
}

TEST_F(SummonTest, SetupErrorUndoesFullyAndOtherAdapterErrorsAreOnlyLogged) {
    const auto id = add_task();
    // A SetupError from folder preparation aborts the start and undoes all of it; the error reads
    // "<display name> cannot start: <reason>" and keeps the cause.
    claude->on_before_spawn = [](const fs::path&, const fs::path&) {
        throw adapters::base::SetupError("its tool server entry could not be written");
    };
    try {
        prepare_worker(repo(), id);
        FAIL();
    } catch (const OrchestratorError& e) {
        EXPECT_STREQ(e.what(), "Claude Code cannot start: its tool server entry could not be written");
        EXPECT_TRUE(e.cause());
    }
    expect_untouched(id, TaskStatus::PENDING);

    // The same task summons again, as attempt 1; a trust entry that cannot
    // be written lets the start go on.
    claude->on_before_spawn = [](const fs::path&, const fs::path&) {
        // Any other AdapterError is written to stderr as "<display name>: <message>" and the start
        // continues.
        throw adapters::base::AdapterError("cannot write the trust entry");
    };
    ::testing::internal::CaptureStderr();
    const SpawnSpec spec = prepare_worker(repo(), id);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Claude Code: cannot write the trust entry\n");
    // The failed start left no row, so this is attempt 1.
    EXPECT_EQ(db::get_session(repo(), spec.session_id).attempt, 1);
    EXPECT_EQ(db::get_task(repo(), id).status, TaskStatus::RUNNING);
}

TEST_F(SummonTest, AFailedMoveRemovesTheWorktreeAndBranchItMade) {
    const auto id = add_task();
    // The trigger makes the session insert fail, after the worktree and branch were already made.
    exec_sql("CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_ANY_THROW(prepare_worker(repo(), id));
    expect_untouched(id, TaskStatus::PENDING);
    exec_sql("DROP TRIGGER refuse;");
    // With the trigger dropped the same task summons, so the failed move left no branch or
    // worktree in the way.
    EXPECT_NO_THROW(prepare_worker(repo(), id));
}

TEST_F(SummonTest, CardOnMain) {
    const auto on = add_task("a");
    const auto off = add_task("b", "low", {}, false);
    // Only the task whose card was committed counts as on main.
    EXPECT_TRUE(card_on_main(repo(), on));
    EXPECT_FALSE(card_on_main(repo(), off));
}

TEST(Uuid4, FormIsVersionFourAndRandom) {
    const std::string a = detail::uuid4();
    const std::string b = detail::uuid4();
    // Two calls giving different values shows that ids are random rather than fixed.
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Hyphens sit at 8, 13, 18 and 23; every other character is lower-case hex.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-');
        } else {
            EXPECT_NE(std::string("0123456789abcdef").find(a[i]), std::string::npos);
        }
    }
    // Index 14 holds the version digit.
    EXPECT_EQ(a[14], '4');
}

}  // namespace
}  // namespace zarv::orchestrator
