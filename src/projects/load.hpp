// Load: a folder from elsewhere on the machine checked and copied into the
// projects folder as a complete new project.  A plain folder is copied entry
// by entry into a new repository; a git repository is cloned with its
// committed history and every branch.  The source is only ever read.  The
// copy is built in a hidden work folder, committed, renamed into place and
// bootstrapped; a cancel (SIGTERM) or any failure removes what was made, so
// a Load leaves a complete project or nothing.
#pragma once

#include "git/git.hpp"
#include "system/system.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::adapters::base {
class Adapter;
}

namespace zarv::load {

// Added to every git command run on the source: no optional locks, so not
// even `git status` rewrites the source's index.
inline const git::Env SOURCE_ENV = {{"GIT_OPTIONAL_LOCKS", "0"}};
// Put before the command word of every git command run on the source.
inline const std::vector<std::string> SOURCE_CONFIG = {"-c", "core.fsmonitor=false"};
// The most examples reported for one counted fact.
inline constexpr std::size_t EXAMPLES = 5;
// The start of a work folder's name in the projects folder.
inline constexpr std::string_view LOAD_PREFIX = ".load-";
// The lock file in the projects folder that one running Load holds.
inline constexpr std::string_view LOAD_LOCK_NAME = ".zarv-load.lock";

// The facts of a source, keys in their fixed order.
using Facts = nlohmann::ordered_json;

// Takes one step line ({"step": ...}) and prints it.
using Emit = std::function<void(const nlohmann::ordered_json&)>;

// A Load cancelled by SIGTERM.  Only load() sees it: it is the stop-signal
// layer's interruption, so no handler of ordinary errors on its way out
// takes it for a failure of its own.
class LoadCancelled : public system::Interrupted {
public:
    LoadCancelled() : system::Interrupted(SIGTERM) {}
};

// Inspects the folder `source` ("~" at its start is the home folder) and
// returns its facts: a git source's repository facts or a plain source's
// file counts, then "root", "subfolder", "name" and "name_problem".
// Writes nothing.  ProjectError for a missing folder, a file, a folder that
// overlaps the projects folder, a bare repository or .git folder, and a
// .git that git cannot read; GitError when a git command that must succeed
// fails; the operating system's error when a folder cannot be listed.
Facts check(const std::string& source);

// Loads `source` as a new project named `name` (the folder's own name when
// absent; an empty text is a name, and is refused).  `emit` gets {"step":
// "check"}, "copy", "remote" (git sources), "commit" and "setup" as each
// step starts.  Returns {"path": <the project's folder>} with
// "branch_from" added only when `main` was made from another branch or a
// detached commit, or {"cancelled": true} after SIGTERM.  Any failure is
// raised unchanged after what was made has been removed.  With
// `cancel_on_stdin_end`, the end of standard input cancels too where the
// system supports it.  The second form names the agent programs that the
// bootstrap connects and whose trust a discarded folder loses.
nlohmann::ordered_json load(const std::string& source, const std::optional<std::string>& name, const Emit& emit,
                            bool cancel_on_stdin_end = false);
nlohmann::ordered_json load(const std::string& source, const std::optional<std::string>& name, const Emit& emit,
                            bool cancel_on_stdin_end, const std::vector<const adapters::base::Adapter*>& programs);

namespace detail {

// Standard output of one git command on the source (SOURCE_CONFIG first,
// SOURCE_ENV added, plus `env`).
std::string source_git(const std::vector<std::string>& args, const std::filesystem::path& cwd, bool check = true,
                       const git::Env& env = {});

// The variables that make git run no filter driver that the configuration
// seen in `cwd` names: each gets an empty process and clean command and is
// not required.  Laid over the environment of a `git status` on the source.
git::Env no_filters_env(const std::filesystem::path& cwd);

// The target of the link `link` when it lies outside `root`: any absolute
// target, or a relative one that, joined to the link's folder and
// normalised as text, is neither `root` nor below it.
std::optional<std::string> outside(const std::filesystem::path& root, const std::filesystem::path& link);

// {"count": n, "examples": the first EXAMPLES items}.
nlohmann::ordered_json examples(const std::vector<std::string>& items);

// The ProjectError of a path that is, lies in or holds the projects folder.
void refuse_overlap(const std::filesystem::path& path);

// The git top level of `path` (links resolved); nothing outside any
// repository; ProjectError for a bare repository or a .git folder.
std::optional<std::filesystem::path> git_root(const std::filesystem::path& path);

Facts git_facts(const std::filesystem::path& root);
Facts plain_facts(const std::filesystem::path& root);

// Throws LoadCancelled after SIGTERM, system::Interrupted after another stop
// signal; nothing otherwise.
void check_cancel();

// Copies the folder `source` into the new folder `target`: links as links,
// folders and regular files with their modes and times, a top-level .zarv
// left out, anything else skipped unopened.  Returns how many were skipped.
std::size_t copy_plain(const std::filesystem::path& source, const std::filesystem::path& target, bool top = true);

}  // namespace detail

}  // namespace zarv::load
