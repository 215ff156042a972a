// A project for the publication tests: a real repository on main with its
// database, and tasks that a worker has started in their own worktree and
// submitted, built through the database's own operations.
#pragma once

#include "db/db.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/publish.hpp"
#include "project/report.hpp"
#include "support/fake_adapter.hpp"
#include "support/git_fixtures.hpp"
#include "project/task_card.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarv::testing {

// A stand-in program that records which worktrees it was told are gone.
class UntrustRecorder : public FakeAdapter {
public:
    UntrustRecorder() : FakeAdapter("recorder", "Recorder") {}
    mutable std::vector<fs::path> untrusted;
    void untrust_worktree(const fs::path& path) const override { untrusted.push_back(path); }
};

// One task as the worker left it.
struct Made {
    std::int64_t id = 0;
    std::string id_text;
    fs::path worktree;
    std::string branch;
    std::string start;       // main's commit the worktree was cut from
    std::string submission;  // the worker's submitted commit
    std::int64_t session = 0;
};

using Files = std::vector<std::pair<std::string, std::string>>;

class PublishTest : public GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        write_file(repo() / ".gitignore", ".zarv/\n*.log\n");
        write_file(repo() / "shared.txt", "one\ntwo\nthree\n");
        git("add .gitignore shared.txt && git commit -q -m base");
        db::init_db(repo());
        override_.emplace(orchestrator::detail::Programs{
            [] { return std::vector<const adapters::base::Adapter*>{}; },
            agent_settings::detail::Programs{{&recorder_}, nullptr}});
    }

    void TearDown() override {
        override_.reset();
        GitRepoTest::TearDown();
    }

    const fs::path& project() const { return repo(); }

    // A task whose card is on main, started in its worktree, with the
    // worker's `files` committed and submitted; its session closed by the
    // host unless `close` is false.
    Made make_task(const std::string& name = "Add greeting", const Files& files = {{"src/hello.txt", "hello\n"}},
                   bool close = true, const std::string& agent = "worker") {
        Made m;
        m.id = db::insert_task(project(), name, agent, "Say hello.", std::string("medium"));
        m.id_text = db::format_task_id(m.id);
        const std::string card_rel = task_card::card_relpath(m.id);
        task_card::write_card(task_card::card_path(project(), m.id), name, agent, "Say hello.", "pending");
        git("add -- " + shq(card_rel) + " && git commit -q -m " + shq("card " + m.id_text));
        m.start = head();
        m.worktree = project() / ".zarv" / "worktrees" / m.id_text;
        m.branch = agent + "/" + m.id_text;
        git("worktree add -q " + shq(m.worktree.string()) + " -b " + shq(m.branch) + " main");
        auto session = db::begin_attempt(project(), m.id, db::TaskStatus::PENDING, m.start);
        EXPECT_TRUE(session.has_value());
        m.session = session->id;
        for (const auto& [path, content] : files) write_file(m.worktree / path, content);
        sh("git add -A && git commit -q --allow-empty -m work", m.worktree);
        m.submission = head(m.worktree);
        EXPECT_TRUE(db::record_submission(project(), m.session, m.submission, "Added a greeting.", "All fine."));
        if (close) close_session(m);
        return m;
    }

    void close_session(const Made& m) {
        EXPECT_TRUE(db::set_session_status_if(project(), m.session, db::SessionStatus::COMPLETED,
                                              db::SessionStatus::CLOSED));
    }

    db::Task task(const Made& m) { return db::get_task(project(), m.id); }

    std::string main_head() { return head(project()); }

    // How many merge commits main's history holds.
    int merges_on_main() { return std::stoi(git_line("rev-list --merges --count main")); }

    bool branch_exists(const std::string& branch) {
        return sh_status("git show-ref --verify --quiet " + shq("refs/heads/" + branch), project()).status == 0;
    }

    // The file at `ref` ("" when git has none there).
    std::string file_at(const std::string& ref, const std::string& path) {
        auto r = sh_status("git show " + shq(ref + ":" + path) + " 2>/dev/null", project());
        return r.status == 0 ? r.out : std::string();
    }

    // The paths one commit changed, sorted.
    std::string paths_of(const std::string& ref, const fs::path& dir = {}) {
        return git("show --name-only --format= " + shq(ref) + " | sort", dir.empty() ? project() : dir);
    }

    UntrustRecorder recorder_;

private:
    std::optional<orchestrator::detail::ProgramsOverride> override_;
};

}  // namespace zarv::testing
