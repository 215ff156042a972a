// The adapter of agy: what the system knows of the agy program.
//
// agy is trusted per session: the folder and the system's permissions travel
// in each session's "--settings" value, and nothing is written into agy's
// files to trust a project.  It reaches the tool server through one entry in
// its global tool-server file (agy_settings.hpp), so "connected" means that
// entry is right.  The command guard runs as a hook from ".agents/hooks.json"
// in each session's folder, a file of the project whose one member
// "zarv-guard" the system owns.  agy names its conversations itself; they are
// found afterwards in its per-conversation SQLite databases.
#pragma once

#include "adapters/base.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::adapters::agy {

// ---- constants ---------------------------------------------------------------------

// The default time-out of the model query, in seconds.
inline constexpr double MODELS_TIMEOUT = base::MODELS_TIMEOUT;

// A fresh project's worker (model, effort) per complexity level.
struct LevelPreset {
    std::string_view level;
    std::string_view model;
    std::string_view effort;
};
inline constexpr std::array<LevelPreset, 4> PRESET = {{
    {"low", "gemini-3.8-flash", "medium"},
    {"medium", "gemini-3.8-flash", "medium"},
    {"high", "gemini-3.8-flash", "high"},
    {"extreme", "gemini-3.8-flash", "high"},
}};

// The oldest agy accepted: every session depends on its "--settings" option.
using Version = std::array<std::uint64_t, 3>;
inline constexpr Version MIN_VERSION = {1, 4, 12};
// "zarv needs agy 1.4.12 or newer. Update agy, then CONNECT."
extern const std::string TOO_OLD;
// "zarv could not add its tools to agy's settings: " + the error's message.
std::string no_tools(std::string_view message);

// agy's hook file, relative to a session's folder.
inline constexpr std::string_view HOOKS_FILE = ".agents/hooks.json";
// The hook file's member that holds the system's hook set.
inline constexpr std::string_view GUARD_NAME = "zarv-guard";
// The folder tool-server file that older versions wrote; now only cleaned.
inline constexpr std::string_view MCP_CONFIG_FILE = ".agents/mcp_config.json";
inline constexpr std::string_view MCP_SERVERS_KEY = "mcpServers";

// The flags of every role other than ZUZ and APM.
inline constexpr std::array<std::string_view, 1> WORKER_FLAGS = {"--dangerously-skip-permissions"};
// ZUZ's and APM's flags per permission level.
inline constexpr std::array<std::string_view, 2> SANDBOX_FLAGS = {"--mode", "accept-edits"};
inline constexpr std::array<std::string_view, 1> FULL_FLAGS = {"--dangerously-skip-permissions"};
// Between a role's rules and a new session's start message.
inline constexpr std::string_view MESSAGE_SEPARATOR = "\n---\n\n";
// The session variable that turns on agy's program-status reports.
inline constexpr std::string_view STATUS_ENV = "AGY_CLI_OSC7501";

// ---- module functions ------------------------------------------------------------------

// agy's argv prefix: AgyAdapter().command().
std::vector<std::string> command();
// Whether the first word of command() names a program that is found; runs
// nothing.
bool agy_available();
// The first "N.N.N" (three runs of decimal digits joined by full stops)
// anywhere in the text, as numbers; nothing when there is none.  A number
// too large for 64 bits counts as the largest one.
std::optional<Version> parse_version(const std::optional<std::string>& text);
// Nothing when agy's global tool-server entry is right (written when
// needed), else the no_tools reason.
std::optional<std::string> mcp_entry_reason();

// Merges the command guard's hook set into ".agents/hooks.json" of `root`
// (the folder a session runs in) and names that file in the repository's
// exclude file; true when it wrote the hook file.  False when the hook set
// was already right or the file is not the system's to write (tracked by
// git, behind a link, unreadable, not a JSON object).  AdapterError when git
// cannot tell whether the file is tracked, or the file or the exclude file
// cannot be written.
bool install_guard(const std::filesystem::path& root);

// Removes older versions' "zarv" server from ".agents/mcp_config.json" of
// the project root and of each worktree; the step lines, failures included.
// Never throws.
std::vector<std::string> clean_folder_mcp(const std::filesystem::path& root);

// ---- the adapter ----------------------------------------------------------------------------

class AgyAdapter : public base::Adapter {
public:
    std::string_view name() const override { return "agy"; }
    std::string_view label() const override { return "agy"; }
    std::string_view default_command() const override { return "agy"; }
    std::string_view command_env() const override { return "ZARV_AGY_COMMAND"; }
    std::vector<std::string> efforts() const override { return {"low", "medium", "high"}; }
    std::pair<std::string, std::string> selftest_pin() const override { return {"gemini-3.8-flash", "low"}; }
    std::pair<std::string, std::string> zuz_preset() const override { return {"gemini-3.8-flash", "medium"}; }
    std::string_view apm_permission() const override { return "full"; }
    std::vector<std::string> known_service_errors() const override {
        return {"Eligibility check failed", "model not specified"};
    }

