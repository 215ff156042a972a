/*
 * Renders per-session override values as TOML text and builds Codex sessions' command lines, and
 * answers the adapter's queries by running Codex subcommands. A TomlValue goes through the
 * Appender visitor, which recurses through lists and tables, and override_words turns each key and
 * its text into a "-c key=value" pair. The version, sign-in and model queries each run the
 * configured command with a time limit and read its captured output. spawn gathers the tool
 * server, guard hook, permission words and rules into one argv, with no extra environment.
 */
#include "adapters/codex.hpp"

#include "adapters/agent_assets.hpp"
#include "json_text.hpp"
#include "system/system.hpp"
#include "text.hpp"
#include "paths.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace zarv::adapters::codex {

namespace fs = std::filesystem;

namespace {

// A 64-bit integer needs at most 20 characters, sign included, so the 32-byte buffer always fits
// it and the error code is ignored.
std::string decimal(std::int64_t n) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;
    return std::string(buf, end);
}

// Declared ahead because the list and table cases of Appender recurse back into it.
void append_toml(std::string& out, const TomlValue& value);

void append_string(std::string& out, const std::string& s) {
    // JSON quoting is a TOML basic string except for DEL, which TOML does
    // not allow raw.
    std::string quoted = json_text::string_literal(s, /*ensure_ascii=*/false);
    for (char c : quoted) {
        if (c == '\x7f') out += "\\u007f";
        else out += c;
    }
}

// One case per alternative of TomlValue; None and floats throw std::invalid_argument, so a caller
// that passes one gets no partial output.
struct Appender {
    std::string& out;
    void operator()(std::monostate) const { throw std::invalid_argument("no TOML value for None"); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t n) const { out += decimal(n); }
    void operator()(double d) const { throw std::invalid_argument("no TOML value for " + text::float_text(d)); }
    void operator()(const std::string& s) const { append_string(out, s); }
    void operator()(const TomlList& list) const {
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            append_toml(out, list[i]);
        }
        out += ']';
    }
    // Table keys are always quoted: {{"type","command"}} renders as {"type"="command"}, and an
    // empty table as {}.
    void operator()(const TomlTable& table) const {
        out += '{';
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (i) out += ',';
            append_string(out, table[i].first);
            out += '=';
            append_toml(out, table[i].second);
        }
        out += '}';
    }
};

void append_toml(std::string& out, const TomlValue& value) { std::visit(Appender{out}, value.value); }

// The same message covers a non-zero exit, a time-out and a program that cannot be started.
const std::string NOT_SIGNED_IN = "Codex is not signed in: run `codex login` in a terminal.";

// At most `limit` characters of `s`.
std::string first_chars(const std::string& s, std::size_t limit) {
    // Cuts by code points rather than bytes, so a multi-byte UTF-8 character is never split.
    std::u32string cps = text::decode(s);
    if (cps.size() > limit) cps.resize(limit);
    return text::encode(cps);
}

}  // namespace

std::string toml_value(const TomlValue& value) {
    std::string out;
    append_toml(out, value);
    return out;
}

namespace detail {

// Example: ("tui.disable_paste_burst", true) gives {"-c", "tui.disable_paste_burst=true"}.
std::pair<std::string, std::string> override_words(std::string_view key, const TomlValue& value) {
    return {"-c", std::string(key) + "=" + toml_value(value)};
}

std::vector<std::string> level_words(std::string_view level) {
    for (const PermissionLevel& entry : LEVELS)
        if (entry.level == level) return {entry.words.begin(), entry.words.end()};
    throw std::out_of_range(text::quoted(level));
}

}  // namespace detail

// ---- version, sign-in, status --------------------------------------------------------------

std::optional<std::string> CodexAdapter::version() const {
    std::optional<std::string> found = Adapter::version();
    constexpr std::string_view prefix = "codex-cli ";
    // Only a leading "codex-cli " goes; any other version line is returned unchanged.
    if (found && text::starts_with(*found, prefix)) found->erase(0, prefix.size());
    return found;
}

