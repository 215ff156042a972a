// agy's two global JSON files in the user's home folder: its settings file
// and its global tool-server file.  Neither belongs to the system: it edits
// single entries (its one tool-server entry; the permissions and trusted
// folders that older versions left in the settings file) and writes every
// other part back as it found it.
//
// Every edit of either file (read, change, write) runs under one exclusive
// lock on a file beside agy's settings file, so the system's processes (hosts
// of several projects, the command line, the self-test) take turns.  agy
// itself writes without that lock, so an edit also checks, just before its
// move, that the file still holds what it read, and is made again otherwise.
// A file that cannot be read or used is refused with AgySettingsError and
// nothing is written; every caller turns that into a status reason or a step
// line.
#pragma once

#include "adapters/base.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarv::adapters::agy_settings {

// ---- constants -----------------------------------------------------------------------

inline constexpr std::string_view SETTINGS_ENV = "ZARV_AGY_SETTINGS";
inline constexpr std::string_view MCP_CONFIG_ENV = "ZARV_AGY_MCP_CONFIG";
inline constexpr std::string_view LOCK_FILENAME = ".zarv-settings.lock";

// Every tool of the tool server named "zarv".
inline constexpr std::string_view MCP_ALLOW_ENTRY = "mcp(zarv/*)";
// Read-only commands every session may run without asking.
inline constexpr std::array<std::string_view, 14> SAFE_COMMAND_ENTRIES = {
    "command(git status)", "command(git log)", "command(git diff)", "command(git show)", "command(ls)",
    "command(pwd)",        "command(cat)",     "command(head)",     "command(tail)",     "command(wc)",
    "command(grep)",       "command(rg)",      "command(tree)",     "command(jq)",
};
inline constexpr std::array<std::string_view, 2> COMMIT_ENTRIES = {"command(git add)", "command(git commit)"};
// MCP_ALLOW_ENTRY, then SAFE_COMMAND_ENTRIES, then COMMIT_ENTRIES.
inline constexpr std::array<std::string_view, 17> ALLOW_ENTRIES = {
    MCP_ALLOW_ENTRY,
    SAFE_COMMAND_ENTRIES[0],  SAFE_COMMAND_ENTRIES[1],  SAFE_COMMAND_ENTRIES[2],  SAFE_COMMAND_ENTRIES[3],
    SAFE_COMMAND_ENTRIES[4],  SAFE_COMMAND_ENTRIES[5],  SAFE_COMMAND_ENTRIES[6],  SAFE_COMMAND_ENTRIES[7],
    SAFE_COMMAND_ENTRIES[8],  SAFE_COMMAND_ENTRIES[9],  SAFE_COMMAND_ENTRIES[10], SAFE_COMMAND_ENTRIES[11],
    SAFE_COMMAND_ENTRIES[12], SAFE_COMMAND_ENTRIES[13],
    COMMIT_ENTRIES[0],        COMMIT_ENTRIES[1],
};
// The allow entries that older versions wrote and this one never writes.
inline constexpr std::array<std::string_view, 2> OLD_ALLOW_ENTRIES = {
    "mcp(zarv/create_task_card)", "command(find . -maxdepth 3 -not -path '*/.*')"};
// The name prefix of the self-test's throwaway project folders.
inline constexpr std::string_view SELFTEST_PREFIX = "zarv-selftest-";
// The two folder names under which a project keeps its task worktrees.
inline constexpr std::array<std::string_view, 2> WORKTREES_PARTS = {".zarv", "worktrees"};
// The file name of older versions' tool-server program.
inline constexpr std::string_view MCP_SERVER_COMMAND = "zarv-mcp";
// The session variable that the tool-server entry runs.
inline constexpr std::string_view MCP_SERVER_ENV = "ZARV_MCP_SERVER";

// ---- the error -------------------------------------------------------------------------

// agy's settings file or tool-server file is unreadable or malformed, or an
// edit of it cannot be made safely; nothing was written.  Where an
// underlying error caused it, it is thrown nested (std::throw_with_nested).
class AgySettingsError : public base::AdapterError {
public:
    using base::AdapterError::AdapterError;
};

// ---- where the files are ------------------------------------------------------------------