    bool available() const override;
    // Installed when "--version" answered; connected when the version passes
    // the gate and the global tool-server entry is right (written if needed).
    base::Status status() const override;
    // No step for an agy that is missing or too old; else _ensure_entry.
    std::vector<std::string> connect() const override;
    // The global entry put right (when agy is found), then agy's settings
    // file cleaned of what older versions wrote there.  Never throws.
    std::vector<std::string> clean_global() const override;
    // clean_folder_mcp(root).
    std::vector<std::string> clean_project(const std::filesystem::path& root) const override;
    // Nothing to write: the trust travels in each session's --settings.
    bool trust(const std::filesystem::path& root) const override;
    void untrust_under(const std::filesystem::path& root) const override;
    void untrust_worktree(const std::filesystem::path& path) const override;
    // Deletes the conversations under `root` changed at or after `since`
    // (databases, their companions and brain folders); how many went.  A
    // companion that cannot be deleted throws the system's error.
    std::int64_t forget_under(const std::filesystem::path& root, double since) const override;
    // The id of the newest conversation under `cwd` changed at or after
    // `since`; never throws.
    std::optional<std::string> conversation_of(const std::filesystem::path& cwd, double since) const override;
    // SetupError when the global tool-server entry cannot be put right;
    // then the guard hook in `cwd`.  A hook file that is not the system's to
    // write gives an AdapterError that says the session runs without the
    // guard (the start goes on); install_guard's own errors pass unchanged.
    void before_spawn(const std::filesystem::path& root, const std::filesystem::path& cwd) const override;
    // PRESET at `level`; std::out_of_range for another level.
    base::ModelEffort preset(std::string_view level) const override;
    // The ids of "agy models": of each line holding a tab, the text before
    // the first tab, trimmed.  AdapterError when it times out or cannot run.
    std::vector<std::string> models(double timeout = MODELS_TIMEOUT) const override;
    // The argv and the two variables of one session; writes nothing.
    base::SpawnCommand spawn(std::string_view role, const base::SpawnArgs& args) const override;

    // At most one step line: the entry written, or why it could not be.
    std::vector<std::string> ensure_entry() const;
};

namespace detail {

using Json = nlohmann::ordered_json;

// Why this agy version cannot be used, or nothing.
std::optional<std::string> version_reason(const std::string& version);

// ---- project files ----

// The file is the project's or unreadable: the system must not write it.
class NotOurs : public std::runtime_error {
public:
    NotOurs() : std::runtime_error("not zarv's file") {}
};

// A new guard hook set.
Json guard_spec();
// The JSON object of `relative` below `root`; an empty one when missing.
// NotOurs when it is behind a link, tracked by git, unreadable or not an
// object; AdapterError "Could not check <relative>: ..." when git cannot run.
Json read_ours(const std::filesystem::path& root, std::string_view relative);
// Replaces `target` with `data` (indented ASCII JSON, final "\n") through a
// ".zarv-*.tmp" file; the system's errors pass unchanged.
void write_json(const std::filesystem::path& target, const Json& data);
// read_ours, `merge`, and when it changed something the write and the
// exclude line.  True when written.
bool merge_into(const std::filesystem::path& root, std::string_view relative, const std::function<bool(Json&)>& merge);
// What install_guard did.
enum class GuardResult { Written, AlreadyRight, NotOurs };
GuardResult place_guard(const std::filesystem::path& root);
// Removes an older version's "zarv" server from `folder`'s
// ".agents/mcp_config.json"; the step line, or nothing.
std::optional<std::string> without_zarvs_server(const std::filesystem::path& folder);
// The repository's exclude file as git names it from `root`.
std::filesystem::path exclude_path(const std::filesystem::path& root);
// Adds / removes the whole line `relative` in the exclude file.
void exclude(const std::filesystem::path& root, std::string_view relative);
void unexclude(const std::filesystem::path& root, std::string_view relative);
// The lines of bytes split at "\n", "\r\n" and "\r", ends dropped.
std::vector<std::string> byte_lines(std::string_view data);

// ---- conversations ----

// agy's folder: the folder of its settings file.
std::filesystem::path agy_dir();
// The workspace that a metadata blob names (field 1 in field 1, a file://
// URI, percent-decoded path); nothing when it names none.
std::optional<std::string> workspace(std::string_view blob);
// The path of a file:// URI, percent escapes decoded as UTF-8.
std::string uri_path(std::string_view uri);
// The SQLite URI that opens `db` read-only with `mode`, the path
// percent-encoded.
std::string sqlite_uri(const std::filesystem::path& db, std::string_view mode);
// The conversation databases whose workspace is `root` or below and that
// changed at or after `since`, newest first.
std::vector<std::filesystem::path> conversations_under(const std::filesystem::path& root, double since);

}  // namespace detail

}  // namespace zarv::adapters::agy
