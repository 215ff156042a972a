// The adapter of Claude Code: the command line and extra environment of each
// session, the settings every session carries on that command line, the bytes
// that type one line into a running session, the version and sign-in checks,
// the built-in presets and models, the trust entries in Claude Code's state
// file and the removal of a scratch project's transcripts.
//
// Everything a session needs travels on its command line ("--mcp-config",
// "--settings", "--append-system-prompt"); the only write into Claude Code's
// own files is a project root's trust entry, which the root's worktrees
// inherit.
#pragma once

#include "adapters/base.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::adapters::claude {

// ---- constants -------------------------------------------------------------------

// The variable that moves the state file.
inline constexpr std::string_view STATE_ENV = "ZARV_CLAUDE_STATE";
// The "theme" of every session's settings.
inline constexpr std::string_view THEME = "light-ansi";
// The session variable MCP_TOOL_TIMEOUT: 180 seconds in milliseconds.
inline constexpr std::string_view MCP_TOOL_TIMEOUT_MS = "180000";
// The bracketed-paste marks that typed_line wraps a line in.
inline constexpr std::string_view PASTE_START = "\x1b[200~";
inline constexpr std::string_view PASTE_END = "\x1b[201~";
// The session variable that selects the full-screen renderer.
inline constexpr std::pair<std::string_view, std::string_view> FULLSCREEN_RENDERER = {"CLAUDE_CODE_NO_FLICKER", "1"};
// The limit of the sign-in query, in seconds.
inline constexpr double AUTH_TIMEOUT = 30.0;
// The model and effort of a fresh project's worker row per complexity level.
extern const std::map<std::string, std::pair<std::string, std::string>, std::less<>> PRESET;
// The models Claude Code offers, in the order they are shown.
inline constexpr std::array<std::string_view, 4> MODELS = {"sonnet", "opus", "fable", "haiku"};
// The permission rules of every session: {"deny": [...]}.
extern const nlohmann::ordered_json FIXED_PERMISSIONS;
// One rule per shell tool of Claude Code: "<tool>(git push:*)".
extern const std::vector<std::string> PUSH_RULES;
// The permission list that receives ZUZ's push rules at each level.
extern const std::map<std::string, std::string, std::less<>> PUSH;
// The permission list that receives every other role's push rules.
inline constexpr std::string_view WORKER_PUSH = "deny";
// The network allow list of the sandbox.
inline constexpr std::array<std::string_view, 7> SANDBOX_DOMAINS = {
    "registry.npmjs.org",  "pypi.org",        "files.pythonhosted.org",       "github.com",
    "api.github.com",      "codeload.github.com", "objects.githubusercontent.com",
};

// What one permission level of ZUZ or APM sets: the mode flags and the
// members it adds to the settings.
struct Level {
    std::array<std::string_view, 2> flags;
    nlohmann::ordered_json settings;  // an object; empty when the level adds nothing
};
extern const std::map<std::string, Level, std::less<>> LEVELS;
// The flags of every role other than ZUZ and APM.
inline constexpr std::array<std::string_view, 2> WORKER_FLAGS = {"--permission-mode", "bypassPermissions"};
// ZUZ's first message when the caller gives none.
inline constexpr std::string_view ZUZ_KICKOFF = "Start: follow the Start steps of your rules.";

// ---- the adapter ------------------------------------------------------------------

class ClaudeAdapter : public base::Adapter {
public:
    std::string_view name() const override { return "claude"; }
    std::string_view label() const override { return "Claude Code"; }
    std::string_view default_command() const override { return "claude"; }
    std::optional<std::vector<std::string>> login_args() const override {
        return std::vector<std::string>{"auth", "login"};
    }
    bool names_conversation() const override { return true; }
    std::string_view command_env() const override { return "ZARV_CLAUDE_COMMAND"; }
    std::vector<std::string> efforts() const override { return {"low", "medium", "high", "xhigh", "max"}; }
    std::pair<std::string, std::string> selftest_pin() const override { return {"sonnet", "low"}; }
    bool fixed_models() const override { return true; }
    std::pair<std::string, std::string> zuz_preset() const override { return {"sonnet", "medium"}; }
    std::string_view apm_permission() const override { return "sandbox"; }
    std::vector<std::string> known_service_errors() const override { return {"API Error: 5", "overloaded_error"}; }