// `path` when given; else ZARV_AGY_SETTINGS when set and not empty (taken as
// it is); else ~/.gemini/antigravity-cli/settings.json.
std::filesystem::path settings_path(const std::optional<std::filesystem::path>& path = std::nullopt);
// `path` when given; else ZARV_AGY_MCP_CONFIG when set and not empty; else
// ~/.gemini/config/mcp_config.json.
std::filesystem::path mcp_config_path(const std::optional<std::filesystem::path>& path = std::nullopt);

// ---- the global tool-server entry -------------------------------------------------------------

// The system's entry, built afresh: system::agy_mcp_entry().
nlohmann::ordered_json mcp_entry();

// Puts the "zarv" entry under "mcpServers" of agy's tool-server file
// (mcp_config_path(path)); true when the file was written, false when the
// entry was already right.  The lock is always the one beside
// settings_path(), whatever `path` says.  AgySettingsError, nothing written,
// when the file is unusable or its "zarv" server is the user's own.
bool ensure_mcp_entry(const std::optional<std::filesystem::path>& path = std::nullopt);

// ---- one session's --settings value ------------------------------------------------------------

// The compact JSON (no blanks, ASCII) of {"permissions": {"allow":
// ALLOW_ENTRIES}, "trustedWorkspaces": [cwd resolved, cwd as passed when it
// differs]}.
std::string session_settings(const std::filesystem::path& cwd);

// ---- cleaning agy's settings file ---------------------------------------------------------------

// Whether a trusted-folder entry names a folder that some version of the
// system added: the projects folder (as given or resolved) or a folder below
// it, a worktrees folder or below, or a path with a "zarv-selftest-"
// component.  Lexical: nothing is expanded, made absolute or followed.
bool is_zarvs_folder(std::string_view entry, const std::filesystem::path& projects_dir);

// Whether ".zarv" is followed directly by "worktrees" among the path's
// components.  Never touches the disk.
bool in_worktrees(const std::filesystem::path& path);

// Removes the system's allow entries and trusted folders from agy's settings
// file (settings_path(path)); true when the file was written.  A missing
// file gives false and takes no lock.  AgySettingsError, nothing written,
// when the file is unusable or a key has the wrong type.
bool clean_settings(const std::filesystem::path& projects_dir,
                    const std::optional<std::filesystem::path>& path = std::nullopt);

namespace detail {

using Json = nlohmann::ordered_json;

// The file's top-level JSON object; an empty one when the file is missing,
// empty or blank.  AgySettingsError otherwise.
Json load(const std::filesystem::path& path);

// The exclusive edit lock beside agy's settings file `settings`, held from
// construction to destruction.  AgySettingsError "Could not lock <settings>:
// ..." when its folder cannot be made or the lock cannot be taken.  Not
// re-entrant: never take a second one in the same edit.
class Locked {
public:
    explicit Locked(const std::filesystem::path& settings);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

// Replaces the file with `data` as indented ASCII JSON and one final "\n",
// through a synced ".settings-*.tmp" file in the same folder (mode 0600).  A
// file that is a link is replaced where it leads, so the link stays.  When
// `before` is given and the file no longer holds those bytes (nothing: no
// file) just before the move, nothing is moved and the result is false.
// AgySettingsError "Could not write <path>: ..." otherwise; no temporary
// file is left.
bool atomic_write(const std::filesystem::path& path, const Json& data,
                  const std::optional<std::optional<std::string>>& before = std::nullopt);

// One edit of `path` under the lock of `settings`: reads, lets `change`
// change the object (it returns true when it changed something) and writes
// only then.  When another program rewrote the file meanwhile, the edit is
// made again on the new content.  True when written.
bool edit(const std::filesystem::path& path, const std::filesystem::path& settings,
          const std::function<bool(Json&)>& change);

// Whether `entry`, any JSON value, is a tool-server entry that some version
// of the system wrote.
bool is_zarvs(const Json& entry);

// The "mcpServers" object of `data`: that object, or nullptr when it is
// absent or null.  AgySettingsError "<target>: 'mcpServers' is not an
// object." for any other value.
Json* servers(const std::filesystem::path& target, Json& data);

// True when the "zarv" entry is already right; false when the system may
// write it; AgySettingsError when it is the user's own.
bool check_entry(const std::filesystem::path& target, Json& data);

}  // namespace detail

}  // namespace zarv::adapters::agy_settings
