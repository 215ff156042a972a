// A project for the tests of session and task ends: a real git repository
// with main, the project database, task cards committed on main, worker
// attempts run by hand in real worktrees, and a stand-in agent program in
// place of the registry.
#pragma once

#include "orchestrator/ends.hpp"

#include "project/project.hpp"
#include "support/db_flow.hpp"
#include "support/fake_adapter.hpp"
#include "support/git_fixtures.hpp"
#include "project/task_card.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarv::testing {

// A stand-in program that records the start messages it was given and can
// be told to fail its folder preparation or its command line.
class EndsAdapter : public FakeAdapter {
public:
    using FakeAdapter::FakeAdapter;

    std::function<void()> on_before_spawn;
    bool spawn_fails = false;
    mutable std::vector<std::optional<std::string>> prompts;
    mutable std::vector<fs::path> untrusted;

    void before_spawn(const fs::path&, const fs::path&) const override {
        if (on_before_spawn) on_before_spawn();
    }
    void untrust_worktree(const fs::path& path) const override { untrusted.push_back(path); }
    adapters::base::SpawnCommand spawn(std::string_view role, const adapters::base::SpawnArgs& args) const override {
        if (spawn_fails) throw std::runtime_error("no command line");
        prompts.push_back(args.prompt);
        return {{std::string(name()), std::string(role)}, {}};
    }
};

class EndsTest : public GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        commit_file(".gitignore", ".zarv/\n*.log\n", "ignore");
        db::init_db(repo());
        agent = std::make_unique<EndsAdapter>("claude", "Claude Code");
        orchestrator::detail::Programs programs;
        programs.usable = [this] { return std::vector<const adapters::base::Adapter*>{agent.get()}; };
        programs.settings.known = {agent.get()};
        programs.settings.pick_default = [](const agent_settings::Usable& u) -> const adapters::Adapter* {
            return u.empty() ? nullptr : u.front();
        };
        override_ = std::make_unique<orchestrator::detail::ProgramsOverride>(std::move(programs));
    }
    void TearDown() override {
        override_.reset();
        GitRepoTest::TearDown();
    }

    const fs::path& proj() const { return repo(); }

    // A pending task; its card is committed on main unless told otherwise.
    std::int64_t add_task(const std::string& name = "Do it", const std::optional<std::string>& complexity = "medium",
                          bool commit_card = true) {
        const std::int64_t id = db::insert_task(repo(), name, "worker", "Body\n", complexity);
        if (commit_card) {
            task_card::write_card(task_card::card_path(repo(), id), name, "worker", "Body\n", "pending", complexity);
            sh("git add docs && git commit -q -m card", repo());
        }
        return id;
    }

    fs::path worktree(std::int64_t id) { return project::worktree_path(repo(), db::format_task_id(id)); }
    std::string branch(std::int64_t id) { return "worker/" + db::format_task_id(id); }
    bool branch_exists(const std::string& name) {
        return sh_status("git show-ref --verify --quiet refs/heads/" + shq(name), repo()).status == 0;
    }

    // The first attempt of a pending task, as a summon leaves it: a worktree
    // on a new branch cut from main and an active row; the task running.
    db::Session summon(std::int64_t id) {
        git("worktree add -q " + shq(worktree(id).string()) + " -b " + shq(branch(id)) + " main");
        std::optional<db::Session> row = db::begin_attempt(repo(), id, db::TaskStatus::PENDING, head());
        EXPECT_TRUE(row);
        return *row;
    }

    // A further attempt of a rejected or suspended task in its worktree.
    db::Session retry(std::int64_t id, db::TaskStatus from) {
        std::optional<db::Session> row = db::begin_attempt(repo(), id, from, head());
        EXPECT_TRUE(row);
        return *row;
    }

    // The worker commits a change and submits it; its process then ends.
    // Returns the submission's hash.
    std::string submit(const db::Session& attempt, const std::string& content = "work\n") {
        const std::int64_t id = *attempt.task_id;
        const std::string hash = commit_file("work.txt", content, "work", worktree(id));
        EXPECT_TRUE(db::record_submission(repo(), attempt.id, hash, "did the work", "notes"));
        EXPECT_EQ(orchestrator::mark_exited(repo(), attempt.id), db::SessionStatus::CLOSED);
        return hash;
    }

    // QA records its verdict and its process ends.
    void verdict(const orchestrator::SpawnSpec& qa, const std::string& word, const std::string& findings) {
        ASSERT_TRUE(db::record_verdict(repo(), *qa.qa_task, word, findings));
        ASSERT_EQ(orchestrator::mark_exited(repo(), qa.session_id), db::SessionStatus::CLOSED);
    }

    db::TaskStatus task_status(std::int64_t id) { return db::get_task(repo(), id).status; }
    db::SessionStatus session_status(std::int64_t id) { return db::get_session(repo(), id).status; }

    std::unique_ptr<EndsAdapter> agent;

private:
    std::unique_ptr<orchestrator::detail::ProgramsOverride> override_;
};

// Expects `call` to throw an OrchestratorError with exactly `message`.
template <typename Call>
void expect_refusal(Call&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const orchestrator::OrchestratorError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace zarv::testing