std::pair<bool, std::optional<std::string>> CodexAdapter::signed_in() const {
    std::vector<std::string> argv = command();
    argv.push_back("login");
    argv.push_back("status");
    system::RunOptions options;
    options.capture = true;
    options.text = true;
    try {
        system::CompletedRun run = system::run_bounded(argv, STATUS_TIMEOUT, std::nullopt, options);
        if (run.returncode == 0) return {true, std::nullopt};
    } catch (const system::TimeoutExpired&) {
    } catch (const std::system_error&) {
        // The program cannot be started: not signed in either.
    }
    return {false, NOT_SIGNED_IN};
}

base::Status CodexAdapter::status() const {
    base::Status status;
    status.version = version();
    // Without a version the program counts as not installed and the sign-in query is not run at
    // all.
    if (!status.version) {
        status.reason = missing_reason();
        return status;
    }
    status.installed = true;
    auto [signed_in_now, message] = signed_in();
    status.connected = signed_in_now;
    status.reason = message;
    return status;
}

std::vector<std::string> CodexAdapter::connect() const {
    auto [signed_in_now, message] = signed_in();
    // An empty list means nothing is left to do; otherwise the single sign-in message.
    if (signed_in_now) return {};
    return {message.value_or("")};
}

// ---- presets and models ----------------------------------------------------------------------

base::ModelEffort CodexAdapter::preset(std::string_view level) const {
    for (const LevelPreset& entry : PRESET)
        if (entry.level == level) return {std::string(entry.model), std::string(entry.effort)};
    throw std::out_of_range(text::quoted(level));
}

std::vector<std::string> CodexAdapter::models(double timeout) const {
    std::vector<std::string> argv = command();
    argv.push_back("debug");
    argv.push_back("models");
    system::RunOptions options;
    options.capture = true;
    options.text = true;
    system::CompletedRun run;
    try {
        run = system::run_bounded(argv, timeout, std::nullopt, options);
    } catch (const system::TimeoutExpired&) {
        throw base::AdapterError("codex debug models did not answer in " + text::seconds_text(timeout) + " s");
    } catch (const std::system_error& e) {
        throw base::AdapterError(std::string("codex debug models could not run: ") + e.what());
    }

    // The error quotes the first 200 characters of stderr after trimming, or of stdout when stderr
    // is empty, and falls back to `problem` when both are blank.
    auto no_list = [&](const std::string& problem) -> base::AdapterError {
        std::string detail = first_chars(text::strip(run.err.empty() ? run.out : run.err), 200);
        if (detail.empty()) detail = problem;
        return base::AdapterError("codex debug models gave no model list: " + detail);
    };

    nlohmann::json parsed;
    try {
        parsed = json_text::read_plain(run.out);
    } catch (const json_text::ReadError&) {
        throw no_list("its output is not JSON");
    }
    if (!parsed.is_object() || !parsed.contains("models")) throw no_list("its output has no \"models\" member");
    const nlohmann::json& listed = parsed["models"];
    if (!listed.is_array()) throw no_list("its \"models\" member is not a list");
    std::vector<std::string> slugs;
    // Entries whose "visibility" is missing, not text or not exactly "list" are skipped without
    // looking at their slug, but any non-object entry fails the whole list; order follows the
    // output.
    for (const nlohmann::json& entry : listed) {
        if (!entry.is_object()) throw no_list("an entry of its \"models\" list is not an object");
        auto visibility = entry.find("visibility");
        if (visibility == entry.end() || !visibility->is_string() || visibility->get<std::string>() != "list")
            continue;
        auto slug = entry.find("slug");
        if (slug == entry.end()) throw no_list("a listed model has no \"slug\"");
        if (!slug->is_string()) throw no_list("a listed model's \"slug\" is not text");
        slugs.push_back(slug->get<std::string>());
    }
    return slugs;
}

// ---- the session's command line ----------------------------------------------------------------

