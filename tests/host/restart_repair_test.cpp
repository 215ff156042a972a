// A host killed with SIGKILL at the exact moments that used to leave the
// project stuck, in a real process of its own stopped at a seam: during
// approve's merge (git itself stopped inside the merge), between approve's
// claim and its record, between a summon's branch and its attempt, and
// between a worker's submission and its close.  A new host's start then
// repairs what it left, and the next approve, summon or hand-on works.
#include "host/host.hpp"

#include "host_fixture.hpp"
#include "tick_fixture.hpp"
#include "orchestrator/publish_fixture.hpp"
#include "support/db_race.hpp"

#include "git/git.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace zarv::testing {
namespace {

namespace orch = zarv::orchestrator;
using S = db::TaskStatus;

// A new host's start on the project: the repair's lines.  The host is quit
// again, so the next one may start.
std::vector<std::string> restart(const fs::path& project) {
    host::SessionManager manager(project);
    std::vector<std::string> lines = manager.start(false);
    manager.quit();
    return lines;
}

// The child's first word to the test; 0 when it ended without one (its
// result then says why).
char first_word(Forked& child) {
    try {
        return child.listen();
    } catch (const std::runtime_error&) {
        return 0;
    }
}

class RestartRepairTest : public PublishTest {
protected:
    std::vector<std::string> restart() { return testing::restart(project()); }

