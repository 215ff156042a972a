// The projects folder that the desktop app shows: where it is, the rule for a
// new project's name, when two names clash, the guard that keeps every
// removal inside it, the listing of its projects, and the creation and
// removal of projects.
//
// Every call reads the environment and the folder afresh; nothing is cached.
// Refusals are project::ProjectError with a message for the user; other
// operating-system errors pass through unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::adapters::base {
class Adapter;
}

namespace zarv::projects {

// The variable that overrides the projects folder.
inline constexpr std::string_view PROJECTS_DIR_ENV = "ZARV_PROJECTS_DIR";
// The longest project name, in code points after normalising and trimming
// (the POSIX headers already take the plain name NAME_MAX as a macro).
inline constexpr std::size_t NAME_MAX_LENGTH = 32;
// What a name may hold besides letters and decimal digits.
inline constexpr std::string_view NAME_PUNCTUATION = " -_.";
// The host's lock file inside a project's .zarv folder.
inline constexpr std::string_view HOST_LOCK_NAME = "host.lock";

// One project of the listing: its folder name exactly as listed, and the
// resolved projects folder joined with it, as text.
struct ProjectItem {
    std::string name;
    std::string path;

    bool operator==(const ProjectItem&) const = default;
    // {"name": ..., "path": ...} in that order.
    nlohmann::ordered_json json() const;
};

// The projects folder as configured: ZARV_PROJECTS_DIR when set and not
// empty, taken as it is (no "~" expansion, a relative value stays
// relative), else the home folder's "zarv".
std::filesystem::path projects_dir();

// The name rule: the name in NFC with white space trimmed from both ends;
// ProjectError when it is empty, longer than NAME_MAX_LENGTH, starts with "." or
// holds a code point other than a letter, a decimal digit or one of
// NAME_PUNCTUATION.
std::string check_name(std::string_view name);

// The entry of the projects folder (hidden ones, files and links too) whose
// name clashes with `name` under the comparison key, as the listing gives
// it; nothing when none does or the projects folder is not a folder.
std::optional<std::string> find_existing(std::string_view name);

// The resolved projects folder joined with `name`; no rule is applied.
std::filesystem::path project_path(std::string_view name);

// The one gate of every removal: the resolved path when `path` is a direct
// subfolder of the resolved projects folder and not itself a link;
// ProjectError otherwise.  The path need not exist.
std::filesystem::path guard(const std::filesystem::path& path);

// The projects: direct, non-hidden subfolders (not links) holding a ".zarv"
// folder, sorted by comparison key.  Empty when there is no projects folder.
std::vector<ProjectItem> list_projects();

// Makes a new, bootstrapped project of that name and returns its folder.
// When the repository or bootstrap step fails the folder is removed again
// and the failure passes on.  The second form names the agent programs the
// bootstrap connects (the registry's in the first).
std::filesystem::path new_project(std::string_view name);
std::filesystem::path new_project(std::string_view name,
                                  const std::vector<const adapters::base::Adapter*>& programs);

// Removes the closed project `name` after dropping every agent program's
// trust of it; returns the removed folder.  The second form names the
// programs whose trust is dropped, in order.
std::filesystem::path remove_project(std::string_view name);
std::filesystem::path remove_project(std::string_view name,
                                     const std::vector<const adapters::base::Adapter*>& programs);

namespace detail {

// The comparison key: NFC, full case folding, NFC again.
std::string key(std::string_view name);

// ProjectError "'<entry>' already exists in <projects folder>." when an
// entry of the projects folder clashes with `name`.
void refuse_clash(std::string_view name);

// The guarded tree removal: the guard, then every folder of the tree (links
// never entered) given its owner's read, write and search bits, then the
// tree removed without following links.  The entries of the folder other
// than ".zarv" go first, then ".zarv", then the folder, so a project whose
// removal stopped part-way is still a project and can be removed again.
void remove_tree(const std::filesystem::path& path);

}  // namespace detail

}  // namespace zarv::projects