base::SpawnCommand CodexAdapter::spawn(std::string_view role, const base::SpawnArgs& args) const {
    // Variables handed to the tool server through the ".env" override; the task and session ids
    // appear only when given, the session id as decimal text.
    TomlTable server_env;
    server_env.emplace_back("ZARV_PROJECT_ROOT", args.root.string());
    server_env.emplace_back("ZARV_ROLE", std::string(role));
    if (args.task_id) server_env.emplace_back("ZARV_TASK_ID", *args.task_id);
    if (args.session_id) server_env.emplace_back("ZARV_SESSION_ID", decimal(*args.session_id));

    std::vector<std::string> guard_argv = agent_assets::own_command("zarv.guard", {"codex"});
    std::string guard_line = system::codex_hook_line(guard_argv);
    std::vector<std::string> server = agent_assets::mcp_server_command();
    // Checked because server.front() below supplies the tool server's command.
    if (server.empty()) throw std::invalid_argument("The tool server's command is empty.");

    std::vector<std::string> argv = command();
    auto add_override = [&argv](std::string_view key, const TomlValue& value) {
        auto [flag, setting] = detail::override_words(key, value);
        argv.push_back(std::move(flag));
        argv.push_back(std::move(setting));
    };

    // "resume" and its conversation come right after the program, before any flag.
    if (args.resume) {
        argv.push_back("resume");
        argv.push_back(base::named(args.conversation));
    }
    argv.push_back("--no-daemon");
    if (args.model) {
        argv.push_back("-m");
        argv.push_back(*args.model);
    }
    if (args.effort) add_override("model_reasoning_effort", *args.effort);

    bool superior = false;
    for (std::string_view r : base::SUPERIOR_ROLES) superior = superior || r == role;
    if (superior) {
        // A missing or empty permission means "sandbox"; any level other than "sandbox" or "full"
        // throws std::out_of_range from level_words.
        std::string level = args.permission && !args.permission->empty() ? *args.permission : "sandbox";
        for (std::string& word : detail::level_words(level)) argv.push_back(std::move(word));
        if (level == "sandbox") {
            // With the workspace-write sandbox, the resolved root's .git folder is added as an
            // extra writable root.
            fs::path writable = paths::resolve(args.root).path / ".git";
            add_override("sandbox_workspace_write.writable_roots", TomlList{writable.string()});
        }
    } else {
        for (std::string_view word : WORKER_FLAGS) argv.emplace_back(word);
    }

    const std::string server_key = "mcp_servers." + std::string(agent_assets::MCP_SERVER_NAME);
    TomlList server_args;
    // Example: a server command {"a", "b", "c"} gives command "a" and args ["b","c"].
    for (std::size_t i = 1; i < server.size(); ++i) server_args.emplace_back(server[i]);
    add_override(server_key + ".command", server.front());
    add_override(server_key + ".args", server_args);
    add_override(server_key + ".env", server_env);
    add_override(server_key + ".tool_timeout_sec", MCP_TOOL_TIMEOUT_SEC);
    add_override(server_key + ".default_tools_approval_mode", "approve");

    // Renders as hooks.PreToolUse=[{"hooks"=[{"type"="command","command"=...}]}], running the
    // guard before each tool use.
    TomlTable hook{{"type", "command"}, {"command", guard_line}};
    TomlTable matcher{{"hooks", TomlList{TomlValue(hook)}}};
    add_override("hooks.PreToolUse", TomlList{TomlValue(matcher)});
    argv.push_back("--dangerously-bypass-hook-trust");
    add_override("features.multi_agent", false);
    add_override("tui.disable_paste_burst", true);
    add_override("developer_instructions", args.rules);
    // "--" ends the options, so a prompt that begins with "-" is taken as the prompt; ZUZ_KICKOFF
    // is used when the caller gives none.
    argv.push_back("--");
    argv.push_back(args.prompt ? *args.prompt : std::string(ZUZ_KICKOFF));
    return {std::move(argv), {}};
}

// Nothing to undo: trust is written only for the root, never for a worktree.
void CodexAdapter::untrust_worktree(const fs::path&) const {}

}  // namespace zarv::adapters::codex