    // `line` wrapped in bracketed paste and sent with one CR, so a long line
    // is not split by Claude Code's paste detection.  Control characters
    // other than tab and line feed are removed from the text first, so text
    // from an agent cannot end the paste early and type a command.
    std::string typed_line(const std::string& line) const override;
    // The base's version line without a final " (Claude Code)".
    std::optional<std::string> version() const override;
    base::Status status() const override;
    // The sign-in check: Claude Code needs no machine-wide set-up.
    std::vector<std::string> connect() const override;
    // Sets the root's "hasTrustDialogAccepted" in the state file; false when
    // it was already true (nothing written).
    bool trust(const std::filesystem::path& root) const override;
    // Drops the state file's entries of `root` and of every folder under it.
    void untrust_under(const std::filesystem::path& root) const override;
    // Removes the transcript folders, changed at or after `since`, whose
    // recorded working folder lies under `root`; how many went.  Never throws.
    std::int64_t forget_under(const std::filesystem::path& root, double since) const override;
    // Trusts the root (the worktrees below inherit it); `cwd` is not used.
    void before_spawn(const std::filesystem::path& root, const std::filesystem::path& cwd) const override;
    // Nothing: a worktree never gets an entry of its own.
    void untrust_worktree(const std::filesystem::path& path) const override;
    // PRESET at `level`; std::out_of_range for another level.
    base::ModelEffort preset(std::string_view level) const override;
    // The built-in MODELS; runs nothing, so the time-out is not used.
    std::vector<std::string> models(double timeout = base::MODELS_TIMEOUT) const override;
    // The argv and extra environment of one session.  A resume without a
    // conversation is an AdapterError; ZUZ or APM at a level other than
    // "sandbox" or "full" is std::out_of_range.
    base::SpawnCommand spawn(std::string_view role, const base::SpawnArgs& args) const override;
};

// ---- Claude Code's files -------------------------------------------------------------

// The state file: ZARV_CLAUDE_STATE when set and not empty (unchanged), else
// ~/.claude.json.
std::filesystem::path state_path();
// The transcripts folder: ".claude/projects" beside the state file.
std::filesystem::path projects_dir();

namespace detail {

// Whether the sign-in query says signed in, and the reason when not.
std::pair<bool, std::optional<std::string>> signed_in(const std::vector<std::string>& command, double timeout);

// The hook block that runs the command guard before each shell command.
nlohmann::ordered_json guard_hooks();

// The working folder that the first transcript in `folder` recording one
// records; nothing when none does.
std::optional<std::string> first_cwd(const std::filesystem::path& folder);

// One edit of the state file.  `block` changes the parsed object in place;
// the file is written (through a synced temporary file moved over it) only
// when the data changed, member order aside.  When the file changed on disk
// while the edit was made, the edit is made again on the new content, at
// most `attempts` times.  A state file that is a link is edited where it
// points.  Read and shape failures are AdapterErrors and write nothing; a
// failed write is the operating system's error and leaves the file as it was.
void edit_state(const std::function<void(nlohmann::ordered_json&)>& block, int attempts = 5);

// The "projects" object of `data`, inserted empty when missing;
// AdapterError when it is not an object.
nlohmann::ordered_json& projects(nlohmann::ordered_json& data);

// Drops every "projects" entry whose key `matches`; a missing state file or
// one without "projects" is left as it is.
void remove(const std::function<bool(const std::string&)>& matches);

}  // namespace detail

}  // namespace zarv::adapters::claude
