// A running host for the tests of the tick and the operator's actions: a
// manager started on a real project, a clock the test moves by hand, and a
// stand-in "claude" program on the sessions' PATH, so that the sessions the
// orchestrator describes (QA, a resumed worker, ZUZ) run a fake agent.
#pragma once

#include "host_fixture.hpp"

#include "orchestrator/ends.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace zarv::testing {

class TickTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // Every program the orchestrator starts is "claude <role>": the
        // stand-in found first on the PATH runs the fake agent `agent_mode`.
        const fs::path bin = root() / "bin";
        fs::create_directories(bin);
        const fs::path script = bin / "claude";
        write_file(script, "#!/bin/sh\nexec " + shq(fake("host_agent")) + " \"$(cat " +
                               shq((root() / "agent-mode").string()) + ")\"\n");
        fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
        set_agent_mode("silent");
        const char* path = std::getenv("PATH");
        claude->extra_env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
        // QA only where a test asks for it.
        qa_threshold("never");
    }
    void TearDown() override {
        if (manager_) {
            try {
                manager_->quit();
            } catch (const std::exception& error) {
                ADD_FAILURE() << "quit failed: " << error.what();
            }
        }
        manager_.reset();
        HostTest::TearDown();
    }

    // What the stand-in program does: a mode of tests/fakes/host_agent.
    void set_agent_mode(const std::string& mode) { write_file(root() / "agent-mode", mode); }

    void qa_threshold(const std::string& level) {
        write_settings("{\"qa\": {\"threshold\": \"" + level + "\"}}");
    }

    // The started manager, its stops given `grace` seconds, its clock the
    // test's own.  That clock starts at the real monotonic time, the clock
    // of the sessions' start times, and moves only when the test moves it:
    // a session never looks older than the time the test added, however
    // long ago the machine started.
    host::SessionManager& host(double grace = 0.5) {
        manager_ = std::make_unique<host::SessionManager>(repo(), nullptr, 24, 80, grace);
        manager_->start(false);
        now = pty_session::monotonic();
        manager_->clock = [this] { return now; };
        return *manager_;
    }

    // A summoned task whose worker runs the fake agent `argv`; the worker's
    // session id.
    std::int64_t summon_fake(std::int64_t task, const std::vector<std::string>& argv) {
        return manager_->launch(with_fake(orchestrator::prepare_worker(repo(), task), argv));
    }

    // The worker commits `content` as `file` in the task's worktree and
    // submits it: its session completed, the task awaiting publication.
    std::string submit(std::int64_t task, const std::string& file = "work.txt",
                       const std::string& content = "work\n") {
        const std::optional<db::Session> attempt = db::latest_session_for_task(repo(), task);
        EXPECT_TRUE(attempt && attempt->status == db::SessionStatus::ACTIVE);
        write_file(worktree(task) / file, content);
        sh("git add -A && git commit -q -m work", worktree(task));
        const std::string hash = head(worktree(task));
        EXPECT_TRUE(db::record_submission(repo(), attempt->id, hash, "did the work", "notes"));
        return hash;
    }

    // Runs ticks, the clock moving 10 s each time, until a line contains
    // `needle` or `seconds` of real time pass; every line seen.
    std::vector<std::string> tick_until(const std::string& needle, double seconds = WAIT_SECONDS) {
        std::vector<std::string> seen;
        EXPECT_TRUE(wait_until(
            [&] {
                now += 10.0;
                for (std::string& line : manager_->tick()) seen.push_back(std::move(line));
                return has(seen, needle);
            },
            seconds, "a tick's line with \"" + needle + "\""))
            << joined(seen);
        return seen;
    }

    static bool has(const std::vector<std::string>& lines, const std::string& needle) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(needle) != std::string::npos; });
    }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& needle) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(needle) != std::string::npos;
        }));
    }
    static std::string joined(const std::vector<std::string>& lines) {
        std::string out;
        for (const std::string& line : lines) out += line + "\n";
        return out;
    }

    db::Task task_row(std::int64_t id) const { return db::get_task(repo(), id); }

    double now = 0.0;  // set by host()
    std::unique_ptr<host::SessionManager> manager_;
};

}  // namespace zarv::testing
