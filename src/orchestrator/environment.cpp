// The environment and spawn description of every agent session, and the
// set-up half of `zarv start`.
#include "orchestrator/orchestrator.hpp"

#include "adapters/agent_assets.hpp"
#include "orchestrator/internal.hpp"
#include "project/project.hpp"
#include "system/system.hpp"

#include <cstdlib>
#include <span>
#include <stdexcept>
#include <system_error>

namespace zarv::orchestrator {

namespace fs = std::filesystem;
using internal::put;

namespace {

// The separator of PATH's entries.
constexpr char PATH_LIST_SEPARATOR = ':';

// The variables of the inherited list as this process has them.
Env process_environment() {
    Env env;
    for (std::string_view name : system::INHERITED_ENV) {
        const std::string key(name);
        // Only unset variables are dropped here; one set to the empty string still comes back
        // non-null and is kept with an empty value.
        if (const char* value = std::getenv(key.c_str())) env.emplace_back(key, value);
    }
    return env;
}

}  // namespace

namespace detail {

// Zarv's own variables in a fixed order: project root and role always, then the task id and
// session id only when given; spawn_env_from puts these last so they replace any inherited ones of
// the same name.
Env env_for(const fs::path& project_root, const std::optional<std::string>& task_id_text, const std::string& role,
            std::optional<std::int64_t> session_id) {
    Env env;
    env.emplace_back(project::PROJECT_ROOT_ENV, project_root.string());
    env.emplace_back(project::ROLE_ENV, role);
    if (task_id_text) env.emplace_back(project::TASK_ID_ENV, *task_id_text);
    if (session_id) env.emplace_back(project::SESSION_ID_ENV, internal::num(*session_id));
    return env;
}

std::optional<std::string> zarv_bin_dir() {
    // Finding the install must never stop a session from starting: any
    // failure to locate it reads as no command folder.
    try {
        const fs::path folder = agent_assets::own_bin_dir();
        // The file looked for depends on the install: the bundled command name in a bundle, else
        // the platform's program name for "zarv"; the folder counts only when that file is in it.
        const std::string name =
            agent_assets::bundled() ? std::string(system::BUNDLE_ZARV_COMMAND) : system::program_name("zarv");
        std::error_code ec;
        // The error_code overload keeps a permission or I/O error from throwing; it reads as the
        // file being absent.
        if (fs::exists(folder / name, ec)) return folder.string();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Puts bin_dir at the front of PATH unless it is already one of its entries, compared whole after
// splitting on ':'. For example, "/usr/bin:/bin" with "/opt/z" gives "/opt/z:/usr/bin:/bin", while
// "/usr/bin:/opt/z" comes back unchanged; an absent or empty PATH gives just bin_dir, and no
// bin_dir returns the inherited value, absent included.
std::optional<std::string> session_path(const std::optional<std::string>& inherited_path,
                                        const std::optional<std::string>& bin_dir) {
    if (!bin_dir) return inherited_path;
    const std::string old = inherited_path.value_or("");
    std::size_t start = 0;
    while (true) {
        const std::size_t end = old.find(PATH_LIST_SEPARATOR, start);
        const std::string_view entry =
            std::string_view(old).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (entry == *bin_dir) return inherited_path;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (old.empty()) return *bin_dir;
    return *bin_dir + PATH_LIST_SEPARATOR + old;
}

// Builds the environment in layers: the inherited list filtered from process_env, then PATH, TERM
// and the UTF-8 locale, then zarv's own variables, each later layer overriding the earlier ones by
// name.
Env spawn_env_from(const Env& process_env, const std::optional<std::string>& bin_dir, const fs::path& project_root,
                   const std::optional<std::string>& task_id_text, const std::optional<std::string>& role,
                   std::optional<std::int64_t> session_id) {
    Env env = system::inherited(process_env, std::span<const std::string_view>(system::INHERITED_ENV));
    const std::string* inherited_path = internal::find(env, "PATH");
    const std::optional<std::string> old = inherited_path ? std::optional<std::string>(*inherited_path) : std::nullopt;
    // PATH is written only when it changed, so with no command folder an absent PATH stays absent.
    if (const std::optional<std::string> path = session_path(old, bin_dir); path && path != old) put(env, "PATH", *path);
    put(env, "TERM", std::string(SESSION_TERM));
    system::utf8_ctype(env);
    std::string given = role.value_or("");
    // A missing or empty role falls back to the worker role when a task is given, else to zuz.
    if (given.empty()) given = std::string(task_id_text ? adapters::base::WORKER_ROLE : adapters::base::ZUZ_ROLE);
    for (auto& [name, value] : env_for(project_root, task_id_text, given, session_id)) put(env, name, value);
    return env;
}

// The adapter is kept by its name; the permission of the choice is not part of the record.
db::Choice recorded(const Choice& choice) {
    return db::Choice{std::string(choice.adapter->name()), choice.model, choice.effort};
}

SpawnSpec spec(const fs::path& root, const db::Session& session, const std::optional<db::Task>& task,
               const Choice& choice, const std::optional<std::string>& prompt, bool resume) {
    namespace ab = adapters::base;
    if (choice.adapter == nullptr) throw std::invalid_argument("A session's choice names no agent program.");
    const std::string& row_role = session.role;
    std::string role;
    std::string rules;
    // Maps the row's role to the role the adapter is asked for and to its rules text; QA and the
    // two review roles pass the row's own role string through, and every other role is treated as
    // a worker's, which needs its task.
    if (row_role == db::ZUZ_ROLE) {
        role = ab::ZUZ_ROLE;
        rules = agent_assets::zuz_rules(choice.permission ? std::optional<std::string_view>(*choice.permission)
                                                          : std::nullopt);
    } else if (row_role == db::APM_ROLE) {
        role = ab::APM_ROLE;
        rules = agent_assets::apm_prompt();
    } else if (row_role == db::QA_ROLE) {
        role = db::QA_ROLE;
        rules = agent_assets::qa_prompt();
    } else if (row_role == db::REVIEW_ROLES[0] || row_role == db::REVIEW_ROLES[1]) {
        role = row_role;
        rules = agent_assets::reviewer_prompt();
    } else {
        if (!task) {
            throw std::invalid_argument("The worker session " + internal::num(session.id) +
                                        " was described without its task.");
        }
        role = ab::WORKER_ROLE;
        rules = agent_assets::worker_rules(task->id);
    }
    const std::optional<std::string> task_id_text = task ? std::optional<std::string>(task->task_id()) : std::nullopt;

    ab::SpawnArgs args;
    args.rules = std::move(rules);
    args.prompt = prompt;
    args.resume = resume;
    args.model = choice.model;
    args.effort = choice.effort;
    args.permission = choice.permission;
    args.root = root;
    args.task_id = task_id_text;
    args.conversation = session.conversation;
    args.session_id = session.id;
    ab::SpawnCommand command = choice.adapter->spawn(role, args);

    const bool is_qa = session.qa_task.has_value();
    Env env = spawn_env(root, task_id_text, role, session.id);
    // The adapter's command environment is applied last, so its values win over the spawn
    // environment's.
    for (auto& [name, value] : command.env) put(env, name, value);

    SpawnSpec out;
    out.session_id = session.id;
    out.role = session.role;
    // A QA session's task goes in qa_task only; task_id names the task just for non-QA sessions,
    // while cwd still uses the task's worktree for both.
    out.task_id = (task && !is_qa) ? std::optional<std::int64_t>(task->id) : std::nullopt;
    out.argv = std::move(command.argv);
    out.env = std::move(env);
    out.cwd = task ? worktree_and_branch(root, *task).first : root;
    out.qa_task = session.qa_task;
    return out;
}

}  // namespace detail

// Reads the live process environment and looks up the install folder on every call.
Env spawn_env(const fs::path& project_root, const std::optional<std::string>& task_id_text,
              const std::optional<std::string>& role, std::optional<std::int64_t> session_id) {
    return detail::spawn_env_from(process_environment(), detail::zarv_bin_dir(), project_root, task_id_text, role,
                                  session_id);
}

// Bootstraps the project from cwd and passes on only its root and the steps it reports.
StartResult start(const std::optional<fs::path>& cwd) {
    project::BootstrapResult result = project::bootstrap(cwd);
    return StartResult{result.project_root, result.steps};
}

}  // namespace zarv::orchestrator
