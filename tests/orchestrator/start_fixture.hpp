// A project for the orchestrator's tests: a real git repository with main,
// the project database, task cards committed on main, and stand-in agent
// programs put in force in place of the registry.
#pragma once

#include "orchestrator/orchestrator.hpp"

#include "support/db_fixtures.hpp"
#include "support/fake_adapter.hpp"
#include "support/git_fixtures.hpp"

#include <sqlite3.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarv::testing {

// A stand-in program that describes its sessions plainly and can be told to
// fail its folder preparation.
class StartAdapter : public FakeAdapter {
public:
    using FakeAdapter::FakeAdapter;

    // names is what names_conversation reports; tests set it to get generated conversation ids for
    // new sessions.
    bool names = false;
    // Runs after before_spawn records its call; a test throws from it to make folder preparation
    // fail.
    std::function<void(const fs::path&, const fs::path&)> on_before_spawn;
    // Returned as the environment part of every spawn command.
    std::map<std::string, std::string> extra_env;

    // The overrides are const, so these call records are mutable; tests read them afterwards to
    // see what was spawned and for which role.
    mutable std::vector<std::string> roles;
    mutable std::vector<adapters::base::SpawnArgs> spawned;
    mutable std::vector<fs::path> untrusted;
    // When set, untrust_worktree throws after it has recorded the path.
    bool untrust_fails = false;

    bool names_conversation() const override { return names; }
    std::pair<std::string, std::string> zuz_preset() const override { return {"zm", "high"}; }
    // The model is "m-" plus the level and the effort is always "low"; for example, "high" gives
    // "m-high".
    adapters::base::ModelEffort preset(std::string_view level) const override {
        return {"m-" + std::string(level), "low"};
    }
    void before_spawn(const fs::path& root, const fs::path& cwd) const override {
        calls.push_back("before_spawn " + cwd.string());
        if (on_before_spawn) on_before_spawn(root, cwd);
    }
    void untrust_worktree(const fs::path& path) const override {
        untrusted.push_back(path);
        if (untrust_fails) throw adapters::base::AdapterError("cannot untrust");
    }
    adapters::base::SpawnCommand spawn(std::string_view role, const adapters::base::SpawnArgs& args) const override {
        roles.emplace_back(role);
        spawned.push_back(args);
        // The argv is the program's name then the role, for example {"claude", "worker"}.
        return {{std::string(name()), std::string(role)}, extra_env};
    }
};

class StartTest : public GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        // Ignoring .zarv/ keeps the database and worktrees from showing up as changes on main.
        commit_file(".gitignore", ".zarv/\n", "ignore");
        db::init_db(repo());
        claude = std::make_unique<StartAdapter>("claude", "Claude Code");
        codex = std::make_unique<StartAdapter>("codex", "Codex");
        agy = std::make_unique<StartAdapter>("agy", "agy");
        // The order matters: the default pick below takes the first usable program.
        usable_list = {claude.get(), codex.get(), agy.get()};
        orchestrator::detail::Programs programs;
        // Every query is counted and first runs on_usable, so a test can act between the
        // orchestrator's checks and its state change.
        programs.usable = [this] {
            ++usable_calls;
            if (on_usable) on_usable();
            return usable_list;
        };
        programs.settings.known = {claude.get(), codex.get(), agy.get()};
        // The default is the first usable program, or none when the list is empty.
        programs.settings.pick_default = [](const agent_settings::Usable& u) -> const adapters::Adapter* {
            return u.empty() ? nullptr : u.front();
        };
        // While this override lives it stands in place of the registry; the adapters it points to
        // are owned by the fields below.
        override_ = std::make_unique<orchestrator::detail::ProgramsOverride>(std::move(programs));
    }
    void TearDown() override {
        // The override goes first, before the repository and adapters it refers to are gone.
        override_.reset();
        GitRepoTest::TearDown();
    }

    // A pending task whose card is committed on main (unless told not to).
    std::int64_t add_task(const std::string& name = "Do it", std::optional<std::string> complexity = "medium",
                          std::vector<std::int64_t> depends_on = {}, bool commit_card = true,
                          const std::string& agent = "worker") {
        // Dependencies are stored as null unless the list is non-empty; the body is "Body of
        // <name>" plus a newline.
        const std::int64_t id =
            db::insert_task(repo(), name, agent, "Body of " + name + "\n", complexity, std::nullopt,
                            depends_on.empty() ? std::nullopt : std::optional<std::vector<std::int64_t>>(depends_on));
        if (commit_card) {
            // The card is committed on main at docs/TASKS/<id>.md; skipping it gives a task whose
            // card is not on main.
            commit_file("docs/TASKS/" + db::format_task_id(id) + ".md", "---\nstatus: pending\n---\n", "card");
        }
        return id;
    }

    // Writes the project's agent settings file as given.
    void write_settings(const std::string& json) { write_file(repo() / ".zarv" / "agents.json", json); }

    bool branch_exists(const std::string& branch) {
        // git show-ref --verify --quiet exits 0 only if the local branch ref exists; the name is
        // shell-quoted.
        return sh_status("git show-ref --verify --quiet refs/heads/" + shq(branch), repo()).status == 0;
    }
    // Only computes the expected path; nothing is created.
    fs::path worktree(std::int64_t id) { return repo() / ".zarv" / "worktrees" / db::format_task_id(id); }

    // Runs one SQL statement on the project database (test set-up only).
    void exec_sql(const std::string& sql) { dbfix::RawDb(db::db_path(repo())).exec(sql); }

    // These own the adapters that usable_list and the override point to by raw pointer.
    std::unique_ptr<StartAdapter> claude, codex, agy;
    std::vector<const adapters::Adapter*> usable_list;
    std::function<void()> on_usable;
    // Lets a test tell whether a refusal happened before or after the usable programs were asked
    // for.
    int usable_calls = 0;

private:
    std::unique_ptr<orchestrator::detail::ProgramsOverride> override_;
};

}  // namespace zarv::testing
