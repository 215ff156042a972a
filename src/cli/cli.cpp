/*
 * Defines the `zarv` command line: a CLI11 command tree whose options write into one shared
 * `Bound` record, a formatter that writes usage lines with each level's own placeholders, and
 * `main`. `main` refuses removed command words before parsing, then `Parser::parse` turns the
 * words into `Args` or into an exit code for help, the version or a usage error. `main` then hands
 * `Args` to the handler whose word matches the command, or opens the app when no command was
 * given. Each handler's refusal becomes "zarv: " and the message on standard error with exit code
 * 1, and Ctrl+C gives 130.
 */
#include "cli/cli.hpp"

#include "cli/app.hpp"
#include "db/db.hpp"
#include "git/git.hpp"
#include "host/host.hpp"
#include "orchestrator/orchestrator.hpp"
#include "project/project.hpp"
#include "stdio.hpp"
#include "system/system.hpp"
#include "version.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <sstream>
#include <system_error>

namespace zarv::cli {

namespace {

constexpr std::string_view PROGRAM = "zarv";

// The placeholder of a sub-command in a level's usage: <command> at the top,
// <project-command> and <connections-command> below.
std::string command_placeholder(const CLI::App* level) {
    // Only the root app has no parent, so a level with a parent is named after itself; for
    // example, `project` gives "<project-command>".
    if (level->get_parent() == nullptr) return "<command>";
    return "<" + level->get_name() + "-command>";
}

// An option's or positional's placeholder: its list of choices when it has
// one, else its name (positionals) or its type (options).
std::string placeholder(const CLI::Option* opt) {
    std::string type = opt->get_type_name();
    // A positional made with `choice` carries a type name such as "{on,off}", which is shown
    // instead of its name; a positional made with `word` has an empty type name and shows its
    // name.
    if (opt->get_positional()) return (!type.empty() && type.front() == '{') ? type : opt->get_name();
    return type;
}

// Help and usage in the command line's own terms: each level's placeholders
// and [-h] in the usage line, the sub-command placeholder named after the
// level.
class Formatter : public CLI::Formatter {
public:
    Formatter() {
        label("Usage", "usage");
        label("REQUIRED", "(required)");
        label("Subcommands", "Commands");
    }

    std::string make_usage(const CLI::App* app, std::string name) const override {
        // Help is written once here as "[-h]", which is why the loop below skips the help option.
        std::string out = get_label("Usage") + ": " + name + " [-h]";
        for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
            if (opt == app->get_help_ptr()) continue;
            std::string type = placeholder(opt);
            out += " [" + opt->get_name(false, true) + (type.empty() ? "" : " " + type) + "]";
        }
        for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
            std::string word = placeholder(opt);
            // A positional taking more than one word, such as cancel's REASON with expected(1,
            // -1), gives "REASON [REASON ...]".
            if (opt->get_expected_max() > 1) word += " [" + word + " ...]";
            // Traced for cancel, the usage comes out as "usage: zarv cancel [-h] TASK-ID REASON
            // [REASON ...]", and optional positionals such as serve's PROJECT are bracketed.
            out += " " + (opt->get_required() ? word : "[" + word + "]");
        }
        // Only sub-commands with a name count, so unnamed sub-apps do not add a command
        // placeholder.
        if (!app->get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); }).empty()) {
            std::string word = command_placeholder(app);
            // The top level has a minimum of 0 and shows "[<command>]"; project and connections
            // have a minimum of 1 and show "<project-command>" unbracketed.
            out += " " + (app->get_require_subcommand_min() > 0 ? word : "[" + word + "]");
        }
        return out + "\n";
    }
};

// A plain text positional: shown by its name alone.
CLI::Option* word(CLI::App* app, const std::string& name, std::string& field, const std::string& help = "") {
    // The empty type name makes `placeholder` fall back to the positional's name.
    return app->add_option(name, field, help)->type_name("");
}

// For the values on and off, `shown` becomes "{on,off}", which `placeholder` recognises by its
// leading '{'. The validator's description is emptied so help shows only this list.
CLI::Option* choice(CLI::Option* opt, const std::vector<std::string>& values) {
    std::string shown = "{";
    for (std::size_t i = 0; i < values.size(); ++i) shown += (i ? "," : "") + values[i];
    shown += "}";
    return opt->type_name(shown)->check(CLI::IsMember(values).description(""));
}

std::vector<std::string> agent_names() { return {AGENT_NAMES.begin(), AGENT_NAMES.end()}; }

