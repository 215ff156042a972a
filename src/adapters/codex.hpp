// The Codex adapter: what the system knows of the Codex program (`codex`).
//
// Everything the system gives Codex for one session travels on that
// session's command line as "-c key=value" overrides whose values are TOML
// text (the tool server, the guard hook, the role's rules).  The only writes
// into Codex's own files are a project root's trust entry in its settings
// file, edited as text and proven by parsing the result, and, after a
// self-test run, the deletion of that run's rollout files.
#pragma once

#include "adapters/base.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarv::adapters::codex {

// ---- constants ---------------------------------------------------------------------

// The tool server's tool time-out, in whole seconds.
inline constexpr std::int64_t MCP_TOOL_TIMEOUT_SEC = 180;
// How long the sign-in query may take, in seconds.
inline constexpr double STATUS_TIMEOUT = 30.0;
// ZUZ's first message when the orchestrator gives none.
inline constexpr std::string_view ZUZ_KICKOFF = "Start: follow the Start steps of your rules.";
// The variable that moves Codex's settings file (and its sessions folder).
inline constexpr std::string_view CONFIG_ENV = "ZARV_CODEX_CONFIG";

// A fresh project's worker (model, effort) per complexity level.
struct LevelPreset {
    std::string_view level;
    std::string_view model;
    std::string_view effort;
};
inline constexpr std::array<LevelPreset, 4> PRESET = {{
    {"low", "gpt-6-luna", "medium"},
    {"medium", "gpt-6-sol", "low"},
    {"high", "gpt-6-sol", "high"},
    {"extreme", "gpt-6-sol", "high"},
}};

// The words of ZUZ and APM sessions per permission level.
inline constexpr std::array<std::string_view, 6> SANDBOX_WORDS = {
    "-s", "workspace-write", "-a", "on-request", "-c", "sandbox_workspace_write.network_access=false"};
inline constexpr std::array<std::string_view, 4> FULL_WORDS = {"-s", "danger-full-access", "-a", "never"};
struct PermissionLevel {
    std::string_view level;
    std::span<const std::string_view> words;
};
inline constexpr std::array<PermissionLevel, 2> LEVELS = {{
    {"sandbox", SANDBOX_WORDS},
    {"full", FULL_WORDS},
}};
// The words of every role other than ZUZ and APM.
inline constexpr std::array<std::string_view, 4> WORKER_FLAGS = {"-s", "danger-full-access", "-a", "never"};

// ---- override values -----------------------------------------------------------------

// One value of a per-session override: a boolean, an integer, a text, a list
// of values or an ordered table.  None and floats can be held but have no
// TOML form here: toml_value refuses them.
struct TomlValue;
using TomlList = std::vector<TomlValue>;
using TomlTable = std::vector<std::pair<std::string, TomlValue>>;

struct TomlValue {
    std::variant<std::monostate, bool, std::int64_t, double, std::string, TomlList, TomlTable> value;

    TomlValue() = default;
    TomlValue(std::nullptr_t) {}
    TomlValue(bool b) : value(b) {}
    TomlValue(int i) : value(static_cast<std::int64_t>(i)) {}
    TomlValue(long i) : value(static_cast<std::int64_t>(i)) {}
    TomlValue(long long i) : value(static_cast<std::int64_t>(i)) {}
    TomlValue(double d) : value(d) {}
    TomlValue(const char* s) : value(std::string(s)) {}
    TomlValue(std::string_view s) : value(std::string(s)) {}
    TomlValue(std::string s) : value(std::move(s)) {}
    TomlValue(TomlList list) : value(std::move(list)) {}
    TomlValue(TomlTable table) : value(std::move(table)) {}
};

// The TOML text of one override value: "true"/"false"; decimal digits; a
// text JSON-quoted (non-ASCII left as it is) with DEL written as \u007f;
// "[a,b]" and "{"k"=v}" with no blanks.  std::invalid_argument
// "no TOML value for <value>" for a value without a TOML form.
std::string toml_value(const TomlValue& value);

// ---- Codex's settings file -------------------------------------------------------------

// The settings file: ZARV_CODEX_CONFIG when set and not empty (taken as it
// is), else ~/.codex/config.toml.  Computed anew at every call.
std::filesystem::path config_path();

// ---- the adapter ---------------------------------------------------------------------------

class CodexAdapter : public base::Adapter {
public:
    std::string_view name() const override { return "codex"; }
    std::string_view label() const override { return "Codex"; }
    std::string_view default_command() const override { return "codex"; }
    std::string_view command_env() const override { return "ZARV_CODEX_COMMAND"; }
    std::vector<std::string> efforts() const override { return {"low", "medium", "high"}; }
    std::pair<std::string, std::string> selftest_pin() const override { return {"gpt-6-luna", "low"}; }
    std::pair<std::string, std::string> zuz_preset() const override { return {"gpt-6-sol", "medium"}; }
    std::vector<std::string> known_service_errors() const override { return {}; }
    std::string_view apm_permission() const override { return "full"; }
    std::optional<std::vector<std::string>> login_args() const override {
        return std::vector<std::string>{"login"};
    }

    // The base version with one leading "codex-cli " removed.
    std::optional<std::string> version() const override;
    // Whether Codex is signed in ("login status" exits with 0), with the
    // message to show when it is not.
    std::pair<bool, std::optional<std::string>> signed_in() const;
    base::Status status() const override;
    // No step when signed in, else the one sign-in line; writes nothing.
    std::vector<std::string> connect() const override;
    // Adds or sets the root's trust entry in config.toml; true when the file
    // changed.  AdapterError when the file cannot be read or edited safely.
    bool trust(const std::filesystem::path& root) const override;
    // Removes the trust entries of `root` and of every folder below it.
    void untrust_under(const std::filesystem::path& root) const override;
    // Deletes the rollout files of sessions under `root` changed at or after
    // `since`; how many went.  A failed deletion throws the system's error.
    std::int64_t forget_under(const std::filesystem::path& root, double since) const override;
    // The id in the newest rollout file under `cwd` changed at or after
    // `since`; never throws.
    std::optional<std::string> conversation_of(const std::filesystem::path& cwd, double since) const override;
    // trust(root): the root's entry covers every worktree below it.
    void before_spawn(const std::filesystem::path& root, const std::filesystem::path& cwd) const override;
    // Nothing: no entry is ever written for a worktree.
    void untrust_worktree(const std::filesystem::path& path) const override;
    // std::out_of_range for a level other than the four.
    base::ModelEffort preset(std::string_view level) const override;
    // The slugs that "debug models" lists as visible; AdapterError when it
    // cannot be listed.
    std::vector<std::string> models(double timeout = base::MODELS_TIMEOUT) const override;
    base::SpawnCommand spawn(std::string_view role, const base::SpawnArgs& args) const override;
};

namespace detail {

// "-c" and key=toml_value(value).
std::pair<std::string, std::string> override_words(std::string_view key, const TomlValue& value);

// The words of a permission level; std::out_of_range for an unknown level.
std::vector<std::string> level_words(std::string_view level);

// The settings file's own helpers are in codex_config.hpp.

// ---- session files ----

// The folder of Codex's rollout files beside the settings file.
std::filesystem::path sessions_dir();

// The rollout files of sessions in `root` or below it changed at or after
// `since`, newest first, each with its session id when it has one.
std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> sessions_under(
    const std::filesystem::path& root, double since);

}  // namespace detail

}  // namespace zarv::adapters::codex
