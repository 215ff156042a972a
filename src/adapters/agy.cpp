/*
 * Connects the system to the agy program: it finds the program, reads and checks its version,
 * makes sure agy's global tool-server entry exists, cleans settings left by older versions, lists
 * models and builds each session's argv and environment. Status and connect share one order:
 * version() first, then detail::version_reason, and only a version that passes reaches the entry
 * step, so a missing or too-old agy never has its settings written. before_spawn must run before a
 * session starts: it puts the global entry right, then places the command guard in the session's
 * folder. Errors from the settings module become reason or step lines; clean_global turns every
 * std::exception into a line.
 */
#include "adapters/agy.hpp"

#include "adapters/agy_settings.hpp"
#include "adapters/agent_assets.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <system_error>
#include <unistd.h>

namespace zarv::adapters::agy {

namespace fs = std::filesystem;
using base::AdapterError;

namespace {

// Joins the parts with full stops, e.g. {1, 4, 12} gives "1.4.12"; 24 bytes hold the 20 digits of
// the largest 64-bit number, so the conversion error is ignored.
std::string version_text(const Version& version) {
    std::string out;
    for (std::size_t i = 0; i < version.size(); ++i) {
        if (i) out += '.';
        char buffer[24];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, version[i]);
        (void)ec;
        out.append(buffer, end);
    }
    return out;
}

// The run of decimal digits (any script's) starting at `i`, as a number
// saturated at the largest one; `end` is where the run stops.
std::optional<std::uint64_t> digits_at(const std::u32string& cps, std::size_t i, std::size_t& end) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    end = i;
    while (end < cps.size() && text::is_decimal_digit(cps[end])) {
        auto digit = static_cast<std::uint64_t>(text::digit_value(cps[end]));
        // value * 10 + digit overflows exactly when value exceeds (most - digit) / 10; from then
        // on the value stays at most.
        value = value > (most - digit) / 10 ? most : value * 10 + digit;
        ++end;
    }
    // An empty run is no number, so a full stop not followed by a digit fails the match in
    // parse_version.
    if (end == i) return std::nullopt;
    return value;
}

// The projects folder: ZARV_PROJECTS_DIR when set and not empty, else
// "zarv" in the home folder.  The projects module holds the same rule; that
// module is built on the adapters, so it cannot be called from here.
fs::path projects_folder() {
    // An empty variable counts as unset.
    if (const char* value = std::getenv("ZARV_PROJECTS_DIR"); value && *value) return fs::path(value);
    return system::user_home() / "zarv";
}

bool is_superior(std::string_view role) {
    for (std::string_view r : base::SUPERIOR_ROLES)
        if (r == role) return true;
    return false;
}

std::vector<std::string> level_flags(std::string_view level) {
    // Any other level throws; spawn turns an absent or empty permission into "sandbox" before
    // calling this.
    if (level == "sandbox") return {SANDBOX_FLAGS.begin(), SANDBOX_FLAGS.end()};
    if (level == "full") return {FULL_FLAGS.begin(), FULL_FLAGS.end()};
    throw std::out_of_range(text::quoted(level));
}

}  // namespace

// Built at start-up from MIN_VERSION, so the message always names the current minimum.
const std::string TOO_OLD = "zarv needs agy " + version_text(MIN_VERSION) + " or newer. Update agy, then CONNECT.";

std::string no_tools(std::string_view message) {
    return "zarv could not add its tools to agy's settings: " + std::string(message);
}

// ---- agy's program and version -----------------------------------------------------------------

std::vector<std::string> command() { return AgyAdapter().command(); }

bool agy_available() { return system::find_cli(command().front()).has_value(); }

std::optional<Version> parse_version(const std::optional<std::string>& text) {
    const std::u32string cps = text::decode(text.value_or(""));
    for (std::size_t i = 0; i < cps.size(); ++i) {
        Version version{};
        std::size_t at = i;
        bool matched = true;
        for (std::size_t part = 0; part < 3 && matched; ++part) {
            if (part > 0) {
                if (at >= cps.size() || cps[at] != U'.') {
                    matched = false;
                    break;
                }
                ++at;
            }
            std::size_t end = at;
            std::optional<std::uint64_t> number = digits_at(cps, at, end);
            if (!number) matched = false;
            else version[part] = *number;
            at = end;
        }
        if (matched) return version;
    }
    return std::nullopt;
}

