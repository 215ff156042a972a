// The operator's and the desktop app's command line `zarv`: the argument
// parser with every command, argument and help text, the removed command
// words, the table from command word to handler, the task-id conversion and
// `main`, which runs one command and turns its refusals, a usage error and
// Ctrl+C into the exit code.
//
// The handlers print plain lines (the task commands) or JSON lines (the
// commands the app runs) on standard output and leave their refusals to
// main, which prints "zarv: " and the message on standard error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace zarv::cli {

// The help text of both --agents options.
inline constexpr std::string_view AGENTS_HELP =
    "The agents: {\"zuz\": {\"cli\", \"model\", \"effort\"}, \"workers\": {\"cli\", \"model\", \"effort\"}}; "
    "checked before anything is made.";

// Command words that no longer exist, each with what to do instead.
struct RemovedCommand {
    std::string_view word;
    std::string_view hint;
};
inline constexpr std::array<RemovedCommand, 1> REMOVED_COMMANDS{{
    {"summon-worker", "summon from the zarv host: run 'zarv start', select the task, press s."},
}};

// The agent program names every agent-naming argument accepts, sorted.
inline constexpr std::array<std::string_view, 3> AGENT_NAMES{"agy", "claude", "codex"};

// The parse result: one field per argument of the chosen command.  Texts
// stay texts; a task id is converted by its handler.
struct Args {
    // The chosen command word; absent when no command was given.
    std::optional<std::string> command;
    // approve, reject, cancel, wait
    std::string task;
    // cancel: one or more words
    std::vector<std::string> reason;
    // wait: "on" or "off"
    std::string state;
    // serve
    std::string project = ".";
    // project: list, new, remove or load
    std::optional<std::string> project_command;
    // connections: list, connect, test or models
    std::optional<std::string> connections_command;
    // project new, remove, load
    std::optional<std::string> name;
    // project new, load
    std::optional<std::string> agents;
    // project load
    bool check = false;
    std::string source;
    // selftest --cli; connections connect, test, models
    std::optional<std::string> cli;
    // selftest
    bool background = false;
};

// The parser of the whole command tree.  It owns the result its options
// write into, so it is neither copied nor moved.
class Parser {
public:
    Parser();
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // What parsing the words ended with.
    struct Outcome {
        // The exit code when parsing ended the command (help, --version: 0;
        // a usage error: 2); absent when a command is to run.
        std::optional<int> exit_code;
        Args args;
    };

    // Parses `words` (the words after the program name).  Help and the
    // version go to standard output; a usage error's usage line and problem
    // go to standard error.  One parse per parser.
    Outcome parse(const std::vector<std::string>& words);

    // The help text of the top level, or of the command (and sub-command)
    // that `path` names.
    std::string help(const std::vector<std::string>& path = {}) const;
    // The usage line of the same level.
    std::string usage(const std::vector<std::string>& path = {}) const;

private:
    // The plain values the parser writes into, turned into Args after a
    // parse.
    struct Bound;
    std::unique_ptr<Bound> bound_;
    std::unique_ptr<CLI::App> app_;
};

// A new parser for the whole command tree.
std::unique_ptr<Parser> build_parser();

// A command's handler: takes the parse result, returns the exit code.
using Handler = int (*)(const Args& args);

struct HandlerEntry {
    std::string_view word;
    Handler handler;
};

// Every top-level command word with its handler.
extern const std::array<HandlerEntry, 10> HANDLERS;

// Runs the command line on `words` (the words after the program name) and
// returns the exit code: 0, a handler's own code, 1 for a refusal of the
// orchestrator, the project layer, the database or the host, 2 for a usage
// error or a removed command word, 130 after Ctrl+C.  Other errors pass.
int main(const std::vector<std::string>& words);

namespace detail {

// The task number that a TASK-ID word names; the data layer's refusal of
// the word is raised as an orchestrator refusal with the same message.
std::int64_t task_id(const std::string& value);

// The handlers.
int run_start(const Args& args);
int run_approve(const Args& args);
int run_reject(const Args& args);
int run_cancel(const Args& args);
int run_wait(const Args& args);
int run_status(const Args& args);
int run_selftest(const Args& args);
int run_serve(const Args& args);
int run_project(const Args& args);
int run_connections(const Args& args);

// One line (a line feed is added) on standard output or standard error,
// flushed at once so that it keeps its place among a child's output.
void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace detail

}  // namespace zarv::cli