// The level a parse reached: the top, or the deepest chosen sub-command.
const CLI::App* reached(const CLI::App* top) {
    // After a parse, `get_subcommands` lists the sub-commands that were chosen; following the
    // first one at each level reaches the deepest, for example the `load` app for "project load
    // x".
    const CLI::App* level = top;
    for (;;) {
        auto chosen = level->get_subcommands();
        if (chosen.empty()) return level;
        level = chosen.front();
    }
}

// "zarv", "zarv project", "zarv project load".
std::string level_name(const CLI::App* level) {
    std::vector<std::string> names;
    // Names are gathered from the level up to the root, then appended in reverse so they read from
    // the top down.
    for (const CLI::App* at = level; at->get_parent() != nullptr; at = at->get_parent()) names.push_back(at->get_name());
    std::string out(PROGRAM);
    for (auto it = names.rbegin(); it != names.rend(); ++it) out += " " + *it;
    return out;
}

const CLI::App* find_level(const CLI::App* top, const std::vector<std::string>& path) {
    const CLI::App* level = top;
    // Every name in `path` must name a sub-command of the level reached so far; an empty path
    // gives the top level.
    for (const std::string& name : path) level = level->get_subcommand(name);
    return level;
}

void write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    // The flush keeps each write in its place among a child process's output on the same stream.
    std::fflush(stream);
}

}  // namespace

// ---- the parser --------------------------------------------------------------------

struct Parser::Bound {
    std::string task;
    std::vector<std::string> reason;
    std::string state;
    // Matches the default in `Args`, so `serve` without a PROJECT acts on the current folder.
    std::string project = ".";
    std::string name;
    std::string agents;
    bool check = false;
    std::string source;
    std::string cli;
    bool background = false;
};

// `bound_` is declared before `app_`, so it is built before the options bind to its fields and
// destroyed after the app that writes into them.
Parser::Parser()
    : bound_(std::make_unique<Bound>()),
      app_(std::make_unique<CLI::App>("Deterministic multi-agent software engineering orchestrator.",
                                      std::string(PROGRAM))) {
    CLI::App& top = *app_;
    // Sub-commands made from here on share this formatter.
    top.formatter(std::make_shared<Formatter>());
    top.set_version_flag("--version", "zarv " + std::string(VERSION));
    // Zero or one command: with none, `main` opens the app without a project.
    top.require_subcommand(0, 1);
    // A word starting with "/" is a path on every system, never an option
    // (the parser's own default on Windows); the sub-commands made below
    // take this setting.
    top.allow_windows_style_options(false);
    Bound& b = *bound_;

    top.add_subcommand("start", "Bootstrap the project if needed, then open the app (ZUZ and workers live).");

    CLI::App* approve = top.add_subcommand("approve", "Publish an awaiting_publication task: report, commit, merge.");
    word(approve, "TASK-ID", b.task)->required();

    CLI::App* reject = top.add_subcommand("reject", "Send an awaiting_publication task back; retry it from the host.");
    word(reject, "TASK-ID", b.task)->required();

    CLI::App* cancel = top.add_subcommand(
        "cancel", "Give up on a task: stop it, remove its worktree and branch (a pending one too).");
    word(cancel, "TASK-ID", b.task)->required();
    // One or more words are kept separately; `run_cancel` joins them with single spaces.
    cancel->add_option("REASON", b.reason, "Why (recorded).")->type_name("")->required()->expected(1, -1);

    CLI::App* wait =
        top.add_subcommand("wait", "Hold a task for your approval (on) or let the host publish it when done (off).");
    word(wait, "TASK-ID", b.task)->required();
    choice(wait->add_option("state", b.state), {"on", "off"})->required();

    top.add_subcommand("status", "List all tasks, their latest attempt and state.");

    CLI::App* serve =
        top.add_subcommand("serve", "Run the host without a view behind a local WebSocket (started by the app).");
    word(serve, "PROJECT", b.project);
    serve->footer(
        "The secret in ZARV_SERVE_TOKEN must be in the WebSocket URL: ws://127.0.0.1:N/?token=<secret>\n"
        "(URL-encoded).  Prints {\"port\": N} on standard output, then serves until Ctrl+C; when\n"
        "standard input is not a terminal, until that input ends.");

    CLI::App* project =
        top.add_subcommand("project", "Manage the projects in ~/zarv/ (used by the app; prints JSON lines).");
    // Exactly one sub-command, so a bare "zarv project" is a usage error.
    project->require_subcommand(1, 1);
    project->add_subcommand("list", "List the projects.");
    CLI::App* made = project->add_subcommand("new", "Create an empty project.");
    word(made, "NAME", b.name)->required();
    made->add_option("--agents", b.agents, std::string(AGENTS_HELP))->type_name("JSON");
    CLI::App* removed = project->add_subcommand("remove", "Delete a project's folder (its host must be closed).");
    word(removed, "NAME", b.name)->required();
    CLI::App* load =
        project->add_subcommand("load", "Copy a folder into a new project; the original is never written.");
    load->add_flag("--check", b.check, "Only report what would be copied.");
    word(load, "SOURCE", b.source)->required();
    word(load, "NAME", b.name, "The project's name (default: the folder's).");
    // Both `--agents` options write the same field; this is harmless because a parse chooses only
    // one sub-command.
    load->add_option("--agents", b.agents, std::string(AGENTS_HELP))->type_name("JSON");

    CLI::App* connections =
        top.add_subcommand("connections", "The agent CLIs zarv can use (used by the app; prints JSON lines).");
    connections->require_subcommand(1, 1);
    connections->add_subcommand("list", "Each CLI: installed, version, connected, usable, self-test.");
    for (auto [sub, help] : {std::pair{"connect", "Set a CLI up for zarv."},
                             std::pair{"test", "Queue a self-test of a CLI in the background; returns at once."},
                             std::pair{"models", "A CLI's models and efforts."}}) {
        CLI::App* one = connections->add_subcommand(sub, help);
        // All three sub-commands and selftest's `--cli` share `b.cli`; `parse` copies it only when
        // one of them was given.
        choice(one->add_option("cli", b.cli), agent_names())->required();
    }

    CLI::App* selftest = top.add_subcommand(
        "selftest", "Check that the installed agent CLIs still do what zarv relies on (about 2-4 min each).");
    choice(selftest->add_option("--cli", b.cli, "Test only this CLI."), agent_names());
    selftest->add_flag("--background", b.background,
                       "Wait for a running self-test, then test each CLI that needs it (host use).");
}