    // A git for git's own sub-commands (GIT_EXEC_PATH): everything passes to
    // the real git except the automatic maintenance that a merge in the
    // main checkout starts after its merge commit and before it clears its
    // merge state.  That one marks `seam` and waits there to be killed.
    fs::path stop_after_merge_commit(const fs::path& seam) {
        const std::string real = git_line("--exec-path") + "/git";
        const fs::path dir = root() / "exec-path";
        fs::create_directories(dir);
        write_file(dir / "git", "#!/bin/sh\n"
                                "if [ \"$1\" = maintenance ] && [ \"$(pwd -P)\" = " +
                                    shq(fs::canonical(project()).string()) +
                                    " ]; then\n"
                                    "  : > " + shq(seam.string()) + "\n"
                                    "  exec sleep 300\n"
                                    "fi\n"
                                    "exec " + shq(real) + " \"$@\"\n");
        fs::permissions(dir / "git", fs::perms::owner_all);
        return dir;
    }
};

// Approve killed at four moments, each in a real host process.  After the
// kill's state is checked, a new host's start repairs it, the task's approve
// finishes its publication with exactly one merge, and another task's
// approve merges into the same checkout again.
TEST_F(RestartRepairTest, AHostKilledDuringApproveLeavesNothingStuck) {
    enum class Kill { AFTER_MERGE_COMMIT, BEFORE_MERGE_COMMIT, AFTER_CLAIM, BEFORE_RECORD };
    struct Case {
        const char* what;
        Kill kill;
        std::vector<std::string> lines;
        bool merged;  // the killed host's merge reached main
    };
    const std::string cleared =
        "TASK-001: approve's merge into main was cut short after its commit; cleared the merge state";
    const std::string aborted =
        "TASK-001: approve's merge into main was cut short before its commit; aborted the merge";
    const std::string recorded = "TASK-001: approve was cut short after its merge into main; recorded the publication";
    const std::string waiting = "TASK-001: approve was cut short before its merge into main; waiting for you";
    const Case cases[] = {
        {"git killed after its merge commit", Kill::AFTER_MERGE_COMMIT, {cleared, recorded}, true},
        {"git killed before its merge commit", Kill::BEFORE_MERGE_COMMIT, {aborted, waiting}, false},
        {"the host killed after its claim", Kill::AFTER_CLAIM, {waiting}, false},
        {"the host killed before its record", Kill::BEFORE_RECORD, {recorded}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Made m = make_task("Add greeting", {{"src/hello.txt", "hello\n"}});
        Made next = make_task("Add farewell", {{"src/bye.txt", "bye\n"}});
        const std::string before = main_head();
        const fs::path dot_git = project() / ".git";
        const fs::path seam = root() / "at-seam";
        fs::path exec_path;
        if (c.kill == Kill::AFTER_MERGE_COMMIT) exec_path = stop_after_merge_commit(seam);
        // git opens MERGE_MODE for writing after it wrote MERGE_HEAD and
        // before its commit: a FIFO there holds it at that point.
        if (c.kill == Kill::BEFORE_MERGE_COMMIT) {
            ASSERT_EQ(::mkfifo((dot_git / "MERGE_MODE").c_str(), 0600), 0);
        }

        Forked host([&](Forked& self) {
            self.own_group();  // the host and its git die together
            if (c.kill == Kill::AFTER_MERGE_COMMIT || c.kill == Kill::BEFORE_MERGE_COMMIT) {
                if (!exec_path.empty()) ::setenv("GIT_EXEC_PATH", exec_path.c_str(), 1);
                host::SessionManager manager(project());
                manager.start(false);
                manager.approve(m.id);
                return std::string("approved");
            }
            host::HostLock lock(project());
            lock.acquire();
            auto stop_here = [&self] {
                self.tell('s');
                self.hear();  // never answered: killed here
            };
            orch::detail::ApproveSeams seams;
            if (c.kill == Kill::AFTER_CLAIM) seams.before_merge = stop_here;
            if (c.kill == Kill::BEFORE_RECORD) seams.before_record = stop_here;
            orch::detail::approve_with(project(), m.id, seams);
            return std::string("approved");
        });
        switch (c.kill) {
        case Kill::AFTER_MERGE_COMMIT:
            ASSERT_TRUE(wait_for("git's maintenance after the merge commit", [&] { return fs::exists(seam); }));
            break;
        case Kill::BEFORE_MERGE_COMMIT:
            ASSERT_TRUE(wait_for("git to write MERGE_HEAD", [&] {
                std::error_code ec;
                return fs::file_size(dot_git / "MERGE_HEAD", ec) == 41 && !ec;  // a hash and a line feed
            }));
            break;
        default:
            ASSERT_EQ(first_word(host), 's') << "approve ended before its seam: " << host.result();
        }
        host.kill();
        if (c.kill == Kill::BEFORE_MERGE_COMMIT) fs::remove(dot_git / "MERGE_MODE");  // the seam, not git's

        // What the kill left: the claim, and main with or without the merge.
        EXPECT_EQ(task(m).status, S::DONE);
        EXPECT_EQ(task(m).merge_commit_hash, std::nullopt);
        EXPECT_EQ(git::is_ancestor(m.branch, "main", project()), c.merged);
        const bool merge_left = c.kill == Kill::AFTER_MERGE_COMMIT || c.kill == Kill::BEFORE_MERGE_COMMIT;
        EXPECT_EQ(git::merge_state(project()).has_value(), merge_left);
        const std::string after_kill = main_head();

        EXPECT_EQ(restart(), c.lines);
        EXPECT_FALSE(git::merge_state(project()).has_value());
        EXPECT_EQ(main_head(), c.merged ? after_kill : before);
        EXPECT_EQ(task(m).status, c.merged ? S::DONE : S::AWAITING_PUBLICATION);
        EXPECT_TRUE(restart().empty()) << "a second start finds nothing left";

        const orch::ApproveResult r = orch::approve(project(), m.id);
        EXPECT_EQ(r.phase_one_skipped, c.merged);
        EXPECT_TRUE(r.cleaned_up);
        EXPECT_EQ(task(m).status, S::DONE);
        EXPECT_EQ(task(m).merge_commit_hash, r.merge_commit);
        EXPECT_EQ(merges_on_main(), 1);
        EXPECT_EQ(file_at("main", "src/hello.txt"), "hello\n");
        EXPECT_FALSE(fs::exists(m.worktree));
        EXPECT_FALSE(branch_exists(m.branch));

        const orch::ApproveResult other = orch::approve(project(), next.id);
        EXPECT_FALSE(other.phase_one_skipped);
        EXPECT_EQ(merges_on_main(), 2);
        EXPECT_EQ(file_at("main", "src/bye.txt"), "bye\n");
    }
}

// A host killed while its git merge still runs: that git holds main's lock
// (approve shares it with its git children), so the next host's start
// neither aborts the merge nor gives the claim back; once git has finished
// the merge, the host's tick records it, and main's checkout equals its
// commit.
TEST_F(RestartRepairTest, AKilledHostsGitMergeStillRunningIsALiveOwner) {
    Made m = make_task("Add greeting", {{"src/hello.txt", "hello\n"}});
    const fs::path dot_git = project() / ".git";
    // git opens MERGE_MODE for writing after MERGE_HEAD and before its
    // commit: a FIFO there holds it until the test reads.
    ASSERT_EQ(::mkfifo((dot_git / "MERGE_MODE").c_str(), 0600), 0);
    Forked killed([&](Forked&) {
        // No group of its own: the kill ends the host and not its git.
        host::SessionManager manager(project());
        manager.start(false);
        manager.approve(m.id);
        return std::string("approved");
    });
    ASSERT_TRUE(wait_for("git to write MERGE_HEAD", [&] {
        std::error_code ec;
        return fs::file_size(dot_git / "MERGE_HEAD", ec) == 41 && !ec;
    }));
    killed.kill();

    host::SessionManager manager(project());
    EXPECT_EQ(manager.start(false), std::vector<std::string>{"main checkout: another zarv command is changing main; "
                                                             "its publications are settled once it ends"});
    EXPECT_TRUE(git::merge_state(project()).has_value()) << "the live merge was aborted";
    EXPECT_EQ(task(m).status, S::DONE) << "the live claim was given back";
    EXPECT_TRUE(manager.tick().empty());

    // Let git go on: it writes its merge mode and makes the merge commit.
    {
        std::ifstream mode(dot_git / "MERGE_MODE");
        std::string ignored;
        std::getline(mode, ignored);
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(wait_for("the tick to settle the publication once git ended", [&] {
        for (std::string& line : manager.tick()) lines.push_back(std::move(line));
        return !lines.empty();
    }));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "TASK-001: approve was cut short after its merge into main; recorded the publication"});
    manager.quit();
    EXPECT_FALSE(git::merge_state(project()).has_value());
    EXPECT_EQ(git("status --porcelain --untracked-files=no"), "");
    EXPECT_EQ(merges_on_main(), 1);
    EXPECT_EQ(task(m).merge_commit_hash, main_head());

    // The rest of the publication, and the next one, work.
    EXPECT_TRUE(orch::approve(project(), m.id).cleaned_up);
    Made next = make_task("Add farewell", {{"src/bye.txt", "bye\n"}});
    EXPECT_FALSE(orch::approve(project(), next.id).phase_one_skipped);
    EXPECT_EQ(merges_on_main(), 2);
}

// A summon killed after it made the task's worktree and branch and before
// it recorded the attempt: the next start removes both, and the task is
// summoned again.
class RestartSummonTest : public HostTest {};

TEST_F(RestartSummonTest, AHostKilledDuringASummonLeavesNoBranchBehind) {
    const std::int64_t id = add_task("Say hello");
    const fs::path worktree = repo() / ".zarv" / "worktrees" / "TASK-001";
    Forked host([&](Forked& self) {
        host::HostLock lock(repo());
        lock.acquire();
        orch::detail::prepare_worker_with(repo(), id, std::nullopt, [&self] {
            self.tell('s');
            self.hear();  // never answered: killed here
        });
        return std::string("summoned");
    });
    ASSERT_EQ(first_word(host), 's') << "the summon ended before its seam: " << host.result();
    host.kill();
    ASSERT_TRUE(branch_exists("worker/TASK-001"));
    ASSERT_TRUE(fs::exists(worktree));
    EXPECT_EQ(db::get_task(repo(), id).status, S::PENDING);
    EXPECT_TRUE(db::list_sessions_for_task(repo(), id).empty());
    try {
        orch::prepare_worker(repo(), id);
        ADD_FAILURE() << "summoned over the branch that was left";
    } catch (const orch::OrchestratorError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Branch worker/TASK-001 already exists. Clean it up before summoning again.");
    }

    EXPECT_EQ(restart(repo()),
              std::vector<std::string>{"TASK-001: removed the worktree and branch of a start that was cut short"});
    EXPECT_FALSE(branch_exists("worker/TASK-001"));
    EXPECT_FALSE(fs::exists(worktree));
    EXPECT_TRUE(restart(repo()).empty());

    const orch::SpawnSpec spec = orch::prepare_worker(repo(), id);
    EXPECT_EQ(db::get_task(repo(), id).status, S::RUNNING);
    EXPECT_EQ(spec.cwd, worktree);
    EXPECT_TRUE(branch_exists("worker/TASK-001"));
}

// A host killed after its worker's submission was recorded (complete_task,
// from the tool server's process) and before its tick closed the attempt:
// the close and the hand-on that follows it lived only in the killed host.
// The next host's start closes the attempt, and its first tick hands the
// task on: QA when due, else publication.
class RestartCloseTest : public TickTest {};

TEST_F(RestartCloseTest, AHostKilledBeforeClosingASubmissionLeavesNothingStuck) {
    struct Case {
        const char* what;
        bool qa_due;
        const char* line;  // the first tick's line (its start)
        S status;
    };
    const Case cases[] = {
        {"no QA due", false, "TASK-001: approved automatically (merge ", S::DONE},
        {"QA due", true, "TASK-001: QA is checking", S::CHECKING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.qa_due) qa_threshold("medium");
        const std::int64_t id = add_task("Say hello");

        // The host runs the task's worker (a real process on a terminal).
        Forked killed([&](Forked& self) {
            self.own_group();
            host::SessionManager manager(repo(), nullptr, 24, 80, 0.5);
            manager.start(false);
            manager.launch(with_fake(orch::prepare_worker(repo(), id), {fake("host_agent"), "silent"}));
            self.tell('s');
            self.hear();  // never answered: killed here
            return std::string("not killed");
        });
        ASSERT_EQ(first_word(killed), 's') << "the host ended before its seam: " << killed.result();
        // The worker submits while its host runs; `zarv approve` then
        // refuses, as the host is still closing the attempt.
        submit(id, "hello.txt", "hello\n");
        const std::optional<db::Session> latest = db::latest_session_for_task(repo(), id);
        ASSERT_TRUE(latest.has_value());
        EXPECT_EQ(latest->status, db::SessionStatus::COMPLETED);
        EXPECT_TRUE(host::host_lock_held(repo()));
        killed.kill();
        EXPECT_FALSE(host::host_lock_held(repo()));
        EXPECT_EQ(db::get_session(repo(), latest->id).status, db::SessionStatus::COMPLETED);
        EXPECT_EQ(task_row(id).status, S::AWAITING_PUBLICATION);

        // The next host closes it at its start: while that host holds the
        // lock, approve no longer meets a completed latest attempt.
        manager_ = std::make_unique<host::SessionManager>(repo(), nullptr, 24, 80, 0.5);
        EXPECT_EQ(manager_->start(false),
                  std::vector<std::string>{"TASK-001 #1: submission left unclosed by the last host; closed"});
        now = pty_session::monotonic();
        manager_->clock = [this] { return now; };
        EXPECT_TRUE(host::host_lock_held(repo()));
        EXPECT_EQ(db::get_session(repo(), latest->id).status, db::SessionStatus::CLOSED);

        const std::vector<std::string> lines = manager_->tick();
        ASSERT_EQ(lines.size(), 1u) << joined(lines);
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        EXPECT_EQ(task_row(id).status, c.status);
        if (c.qa_due) {
            const std::optional<std::int64_t> qa = manager_->last_session("qa:" + std::to_string(id));
            ASSERT_TRUE(qa.has_value());
            EXPECT_NE(manager_->pty(*qa), nullptr);
        } else {
            EXPECT_EQ(git_line("show main:hello.txt"), "hello");
            EXPECT_FALSE(fs::exists(worktree(id)));
        }
    }
}

}  // namespace
}  // namespace zarv::testing
