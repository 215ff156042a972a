#include "project/project.hpp"

#include "db/db.hpp"
#include "git/git.hpp"
#include "paths.hpp"
#include "system/system.hpp"

#include <cstdlib>
#include <system_error>

namespace zarv::project {

namespace fs = std::filesystem;

static_assert(ZARV_DIRNAME == db::DB_DIRNAME, "the system's folder has one name");

fs::path worktree_path(const fs::path& project_root, std::string_view task_id_text) {
    return project_root / std::string(ZARV_DIRNAME) / std::string(WORKTREES_DIRNAME) / std::string(task_id_text);
}

std::string branch_name(std::string_view assigned_agent, std::string_view task_id_text) {
    return std::string(assigned_agent) + "/" + std::string(task_id_text);
}

// ---- the link rule ------------------------------------------------------------------

namespace {

// The parts of `path` made absolute against the current folder, with "."
// and ".." folded lexically (".." at the root stays at the root).
std::vector<std::string> absolute_parts(const fs::path& path) {
    std::string text = path.string();
    if (!path.is_absolute()) {
        std::error_code ec;
        text = fs::current_path(ec).string() + "/" + text;
    }
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = i;
        while (j < text.size() && !system::is_path_separator(text[j])) ++j;
        std::string part = text.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

constexpr std::string_view BEHIND_A_LINK =
    " lies behind a link; zarv writes only into real folders inside the project, so nothing was written.";

}  // namespace

std::optional<std::string> link_error(const fs::path& base, const fs::path& target) {
    // The target's path below the base, worked out from the names alone.
    std::vector<std::string> base_parts = absolute_parts(base);
    std::vector<std::string> target_parts = absolute_parts(target);
    std::size_t common = 0;
    while (common < base_parts.size() && common < target_parts.size() &&
           base_parts[common] == target_parts[common])
        ++common;
    std::string relative;
    for (std::size_t i = common; i < base_parts.size(); ++i) relative += (relative.empty() ? "" : "/") + std::string("..");
    for (std::size_t i = common; i < target_parts.size(); ++i)
        relative += (relative.empty() ? "" : "/") + target_parts[i];

    // Where the write would really land must be where the name says: the
    // real base with that relative path below it, not folded, so a target
    // outside the base never passes.  Links at or above the base resolve
    // alike on both sides.
    auto real_base = paths::real_path(base);
    auto real_target = paths::real_path(target);
    if (real_base && real_target) {
        fs::path expected = *real_base;
        if (!relative.empty()) expected /= relative;
        if (real_target->generic_string() == expected.generic_string()) return std::nullopt;
    }
    return (relative.empty() ? std::string(".") : relative) + std::string(BEHIND_A_LINK);
}

// ---- finding the project ----------------------------------------------------------------

fs::path find_project_root(const std::optional<fs::path>& cwd) {
    const char* env = std::getenv(std::string(PROJECT_ROOT_ENV).c_str());
    if (env && *env) return fs::path(env);
    fs::path start = cwd ? *cwd : fs::current_path();
    if (!git::is_repo(start))
        throw ProjectError(start.string() + " is not inside a git repository. Run 'zarv start' here to initialize a project.");
    return git::repo_root(start);
}

fs::path require_project(const std::optional<fs::path>& cwd) {
    fs::path root = find_project_root(cwd);
    std::error_code ec;
    if (!fs::is_regular_file(db::db_path(root), ec))
        throw ProjectError("No zarv project at " + root.string() + ". Run 'zarv start' first.");
    return root;
}

}  // namespace zarv::project