Parser::~Parser() = default;

// `bound_` keeps the values of a parse, so a second parse on the same parser would start from the
// first one's values.
Parser::Outcome Parser::parse(const std::vector<std::string>& words) {
    Outcome outcome;
    try {
        // CLI11's vector overload consumes its arguments from the back, so the words are passed
        // reversed.
        app_->parse(std::vector<std::string>(words.rbegin(), words.rend()));
    } catch (const CLI::CallForHelp&) {
        write(stdout, app_->help());
        outcome.exit_code = 0;
        return outcome;
    } catch (const CLI::CallForAllHelp&) {
        write(stdout, app_->help("", CLI::AppFormatMode::All));
        outcome.exit_code = 0;
        return outcome;
    } catch (const CLI::CallForVersion& e) {
        write(stdout, std::string(e.what()) + "\n");
        outcome.exit_code = 0;
        return outcome;
    } catch (const CLI::ParseError& e) {
        // The usage shown is that of the deepest level parsed before the error. For example, "wait
        // 3 maybe" prints "usage: zarv wait [-h] TASK-ID {on,off}" and then "zarv wait: error:
        // ..." on standard error.
        const CLI::App* level = reached(app_.get());
        std::string usage = Formatter().make_usage(level, level_name(level));
        write(stderr, usage + level_name(level) + ": error: " + e.what() + "\n");
        outcome.exit_code = 2;
        return outcome;
    }

    // The chosen command and sub-command, and which optional arguments of
    // that level were given.
    const CLI::App* level = reached(app_.get());
    std::vector<std::string> chosen;
    // Inserting at the front turns the upward walk into top-down order, for example {"project",
    // "load"}.
    for (const CLI::App* at = level; at->get_parent() != nullptr; at = at->get_parent())
        chosen.insert(chosen.begin(), at->get_name());
    auto given = [level](const std::string& name) {
        // Only the reached level's own options are consulted; a name it lacks gives null and
        // counts as not given.
        const CLI::Option* opt = level->get_option_no_throw(name);
        return opt != nullptr && opt->count() > 0;
    };

    const Bound& b = *bound_;
    Args& a = outcome.args;
    // An empty `chosen` leaves `command` absent, which `main` takes as "open the app".
    if (!chosen.empty()) a.command = chosen[0];
    if (chosen.size() > 1 && chosen[0] == "project") a.project_command = chosen[1];
    if (chosen.size() > 1 && chosen[0] == "connections") a.connections_command = chosen[1];
    a.task = b.task;
    a.reason = b.reason;
    a.state = b.state;
    a.project = b.project;
    // `name` stays absent when NAME was not given, so `project load` without a NAME takes the
    // folder's name.
    if (given("NAME")) a.name = b.name;
    if (given("--agents")) a.agents = b.agents;
    a.check = b.check;
    a.source = b.source;
    // `--cli` is optional only for selftest, so an absent value there means testing every CLI.
    if (given("cli") || given("--cli")) a.cli = b.cli;
    a.background = b.background;
    return outcome;
}

