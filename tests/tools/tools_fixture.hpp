// A project for the tools' tests: the orchestrator's project fixture (a real
// repository with main, the project database, cards on main, worker attempts
// in real worktrees, a stand-in agent program), session environments for
// each role, a stand-in git on PATH that can be told to fail, hang or pause
// at one command, and a snapshot of everything a refusal must not change.
#pragma once

#include "orchestrator/ends_fixture.hpp"
#include "support/db_fixtures.hpp"
#include "support/wait.hpp"
#include "tools/tools.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace zarv::testing {

// Expects `call` to throw a ToolError (of any kind) with exactly `message`.
template <typename Call>
void expect_tool_error(Call&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const tools::ToolError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

class ToolsTest : public EndsTest {
protected:
    using Env = tools::Env;

    static Env zuz() { return {{"ZARV_ROLE", "zuz"}}; }
    static Env apm() { return {{"ZARV_ROLE", "apm"}}; }
    static Env worker(std::int64_t id) { return {{"ZARV_ROLE", "worker"}, {"ZARV_TASK_ID", db::format_task_id(id)}}; }
    static Env qa(std::int64_t id) { return {{"ZARV_ROLE", "qa"}, {"ZARV_TASK_ID", db::format_task_id(id)}}; }
    static Env reviewer(const std::string& role, std::int64_t session) {
        return {{"ZARV_ROLE", role}, {"ZARV_SESSION_ID", std::to_string(session)}};
    }

    // Runs one SQL statement on the project database (test set-up only).
    void exec_sql(const std::string& sql) { dbfix::RawDb(db::db_path(proj())).exec(sql); }

    // Everything a refusal must leave as it was: the rows of every table,
    // the project's files (not .git or .zarv) and git's head and index.
    std::string snapshot() {
        std::string out;
        sqlite3* handle = nullptr;
        EXPECT_EQ(sqlite3_open(db::db_path(proj()).c_str(), &handle), SQLITE_OK);
        for (const char* sql : {"SELECT * FROM tasks ORDER BY id", "SELECT * FROM sessions ORDER BY id",
                                "SELECT * FROM project_state", "SELECT * FROM report_numbers",
                                "SELECT seq FROM sqlite_sequence WHERE name = 'tasks'"}) {
            sqlite3_stmt* stmt = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                    const unsigned char* v = sqlite3_column_text(stmt, i);
                    out += v ? reinterpret_cast<const char*>(v) : "<null>";
                    out += '|';
                }
                out += '\n';
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(handle);
        for (auto it = fs::recursive_directory_iterator(proj()); it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = it->path().filename().string();
            if (it->is_directory() && (name == ".git" || name == ".zarv")) {
                it.disable_recursion_pending();
                continue;
            }
            out += fs::relative(it->path(), proj()).string() + "\n";
            if (it->is_regular_file()) out += read_file(it->path());
        }
        out += git("rev-parse HEAD") + git("ls-files --stage") + git("status --porcelain --untracked-files=all");
        return out;
    }

    // A stand-in git first on PATH.  It runs the real git unless told
    // otherwise through the environment, each variable a shell pattern for
    // the arguments after zarv's hooks option ("commit*", "rev-parse HEAD"):
    // FAKE_GIT_FAIL fails the command, FAKE_GIT_SLOW hangs it, FAKE_GIT_HOLD
    // runs it and then waits for the file "go" in $FAKE_GIT_DIR after
    // writing "held" there.
    void use_fake_git() {
        const fs::path dir = root() / "fakebin";
        fs::create_directories(dir);
        std::string real = sh("command -v git");
        while (!real.empty() && (real.back() == '\n' || real.back() == '\r')) real.pop_back();
        write_file(dir / "git",
                   "#!/bin/sh\n"
                   "if [ \"$1\" = \"-c\" ]; then rest=$(shift 2; echo \"$*\"); else rest=\"$*\"; fi\n"
                   "cmd=${rest%% *}\n"
                   "case \"$rest\" in $FAKE_GIT_SLOW) [ -n \"$FAKE_GIT_SLOW\" ] && exec sleep 30;; esac\n"
                   "case \"$rest\" in $FAKE_GIT_FAIL) [ -n \"$FAKE_GIT_FAIL\" ] && {\n"
                   "  echo \"fatal: $cmd broke\" >&2; exit 1; };; esac\n"
                   "case \"$rest\" in $FAKE_GIT_HOLD) [ -n \"$FAKE_GIT_HOLD\" ] && {\n"
                   "  " + shq(real) + " \"$@\"; rc=$?\n"
                   "  : > \"$FAKE_GIT_DIR/held\"\n"
                   "  while [ ! -e \"$FAKE_GIT_DIR/go\" ]; do sleep 0.02; done\n"
                   "  exit $rc; };; esac\n"
                   "exec " + shq(real) + " \"$@\"\n");
        fs::permissions(dir / "git", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        const char* path = std::getenv("PATH");
        path_ = std::make_unique<ScopedEnv>("PATH", dir.string() + ":" + (path ? path : ""));
        hold_dir_ = root() / "hold";
        fs::create_directories(hold_dir_);
        dir_env_ = std::make_unique<ScopedEnv>("FAKE_GIT_DIR", hold_dir_.string());
    }
    void fake_git(const std::string& variable, const std::optional<std::string>& command) {
        switches_.push_back(std::make_unique<ScopedEnv>(variable, command));
    }

    // Waits (a bounded time) until the held command has run, then does
    // `during` and lets the command go on.
    std::thread release_after_hold(std::function<void()> during) {
        return std::thread([this, during = std::move(during)] {
            EXPECT_TRUE(wait_for("the held git command", [this] { return fs::exists(hold_dir_ / "held"); }));
            during();
            write_file(hold_dir_ / "go", "");
        });
    }

    void TearDown() override {
        while (!switches_.empty()) switches_.pop_back();  // newest first: each puts back the one before
        dir_env_.reset();
        path_.reset();
        EndsTest::TearDown();
    }

    fs::path hold_dir_;

private:
    std::unique_ptr<ScopedEnv> path_;
    std::unique_ptr<ScopedEnv> dir_env_;
    std::vector<std::unique_ptr<ScopedEnv>> switches_;
};

}  // namespace zarv::testing
