// The shared vocabulary of the orchestrator: error messages, the action
// table, the QA end's line, the task lookup and the worktree naming.
#include "orchestrator/orchestrator.hpp"

#include "adapters/registry.hpp"
#include "project/project.hpp"

namespace zarv::orchestrator {

namespace {

// Puts sep only between neighbouring parts, never before the first or after the last: {"a.cpp",
// "b.cpp"} with ", " gives "a.cpp, b.cpp", and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string conflict_message(const std::string& task_id_text, const std::string& branch,
                             const std::vector<std::string>& paths) {
    return task_id_text + " conflicts with main in: " + join(paths, ", ") +
           ". main was not changed. Resolve by hand (git merge " + branch + ", fix, commit, then zarv approve " +
           task_id_text + "), or reject and retry the task, or cancel it.";
}

// wait is allowed in every status but DONE and CANCELLED, collected from ALL_TASK_STATUSES so it
// follows that list instead of naming statuses here.
ActionTable make_action_states() {
    using S = db::TaskStatus;
    std::vector<S> wait;
    for (S s : db::ALL_TASK_STATUSES) {
        if (s != S::DONE && s != S::CANCELLED) wait.push_back(s);
    }
    return {
        {"summon", {S::PENDING}},
        {"retry", {S::REJECTED, S::SUSPENDED}},
        {"stop", {S::RUNNING, S::CHECKING}},
        {"approve", {S::AWAITING_PUBLICATION}},
        {"reject", {S::AWAITING_PUBLICATION}},
        {"cancel", std::vector<S>(CANCELLABLE.begin(), CANCELLABLE.end())},
        {"wait", std::move(wait)},
    };
}

}  // namespace

const ActionTable ACTION_STATES = make_action_states();

// The base is built first, so conflict_message still reads every path from paths_in before the
// paths member takes the vector by move.
MergeConflictError::MergeConflictError(const std::string& task_id_text, const std::string& branch,
                                       std::vector<std::string> paths_in)
    : OrchestratorError(conflict_message(task_id_text, branch, paths_in)), paths(std::move(paths_in)) {}

// True only when all three hold: status is AWAITING_PUBLICATION, verdict is exactly "pass", and
// error is absent or empty; an absent status or verdict compares unequal and gives false.
bool QaEnd::publish() const {
    return status == db::TaskStatus::AWAITING_PUBLICATION && verdict == std::optional<std::string>("pass") &&
           (!error || error->empty());
}

// The first matching case wins: no status gives "QA ended" even with an error, and an error beats
// the verdict. Status REJECTED, verdict "fix", no error gives "QA: fix — sent back to its worker".
std::string QaEnd::line() const {
    const std::string shown = verdict ? *verdict : std::string("no verdict");
    if (!status) return "QA ended";
    if (error && !error->empty()) return "QA ended (" + shown + "); " + *error + "; waiting for you";
    if (*status == db::TaskStatus::REJECTED) return "QA: " + shown + " \u2014 sent back to its worker";
    if (verdict && *verdict == "pass") return "QA: pass";
    return "QA: " + shown + " \u2014 waiting for you";
}

namespace detail {

// Only a missing task becomes an OrchestratorError, with the database error kept as its nested
// cause; any other database error passes through unchanged.
db::Task get_task(const std::filesystem::path& project_root, std::int64_t task_id) {
    try {
        return db::get_task(project_root, task_id);
    } catch (const db::TaskNotFoundError& e) {
        throw OrchestratorError(e.what(), std::current_exception());
    }
}

std::pair<std::filesystem::path, std::string> worktree_and_branch(const std::filesystem::path& root,
                                                                  const db::Task& task) {
    const std::string id = task.task_id();
    return {project::worktree_path(root, id), project::branch_name(task.assigned_agent, id)};
}

std::string merge_message(const db::Task& task, const std::string& branch) {
    return "Merge branch '" + branch + "'\n\n" + task.task_id() + " [" + task.assigned_agent + "]: " + task.name;
}

namespace {
const Programs* current_programs = nullptr;
}  // namespace

// The default is built on the first call and kept; its usable entry is a lambda, so
// adapters::usable is asked again on each call, not once.
const Programs& programs() {
    if (current_programs) return *current_programs;
    static const Programs registry{[] { return adapters::usable(); }, agent_settings::detail::registry_programs()};
    return registry;
}

// Saves the pointer in force and installs its own copy; the destructor puts the saved one back, so
// overrides nest correctly only when destroyed in reverse order.
ProgramsOverride::ProgramsOverride(Programs replacement)
    : previous_(current_programs), own_(std::move(replacement)) {
    current_programs = &own_;
}

ProgramsOverride::~ProgramsOverride() { current_programs = previous_; }

}  // namespace detail

}  // namespace zarv::orchestrator
