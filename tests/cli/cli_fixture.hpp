// A real project for the command line's tests: a git repository on main,
// bootstrapped as the operator's first `zarv start` would, with tasks put
// into the states a command needs through the database's own operations
// and real worktrees; and the built program run as a child in it.
#pragma once

#include "cli/cli.hpp"
#include "db/db.hpp"
#include "host/host.hpp"
#include "project/project.hpp"
#include "support/git_fixtures.hpp"
#include "system/system.hpp"
#include "project/task_card.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarv::testing {

// What one run of the program printed and returned.
struct ZarvRun {
    int code = -1;
    std::string out;
    std::string err;
};

// The built program, beside the fakes folder in the build folder.
inline fs::path zarv_host() { return fakes_dir().parent_path() / "zarv-host"; }

// Runs the built program with `words` in the folder `cwd`, its standard
// input closed, and collects what it printed.
inline ZarvRun run_zarv(const std::vector<std::string>& words, const fs::path& cwd) {
    std::vector<std::string> argv{zarv_host().string()};
    argv.insert(argv.end(), words.begin(), words.end());
    system::RunOptions options;
    options.cwd = cwd;
    system::CompletedRun done = system::run_bounded(argv, 120.0, std::string(), options);
    return {done.returncode, done.out, done.err};
}

// One task as a worker left it: started in its worktree and submitted.
struct MadeTask {
    std::int64_t id = 0;
    std::string id_text;
    fs::path worktree;
    std::string branch;
    std::int64_t session = 0;
};

class CliProjectTest : public GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        project::bootstrap(repo());
    }

    const fs::path& project() const { return repo(); }

    ZarvRun zarv(const std::vector<std::string>& words, const fs::path& cwd = {}) {
        return run_zarv(words, cwd.empty() ? project() : cwd);
    }

    // A pending task whose card is committed on main.
    std::int64_t add_task(const std::string& name) {
        std::int64_t id = db::insert_task(project(), name, "worker", "Say hello.", std::string("medium"));
        task_card::write_card(task_card::card_path(project(), id), name, "worker", "Say hello.", "pending");
        git("add -- " + shq(task_card::card_relpath(id)) + " && git commit -q -m " + shq("card"));
        return id;
    }

    // A task started in its own worktree: `running` with an active session.
    MadeTask start_task(const std::string& name) {
        MadeTask m;
        m.id = add_task(name);
        m.id_text = db::format_task_id(m.id);
        m.worktree = project::worktree_path(project(), m.id_text);
        m.branch = "worker/" + m.id_text;
        git("worktree add -q " + shq(m.worktree.string()) + " -b " + shq(m.branch) + " main");
        auto session = db::begin_attempt(project(), m.id, db::TaskStatus::PENDING, head());
        EXPECT_TRUE(session.has_value());
        m.session = session ? session->id : 0;
        return m;
    }

    // A task whose worker committed a file and submitted: awaiting
    // publication, its session closed by the host unless `close` is false.
    MadeTask submitted_task(const std::string& name, bool close = true) {
        MadeTask m = start_task(name);
        write_file(m.worktree / "src" / "hello.txt", "hello\n");
        sh("git add -A && git commit -q -m work", m.worktree);
        EXPECT_TRUE(db::record_submission(project(), m.session, head(m.worktree), "Added a greeting.", "All fine."));
        if (close) {
            EXPECT_TRUE(db::set_session_status_if(project(), m.session, db::SessionStatus::COMPLETED,
                                                  db::SessionStatus::CLOSED));
        }
        return m;
    }

    db::Task task(std::int64_t id) { return db::get_task(project(), id); }

    bool branch_exists(const std::string& branch) {
        return sh_status("git show-ref --verify --quiet " + shq("refs/heads/" + branch), project()).status == 0;
    }
};

}  // namespace zarv::testing
