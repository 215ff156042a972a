// Claude Code's sessions: the command line of each role, the settings it
// carries, typing a line, and the version and sign-in checks.

#include "adapters/claude.hpp"

#include "adapters/agent_assets.hpp"
#include "json_text.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <stdexcept>
#include <system_error>

namespace zarv::adapters::claude {

using Json = nlohmann::ordered_json;

// ---- the tables ---------------------------------------------------------------------

const std::map<std::string, std::pair<std::string, std::string>, std::less<>> PRESET = {
    {"low", {"sonnet", "low"}},
    {"medium", {"sonnet", "medium"}},
    {"high", {"opus", "medium"}},
    {"extreme", {"opus", "high"}},
};

// Built once; spawn copies it for each session before adding push rules, so this shared object is
// never changed.
const Json FIXED_PERMISSIONS = [] {
    Json permissions = Json::object();
    permissions["deny"] = Json::array({"Edit(**/.zarv/zarv.db*)", "Agent"});
    return permissions;
}();

// One rule per shell tool in CLAUDE_SHELL_TOOLS; a tool T gives T(git push:*).
const std::vector<std::string> PUSH_RULES = [] {
    std::vector<std::string> rules;
    for (std::string_view tool : system::CLAUDE_SHELL_TOOLS) rules.push_back(std::string(tool) + "(git push:*)");
    return rules;
}();

// The permissions list that receives the push rules for ZUZ at each level; at() throws for any
// other level.
const std::map<std::string, std::string, std::less<>> PUSH = {
    {"sandbox", "ask"},
    {"full", "allow"},
};

// The sandbox level turns the sandbox on, auto-allows the shell inside it and limits the network
// to SANDBOX_DOMAINS, with the acceptEdits mode; the full level bypasses permissions and adds no
// settings.
const std::map<std::string, Level, std::less<>> LEVELS = [] {
    Json network = Json::object();
    network["allowedDomains"] = Json::array();
    for (std::string_view domain : SANDBOX_DOMAINS) network["allowedDomains"].push_back(std::string(domain));
    Json sandbox = Json::object();
    sandbox["enabled"] = true;
    sandbox["autoAllowBashIfSandboxed"] = true;
    sandbox["network"] = network;
    Json sandbox_members = Json::object();
    sandbox_members["sandbox"] = sandbox;
    std::map<std::string, Level, std::less<>> levels;
    levels.emplace("sandbox", Level{{"--permission-mode", "acceptEdits"}, sandbox_members});
    levels.emplace("full", Level{{"--permission-mode", "bypassPermissions"}, Json::object()});
    return levels;
}();

namespace {

// The reason returned whenever the sign-in check gives anything but a clear yes.
const std::string NOT_SIGNED_IN = "Claude Code is not signed in: run `claude auth login` in a terminal.";
constexpr std::string_view VERSION_SUFFIX = " (Claude Code)";

}  // namespace

// ---- detail ------------------------------------------------------------------------------

namespace detail {

// Runs the command with auth status and reads its output as JSON; only an object whose loggedIn is
// the boolean true counts, so {"loggedIn": "true"} does not. The exit code is not read, and a
// time-out, a program that cannot start and output that is not JSON all give the not-signed-in
// reason.
std::pair<bool, std::optional<std::string>> signed_in(const std::vector<std::string>& command, double timeout) {
    std::vector<std::string> argv = command;
    argv.push_back("auth");
    argv.push_back("status");
    system::RunOptions options;
    options.capture = true;
    options.text = true;
    bool yes = false;
    try {
        system::CompletedRun run = system::run_bounded(argv, timeout, std::nullopt, options);
        Json answer = json_text::parse(run.out);
        if (answer.is_object()) {
            auto it = answer.find("loggedIn");
            yes = it != answer.end() && it->is_boolean() && it->get<bool>();
        }
    } catch (const system::TimeoutExpired&) {
    } catch (const std::system_error&) {
        // The program cannot be started.
    } catch (const json_text::ReadError&) {
        // Not JSON.
    }
    if (yes) return {true, std::nullopt};
    return {false, NOT_SIGNED_IN};
}

// The matcher joins the shell tool names with a bar, so tools A and B give A|B; one PreToolUse
// entry runs the guard command, with the argument claude, before any of them.
Json guard_hooks() {
    std::string matcher;
    for (std::string_view tool : system::CLAUDE_SHELL_TOOLS) {
        if (!matcher.empty()) matcher += '|';
        matcher += tool;
    }
    Json hook = Json::object();
    hook["type"] = "command";
    hook["command"] = system::claude_hook_line(agent_assets::own_command("zarv.guard", {"claude"}));
    Json entry = Json::object();
    entry["matcher"] = matcher;
    entry["hooks"] = Json::array({hook});
    Json block = Json::object();
    block["PreToolUse"] = Json::array({entry});
    return block;
}

}  // namespace detail

// ---- the adapter ---------------------------------------------------------------------------

std::string ClaudeAdapter::typed_line(const std::string& line) const {
    std::string_view body = line;
    // Only one trailing CR is dropped; the final CR added below is what submits the line.
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    std::string out(PASTE_START);
    for (char c : body) {
        // The unsigned cast keeps bytes of 0x80 and above, such as UTF-8, from comparing as
        // negative and being dropped.
        auto byte = static_cast<unsigned char>(c);
        // A control character could end the paste (ESC [201~) or send the
        // text early (CR); tab and line feed are ordinary text in a paste.
        if (byte < 0x20 && c != '\t' && c != '\n') continue;
        out += c;
    }
    // Example: hi followed by CR becomes PASTE_START, hi, PASTE_END and one CR.
    out += PASTE_END;
    out += '\r';
    return out;
}

std::optional<std::string> ClaudeAdapter::version() const {
    std::optional<std::string> found = Adapter::version();
    // Only the suffix goes: a line of the form X (Claude Code) becomes X, and "unknown" passes
    // through unchanged.
    if (found && text::ends_with(*found, VERSION_SUFFIX)) found->resize(found->size() - VERSION_SUFFIX.size());
    return found;
}

base::Status ClaudeAdapter::status() const {
    base::Status status;
    status.version = version();
    // Without a version the program counts as not installed and sign-in is never queried.
    if (!status.version) {
        status.reason = missing_reason();
        return status;
    }
    status.installed = true;
    auto [yes, reason] = detail::signed_in(command(), AUTH_TIMEOUT);
    status.connected = yes;
    status.reason = reason;
    return status;
}

std::vector<std::string> ClaudeAdapter::connect() const {
    auto [yes, reason] = detail::signed_in(command(), AUTH_TIMEOUT);
    if (yes) return {};
    // Sets nothing up, only reports the sign-in reason; signed_in always returns a reason together
    // with false, so the dereference holds.
    return {*reason};
}

base::ModelEffort ClaudeAdapter::preset(std::string_view level) const {
    auto it = PRESET.find(level);
    // Unknown levels throw std::out_of_range rather than falling back to a preset.
    if (it == PRESET.end()) throw std::out_of_range("No preset for the level " + text::quoted(level) + ".");
    return {it->second.first, it->second.second};
}

std::vector<std::string> ClaudeAdapter::models(double /*timeout*/) const {
    // The timeout is ignored: the list comes from the built-in MODELS table.
    return std::vector<std::string>(MODELS.begin(), MODELS.end());
}

base::SpawnCommand ClaudeAdapter::spawn(std::string_view role, const base::SpawnArgs& args) const {
    // The tool server's variables.
    Json server_env = Json::object();
    server_env["ZARV_PROJECT_ROOT"] = args.root.string();
    server_env["ZARV_ROLE"] = std::string(role);
    if (args.task_id) server_env["ZARV_TASK_ID"] = *args.task_id;
    // Task and session ids are set only when given, so the tool server sees them absent otherwise.
    if (args.session_id) server_env["ZARV_SESSION_ID"] = std::to_string(*args.session_id);

    // The tool server's entry.
    std::vector<std::string> server = agent_assets::mcp_server_command();
    // The first word becomes the server's command, so an empty list would leave nothing to run.
    if (server.empty()) throw std::logic_error("The tool server's command is empty.");
    Json server_entry = Json::object();
    server_entry["command"] = server.front();
    server_entry["args"] = Json::array();
    for (std::size_t i = 1; i < server.size(); ++i) server_entry["args"].push_back(server[i]);
    server_entry["env"] = server_env;
    Json servers = Json::object();
    servers[std::string(agent_assets::MCP_SERVER_NAME)] = server_entry;
    Json mcp_config = Json::object();
    mcp_config["mcpServers"] = servers;

    // Level, flags, extra settings and the list that takes the push rules.
    std::array<std::string_view, 2> flags = WORKER_FLAGS;
    Json extra = Json::object();
    std::string push_list(WORKER_PUSH);
    // Only ZUZ and APM read the permission level; absent or empty means sandbox, and any other
    // unknown value makes LEVELS.at throw. APM keeps the worker push list.
    if (role == base::ZUZ_ROLE || role == base::APM_ROLE) {
        std::string level = args.permission && !args.permission->empty() ? *args.permission : "sandbox";
        const Level& chosen = LEVELS.at(level);
        flags = chosen.flags;
        extra = chosen.settings;
        if (role == base::ZUZ_ROLE) push_list = PUSH.at(level);
    }

    // The permissions: a copy of the fixed rules, then the push rules.
    Json permissions = FIXED_PERMISSIONS;
    // operator[] creates a missing key as null, hence the array check: a list absent from the
    // fixed rules starts empty, while deny would receive the push rules after its two fixed
    // entries.
    Json& pushed = permissions[push_list];
    if (!pushed.is_array()) pushed = Json::array();
    for (const std::string& rule : PUSH_RULES) pushed.push_back(rule);

    Json settings = Json::object();
    settings["permissions"] = permissions;
    settings["hooks"] = detail::guard_hooks();
    settings["theme"] = std::string(THEME);
    // The level's settings are merged last, so its keys win over those set above.
    for (auto it = extra.begin(); it != extra.end(); ++it) settings[it.key()] = it.value();
    // Added only when the second flag is bypassPermissions, as the full level gives.
    if (flags[1] == "bypassPermissions") settings["skipDangerousModePermissionPrompt"] = true;

    base::SpawnCommand out;
    std::vector<std::string>& argv = out.argv;
    // command() can throw std::invalid_argument when its override cannot be split.
    argv = command();
    if (args.model) {
        argv.push_back("--model");
        argv.push_back(*args.model);
    }
    if (args.effort) {
        argv.push_back("--effort");
        argv.push_back(*args.effort);
    }
    // Each JSON document goes inside a single --name=value word, so it reaches the program as one
    // argument.
    argv.push_back("--mcp-config=" + json_text::dump(mcp_config, json_text::Style::Spaced, true));
    argv.push_back("--allowedTools=mcp__" + std::string(agent_assets::MCP_SERVER_NAME) + "__*");
    argv.push_back("--settings=" + json_text::dump(settings, json_text::Style::Spaced, true));
    argv.push_back(std::string(flags[0]));
    argv.push_back(std::string(flags[1]));
    argv.push_back("--append-system-prompt");
    argv.push_back(args.rules);
    // A resume must name its conversation, since named throws otherwise; a new session given a
    // conversation uses it as its session id.
    if (args.resume) {
        argv.push_back("--resume");
        argv.push_back(base::named(args.conversation));
    } else if (args.conversation) {
        argv.push_back("--session-id");
        argv.push_back(*args.conversation);
    }
    // -- ends the options so a prompt starting with a dash is not read as a flag; without a
    // prompt, ZUZ_KICKOFF is sent.
    argv.push_back("--");
    argv.push_back(args.prompt ? *args.prompt : std::string(ZUZ_KICKOFF));

    // These variables win over the session environment's own variables of the same name.
    out.env.emplace("MCP_TOOL_TIMEOUT", std::string(MCP_TOOL_TIMEOUT_MS));
    out.env.emplace(std::string(FULLSCREEN_RENDERER.first), std::string(FULLSCREEN_RENDERER.second));
    return out;
}

}  // namespace zarv::adapters::claude
