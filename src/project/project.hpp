// Where everything lies in a project: the system's folder and files, task
// worktrees and branches, the session environment names, the link rule that
// refuses writes behind a symbolic link, the project lookup of the command
// line, and the bootstrap that turns a folder into a project.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::adapters::base {
class Adapter;
}

namespace zarv::project {

// ---- layout -------------------------------------------------------------------

// The system's own folder in a project (equal to db::DB_DIRNAME).
inline constexpr std::string_view ZARV_DIRNAME = ".zarv";
// Task worktrees live in .zarv/worktrees/TASK-<id>/.
inline constexpr std::string_view WORKTREES_DIRNAME = "worktrees";
// Numbered reports, relative to the project root or a worktree.
inline constexpr std::string_view REPORTS_DIRNAME = "docs/REPORTS";
// ZUZ's backlog: the system writes only this README, once.
inline constexpr std::string_view BACKLOG_DONE_README = "docs/BACKLOG/done/README.md";
inline constexpr std::string_view BACKLOG_DONE_TEXT =
    "# Backlog \xE2\x80\x94 done\n"
    "\n"
    "One line per idea moved here from `docs/BACKLOG/`: its file and where it went\n"
    "(a task, a plan, or rejected with the reason).\n";

// The default ignore entries, in the order they are appended.
inline constexpr std::array<std::string_view, 5> GITIGNORE_ENTRIES = {
    ".zarv/", ".DS_Store", "**/__pycache__/", "*.pyc", ".venv/",
};
inline constexpr std::string_view GITIGNORE_ENTRY = ".zarv/";

// ---- session environment ---------------------------------------------------------

inline constexpr std::string_view PROJECT_ROOT_ENV = "ZARV_PROJECT_ROOT";
inline constexpr std::string_view ROLE_ENV = "ZARV_ROLE";
inline constexpr std::string_view TASK_ID_ENV = "ZARV_TASK_ID";
inline constexpr std::string_view SESSION_ID_ENV = "ZARV_SESSION_ID";

// ---- errors --------------------------------------------------------------------------

// A project cannot be located or bootstrapped; the message is shown unchanged.
class ProjectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- names and paths ---------------------------------------------------------------

// <root>/.zarv/worktrees/<task id text>; nothing is tested or resolved.
std::filesystem::path worktree_path(const std::filesystem::path& project_root, std::string_view task_id_text);

// "<assigned agent>/<task id text>", e.g. "worker/TASK-001".
std::string branch_name(std::string_view assigned_agent, std::string_view task_id_text);

// Nothing when `target` may be written: it is the very path below `base` that
// its name says, with no symbolic link on the way and none in its own place.
// Otherwise the message that explains the refusal, beginning with the
// target's path relative to the base.  Reads nothing of the file system but
// links, and never throws for ordinary paths.
std::optional<std::string> link_error(const std::filesystem::path& base, const std::filesystem::path& target);

// The project of a command-line process: ZARV_PROJECT_ROOT when set and not
// empty (taken unchanged), else the top level of the repository holding
// `cwd` (the current folder when absent).  Throws ProjectError outside a
// repository; a git failure passes through.
std::filesystem::path find_project_root(const std::optional<std::filesystem::path>& cwd = std::nullopt);

// find_project_root, refusing a project without its database file.
std::filesystem::path require_project(const std::optional<std::filesystem::path>& cwd = std::nullopt);

// ---- bootstrap -----------------------------------------------------------------------

struct BootstrapResult {
    std::filesystem::path project_root;
    std::vector<std::string> steps;  // one line per step that changed something
    bool already_initialized() const { return steps.empty(); }
};

// Makes the folder `cwd` (the current folder when absent) a project, or
// finishes one: repository, ignore entries and first commit, database,
// backlog README, and every installed agent program connected and trusting
// the project.  Only steps still needed run; each reports one line.
// ZARV_PROJECT_ROOT is not consulted.  Refused with ProjectError, before
// anything changes: a folder inside a task's worktree, a repository with
// commits but no branch main, and a commit to make without a git identity
// (git::NO_IDENTITY).  An unborn branch of another name becomes main.
BootstrapResult bootstrap(const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The same with an explicit list of agent programs, in the order they are
// handled (the registry's adapters in the overload above).
BootstrapResult bootstrap(const std::optional<std::filesystem::path>& cwd,
                          const std::vector<const adapters::base::Adapter*>& programs);

// The project whose task worktree holds `folder` (a folder below
// <project>/.zarv/worktrees/), judged by the names alone; none otherwise.
std::optional<std::filesystem::path> worktree_owner(const std::filesystem::path& folder);

// Appends the missing default entries to <root>/.gitignore; true when the
// file changed.
bool ensure_gitignore(const std::filesystem::path& project_root);

// The largest task number already used by cards, report folders and local
// task branches; 0 when none.
std::int64_t highest_task_number(const std::filesystem::path& project_root);

// The largest number of a numbered report in docs/REPORTS/; 0 when none.
std::int64_t highest_report_number(const std::filesystem::path& project_root);

namespace detail {

// Matchers of the entry and branch names that carry used numbers; each gives
// the number when the whole name matches.
std::optional<std::int64_t> card_name(std::string_view name);    // TASK-<n>.md
std::optional<std::int64_t> task_name(std::string_view name);    // TASK-<n>
std::optional<std::int64_t> task_branch(std::string_view name);  // <part>/TASK-<n>
std::optional<std::int64_t> report_name(std::string_view name);  // REPORT-<n>[-...].md

}  // namespace detail

}  // namespace zarv::project