namespace detail {

std::optional<std::string> version_reason(const std::string& version) {
    std::optional<Version> number = parse_version(version);
    if (!number) return "zarv could not read agy's version. " + TOO_OLD;
    // std::array compares part by part as numbers, so {1, 4, 9} is older than {1, 4, 12}.
    if (*number < MIN_VERSION) return TOO_OLD;
    return std::nullopt;
}

}  // namespace detail

// Only AgySettingsError becomes a reason; any other exception passes to the caller.
std::optional<std::string> mcp_entry_reason() {
    try {
        agy_settings::ensure_mcp_entry();
    } catch (const agy_settings::AgySettingsError& e) {
        return no_tools(e.what());
    }
    return std::nullopt;
}

// ---- status and connect ----------------------------------------------------------------------

bool AgyAdapter::available() const { return agy_available(); }

base::Status AgyAdapter::status() const {
    base::Status status;
    status.version = version();
    if (!status.version) {
        status.reason = missing_reason();
        return status;
    }
    status.installed = true;
    // The entry is checked, and written if needed, only when the version passes.
    status.reason = detail::version_reason(*status.version);
    if (!status.reason) status.reason = mcp_entry_reason();
    status.connected = !status.reason.has_value();
    return status;
}

std::vector<std::string> AgyAdapter::ensure_entry() const {
    try {
        // ensure_mcp_entry returning false means the entry was already right, which gives no line.
        if (agy_settings::ensure_mcp_entry()) return {"Added zarv's tools to agy's settings"};
    } catch (const agy_settings::AgySettingsError& e) {
        return {no_tools(e.what())};
    }
    return {};
}

std::vector<std::string> AgyAdapter::connect() const {
    std::optional<std::string> found = version();
    // A missing or too-old agy gives no step and writes nothing.
    if (!found || detail::version_reason(*found)) return {};
    return ensure_entry();
}

std::vector<std::string> AgyAdapter::clean_global() const {
    std::vector<std::string> lines;
    // Nothing here may stop a host start: every failure becomes a line.
    try {
        // available() only looks the program up, so a found but too-old agy still gets its entry
        // put right here.
        if (available())
            for (std::string& line : ensure_entry()) lines.push_back(std::move(line));
    } catch (const std::exception& e) {
        lines.push_back(no_tools(e.what()));
    }
    try {
        // The projects folder is passed so clean_settings can tell which entries the system wrote.
        if (agy_settings::clean_settings(projects_folder()))
            lines.emplace_back("Removed zarv's permissions and trusted folders from agy's settings");
    } catch (const std::exception& e) {
        lines.push_back(std::string("Could not clean agy's settings: ") + e.what());
    }
    return lines;
}

std::vector<std::string> AgyAdapter::clean_project(const fs::path& root) const { return clean_folder_mcp(root); }

// ---- trust ------------------------------------------------------------------------------------------

bool AgyAdapter::trust(const fs::path& /*root*/) const { return false; }
void AgyAdapter::untrust_under(const fs::path& /*root*/) const {}
void AgyAdapter::untrust_worktree(const fs::path& /*path*/) const {}

// ---- presets and models --------------------------------------------------------------------------

base::ModelEffort AgyAdapter::preset(std::string_view level) const {
    for (const LevelPreset& entry : PRESET)
        if (entry.level == level) return {std::string(entry.model), std::string(entry.effort)};
    throw std::out_of_range(text::quoted(level));
}