std::string Parser::help(const std::vector<std::string>& path) const {
    const CLI::App* level = find_level(app_.get(), path);
    // The formatter was set on the top level before the sub-commands were made, so every level's
    // help uses these labels.
    return app_->get_formatter()->make_help(level, level_name(level), CLI::AppFormatMode::Normal);
}

std::string Parser::usage(const std::vector<std::string>& path) const {
    const CLI::App* level = find_level(app_.get(), path);
    return Formatter().make_usage(level, level_name(level));
}

std::unique_ptr<Parser> build_parser() { return std::make_unique<Parser>(); }

// ---- the handler table ---------------------------------------------------------------

const std::array<HandlerEntry, 10> HANDLERS{{
    {"start", detail::run_start},
    {"approve", detail::run_approve},
    {"reject", detail::run_reject},
    {"cancel", detail::run_cancel},
    {"wait", detail::run_wait},
    {"status", detail::run_status},
    {"selftest", detail::run_selftest},
    {"serve", detail::run_serve},
    {"project", detail::run_project},
    {"connections", detail::run_connections},
}};

// ---- main ------------------------------------------------------------------------------

int main(const std::vector<std::string>& words) {
    stdio::use_utf8();

    // Removed words are checked before parsing, so "zarv summon-worker 4" prints its hint and
    // exits with 2 instead of CLI11's unknown-command error.
    if (!words.empty()) {
        for (const RemovedCommand& removed : REMOVED_COMMANDS) {
            if (words.front() == removed.word) {
                detail::print_err("zarv: '" + std::string(removed.word) + "' was removed in v0.2.0; " +
                                  std::string(removed.hint));
                return 2;
            }
        }
    }

    std::unique_ptr<Parser> parser = build_parser();
    Parser::Outcome parsed = parser->parse(words);
    // Help, the version and usage errors have already printed their text and end here without any
    // handler running.
    if (parsed.exit_code) return *parsed.exit_code;
    const Args& args = parsed.args;

    // From here on Ctrl+C ends the waits of the command, which report it.
    system::catch_stop_signals();
    try {
        // With no command, the app opens without a project root.
        if (!args.command) return app::run(std::nullopt);
        for (const HandlerEntry& entry : HANDLERS) {
            if (entry.word == *args.command) return entry.handler(args);
        }
        // Not caught below, so it leaves `main`, like any other exception not listed.
        throw std::logic_error("no handler for the command " + *args.command);
    } catch (const orchestrator::OrchestratorError& e) {
        detail::print_err("zarv: " + std::string(e.what()));
    } catch (const project::ProjectError& e) {
        detail::print_err("zarv: " + std::string(e.what()));
    } catch (const db::ZarvDataError& e) {
        detail::print_err("zarv: " + std::string(e.what()));
    } catch (const host::HostError& e) {
        detail::print_err("zarv: " + std::string(e.what()));
    } catch (const system::Interrupted&) {
        // The message starts on a line of its own after the terminal's ^C.
        write(stderr, "\nzarv: interrupted.\n");
        // 130 is the shell's code for a program ended by SIGINT (128 plus 2).
        return 130;
    } catch (const git::GitError& e) {
        // git's own words, and the system's for what the system refused (a
        // file that cannot be made, a program that cannot start): the
        // operator can act on them as on any refusal above.
        detail::print_err("zarv: " + std::string(e.what()));
    } catch (const std::system_error& e) {
        detail::print_err("zarv: " + std::string(e.what()));
    }
    // Every refusal caught above ends here with exit code 1.
    return 1;
}

namespace detail {

std::int64_t task_id(const std::string& value) {
    try {
        return db::parse_task_id(value);
    } catch (const db::ZarvDataError& e) {
        // The data layer's refusal of the word becomes an orchestrator refusal with the same
        // message and the original exception attached, so `main` reports it like any other
        // orchestrator refusal.
        throw orchestrator::OrchestratorError(e.what(), std::current_exception());
    }
}

void print_out(std::string_view line) { write(stdout, std::string(line) + "\n"); }

void print_err(std::string_view line) { write(stderr, std::string(line) + "\n"); }

}  // namespace detail

}  // namespace zarv::cli