std::vector<std::string> AgyAdapter::models(double timeout) const {
    std::vector<std::string> argv = command();
    argv.emplace_back("models");
    system::RunOptions options;
    options.capture = true;
    options.text = true;
    system::CompletedRun run;
    try {
        run = system::run_bounded(argv, timeout, std::nullopt, options);
    } catch (const system::TimeoutExpired&) {
        // A time-out becomes an AdapterError naming the wait in seconds.
        throw AdapterError("agy models did not answer in " + text::general_text(timeout) +
                           " s (agy service unreachable?)");
    } catch (const std::system_error& e) {
        // The system_error stays nested inside the AdapterError for callers that unwrap it.
        std::throw_with_nested(AdapterError(std::string("agy models could not run: ") + e.what()));
    }
    std::vector<std::string> ids;
    // Lines without a tab, such as a heading, are skipped; "gemini-3.8-flash\tFast" gives
    // "gemini-3.8-flash".
    for (const std::string& line : text::splitlines(run.out)) {
        std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        ids.push_back(text::strip(std::string_view(line).substr(0, tab)));
    }
    return ids;
}

// ---- the session start -------------------------------------------------------------------------------

void AgyAdapter::before_spawn(const fs::path& /*root*/, const fs::path& cwd) const {
    // Without the global entry agy would run without the system's tools.
    if (std::optional<std::string> reason = mcp_entry_reason()) throw base::SetupError(*reason);
    // A hook file that is not the system's gives an AdapterError; Written and AlreadyRight let the
    // start go on, and install_guard's own errors pass unchanged.
    if (detail::place_guard(cwd) == detail::GuardResult::NotOurs)
        throw AdapterError("agy starts without zarv's command guard: " + (cwd / std::string(HOOKS_FILE)).string() +
                           " is tracked by git, lies behind a link or does not hold a JSON object, so zarv leaves "
                           "it alone.");
}

// For root "/p" and task id "t1" the session runs in "/p/.zarv/worktrees/t1"; without a task id,
// in "/p".
base::SpawnCommand AgyAdapter::spawn(std::string_view role, const base::SpawnArgs& args) const {
    // The session's folder: the task's worktree (where the project keeps
    // them), else the project root.
    const fs::path cwd = args.task_id ? args.root / ".zarv" / "worktrees" / *args.task_id : args.root;

    std::vector<std::string> argv = command();
    if (args.model) {
        argv.emplace_back("--model");
        argv.push_back(*args.model);
    }
    if (args.effort) {
        argv.emplace_back("--effort");
        argv.push_back(*args.effort);
    }
    // Superior roles take flags by permission level; every other role gets WORKER_FLAGS.
    if (is_superior(role)) {
        std::string level = args.permission && !args.permission->empty() ? *args.permission : "sandbox";
        for (std::string& flag : level_flags(level)) argv.push_back(std::move(flag));
    } else {
        for (std::string_view flag : WORKER_FLAGS) argv.emplace_back(flag);
    }
    argv.emplace_back("--settings");
    argv.push_back(agy_settings::session_settings(cwd));
    // Resuming names the conversation to continue.
    if (args.resume) {
        argv.emplace_back("--conversation");
        argv.push_back(base::named(args.conversation));
    }
    std::string message;
    // No prompt sends only the rules; a resumed session with a prompt sends only the prompt; a new
    // session sends the rules, MESSAGE_SEPARATOR, then the prompt.
    if (!args.prompt) message = args.rules;
    else if (args.resume) message = *args.prompt;
    else message = args.rules + std::string(MESSAGE_SEPARATOR) + *args.prompt;
    argv.emplace_back("--prompt-interactive");
    argv.push_back(std::move(message));

    std::vector<std::string> server = agent_assets::mcp_server_command();
    // Checked before front(), which on an empty vector would be undefined.
    if (server.empty()) throw std::invalid_argument("The tool server's command is empty.");
    std::vector<std::string> server_args(server.begin() + 1, server.end());
    std::map<std::string, std::string> env;
    env[std::string(STATUS_ENV)] = "on";
    // The server's program and its remaining words are joined into one value for agy's settings to
    // read.
    env[std::string(agy_settings::MCP_SERVER_ENV)] = system::agy_mcp_server_value(server.front(), server_args);
    return {std::move(argv), std::move(env)};
}

}  // namespace zarv::adapters::agy
