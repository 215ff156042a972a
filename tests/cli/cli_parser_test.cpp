// The command line's parser: every command's arguments and defaults, usage
// errors (exit 2), help and the version (exit 0), the removed command word
// refused before parsing, and the help texts with their placeholders.
#include "cli/cli.hpp"

#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zarv::testing {
namespace {

using cli::Args;
using W = std::vector<std::string>;

// One parse with what it printed.
struct Parsed {
    // Stays empty when the words parsed into a command to run; the cases below expect 0 for help
    // and the version and 2 for usage errors.
    std::optional<int> exit_code;
    Args args;
    std::string out;
    std::string err;
};

// Captures both output streams around a single parse, so whatever the parser prints for help, the
// version or a usage error lands in `out` and `err` rather than in the test log. Capturing has to
// start before the parse, and each Get call ends its capture.
Parsed parse(const W& words) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A fresh parser for each call keeps one case's parse from leaving state for the next.
    cli::Parser::Outcome outcome = cli::build_parser()->parse(words);
    Parsed p;
    p.out = ::testing::internal::GetCapturedStdout();
    p.err = ::testing::internal::GetCapturedStderr();
    p.exit_code = outcome.exit_code;
    p.args = outcome.args;
    return p;
}

// Brackets each word so that spaces and empty words stay visible in traces and expectations, e.g.
// {"tests", "keep"} gives "[tests][keep]".
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += "[" + w + "]";
    return out;
}

// The fields a case looks at, printed in one line so that a table can say
// them.
std::string fields(const Args& a) {
    // "-" stands for no command at all. Every other field is printed only when it is set, so an
    // expectation names just what a case sets; `project` is printed only for serve, where its
    // default "." is what is checked, e.g. {"serve"} gives "command=serve project=.".
    std::string out = "command=" + a.command.value_or("-");
    if (!a.task.empty()) out += " task=" + a.task;
    if (!a.reason.empty()) out += " reason=" + joined(a.reason);
    if (!a.state.empty()) out += " state=" + a.state;
    if (a.command == "serve") out += " project=" + a.project;
    if (a.project_command) out += " project_command=" + *a.project_command;
    if (a.connections_command) out += " connections_command=" + *a.connections_command;
    if (a.name) out += " name=" + *a.name;
    if (a.agents) out += " agents=" + *a.agents;
    if (a.check) out += " check";
    if (!a.source.empty()) out += " source=" + a.source;
    if (a.cli) out += " cli=" + *a.cli;
    if (a.background) out += " background";
    return out;
}

// Words after a command are taken as its positionals even when they look like an option or a
// command: "-1" and "status" become task IDs, and "-5" and "start" become reason words.
TEST(CliParserTest, EveryCommandsArgumentsAndDefaults) {
    struct Case {
        W words;
        std::string expected;
    } cases[] = {
        {{}, "command=-"},
        {{"start"}, "command=start"},
        {{"approve", "TASK-001"}, "command=approve task=TASK-001"},
        {{"approve", "-1"}, "command=approve task=-1"},
        {{"approve", "status"}, "command=approve task=status"},
        {{"reject", "task-7"}, "command=reject task=task-7"},
        {{"cancel", "7", "tests", "keep", "failing"}, "command=cancel task=7 reason=[tests][keep][failing]"},
        {{"cancel", "7", "-5", "degrees"}, "command=cancel task=7 reason=[-5][degrees]"},
        {{"cancel", "7", "start", "guard"}, "command=cancel task=7 reason=[start][guard]"},
        {{"wait", "TASK-001", "on"}, "command=wait task=TASK-001 state=on"},
        {{"wait", "3", "off"}, "command=wait task=3 state=off"},
        {{"status"}, "command=status"},
        {{"serve"}, "command=serve project=."},
        {{"serve", "/some/where"}, "command=serve project=/some/where"},
        {{"project", "list"}, "command=project project_command=list"},
        {{"project", "new", "demo"}, "command=project project_command=new name=demo"},
        {{"project", "new", "demo", "--agents", "{}"}, "command=project project_command=new name=demo agents={}"},
        {{"project", "new", "--agents={\"a\": 1}", "demo"},
         "command=project project_command=new name=demo agents={\"a\": 1}"},
        {{"project", "remove", "demo"}, "command=project project_command=remove name=demo"},
        {{"project", "load", "~/src/app"}, "command=project project_command=load source=~/src/app"},
        {{"project", "load", "--check", "src", "name", "--agents", "{}"},
         "command=project project_command=load name=name agents={} check source=src"},
        {{"connections", "list"}, "command=connections connections_command=list"},
        {{"connections", "connect", "agy"}, "command=connections connections_command=connect cli=agy"},
        {{"connections", "test", "claude"}, "command=connections connections_command=test cli=claude"},
        {{"connections", "models", "codex"}, "command=connections connections_command=models cli=codex"},
        {{"selftest"}, "command=selftest"},
        {{"selftest", "--cli", "codex", "--background"}, "command=selftest cli=codex background"},
    };
    // Each case must parse to a command, with no exit code and nothing printed on either stream.
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.words));
        Parsed p = parse(c.words);
        EXPECT_FALSE(p.exit_code.has_value()) << p.err;
        EXPECT_EQ(fields(p.args), c.expected);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "");
    }
}

// A usage error prints the usage line of the level that failed (the top level, a command or a
// subcommand) on stderr, then a single error line, and nothing on stdout.
TEST(CliParserTest, UsageErrorsEndWithTheUsageLineAndExitCode2) {
    struct Case {
        W words;
        std::string usage;  // the usage line that comes first
    } cases[] = {
        {{"bogus"}, "usage: zarv [-h] [--version] [<command>]"},
        {{"MCP"}, "usage: zarv [-h] [--version] [<command>]"},
        {{"start", "summon-worker"}, "usage: zarv start [-h]"},
        {{"approve"}, "usage: zarv approve [-h] TASK-ID"},
        {{"approve", "1", "2"}, "usage: zarv approve [-h] TASK-ID"},
        {{"cancel", "TASK-001"}, "usage: zarv cancel [-h] TASK-ID REASON [REASON ...]"},
        {{"wait", "TASK-001", "maybe"}, "usage: zarv wait [-h] TASK-ID {on,off}"},
        {{"wait", "TASK-001"}, "usage: zarv wait [-h] TASK-ID {on,off}"},
        {{"serve", "a", "b"}, "usage: zarv serve [-h] [PROJECT]"},
        {{"status", "--version"}, "usage: zarv status [-h]"},
        {{"project"}, "usage: zarv project [-h] <project-command>"},
        {{"project", "open", "x"}, "usage: zarv project [-h] <project-command>"},
        {{"project", "new"}, "usage: zarv project new [-h] [--agents JSON] NAME"},
        {{"project", "load", "--agents"}, "usage: zarv project load [-h] [--check] [--agents JSON] SOURCE [NAME]"},
        {{"connections"}, "usage: zarv connections [-h] <connections-command>"},
        {{"connections", "connect", "gemini"}, "usage: zarv connections connect [-h] {agy,claude,codex}"},
        {{"connections", "list", "agy"}, "usage: zarv connections list [-h]"},
        {{"selftest", "--cli", "other"}, "usage: zarv selftest [-h] [--cli {agy,claude,codex}] [--background]"},
        {{"selftest", "--cli"}, "usage: zarv selftest [-h] [--cli {agy,claude,codex}] [--background]"},
        {{"status", "-x"}, "usage: zarv status [-h]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.words));
        Parsed p = parse(c.words);
        EXPECT_EQ(p.exit_code, 2);
        EXPECT_EQ(p.out, "");
        // rfind with position 0 only matches at the start, so this checks that stderr begins with
        // the usage line and its line feed.
        EXPECT_EQ(p.err.rfind(c.usage + "\n", 0), 0u) << p.err;
        // Then one line that names the problem.
        std::string rest = p.err.substr(std::min(p.err.size(), c.usage.size() + 1));
        EXPECT_NE(rest.find(": error: "), std::string::npos) << p.err;
        // Exactly one line feed after the usage line: the error is one line that ends the output.
        EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << p.err;
    }
}

TEST(CliParserTest, HelpOnEveryLevelAndTheVersionExitWith0) {
    // Help is checked at the top, on commands and on subcommands; each must exit 0, print to
    // stdout only and contain a usage line.
    for (const W& words : std::vector<W>{{"-h"},
                                         {"--help"},
                                         {"start", "-h"},
                                         {"approve", "--help"},
                                         {"cancel", "-h"},
                                         {"project", "-h"},
                                         {"project", "load", "-h"},
                                         {"connections", "--help"},
                                         {"connections", "connect", "-h"},
                                         {"selftest", "-h"}}) {
        SCOPED_TRACE(joined(words));
        Parsed p = parse(words);
        EXPECT_EQ(p.exit_code, 0);
        EXPECT_EQ(p.err, "");
        EXPECT_NE(p.out.find("usage: zarv"), std::string::npos) << p.out;
    }
    Parsed v = parse({"--version"});
    EXPECT_EQ(v.exit_code, 0);
    // The version goes to stdout with its line feed, as a single line.
    EXPECT_EQ(v.out, "zarv 0.8.6\n");
    EXPECT_EQ(v.err, "");
}

// Besides listing every command, the top help must give them in this order, each with its one-line
// text, and each command's help must carry the texts and placeholders the app and operators rely
// on.
TEST(CliParserTest, TheHelpShowsEveryCommandInOrderWithItsTextAndPlaceholders) {
    Parsed top = parse({"--help"});
    const std::vector<std::pair<std::string, std::string>> commands{
        {"start", "Bootstrap the project if needed, then open the app (ZUZ and workers live)."},
        {"approve", "Publish an awaiting_publication task: report, commit, merge."},
        {"reject", "Send an awaiting_publication task back; retry it from the host."},
        {"cancel", "Give up on a task: stop it, remove its worktree and branch (a pending one too)."},
        {"wait", "Hold a task for your approval (on) or let the host publish it when done (off)."},
        {"status", "List all tasks, their latest attempt and state."},
        {"serve", "Run the host without a view behind a local WebSocket (started by the app)."},
        {"project", "Manage the projects in ~/zarv/ (used by the app; prints JSON lines)."},
        {"connections", "The agent CLIs zarv can use (used by the app; prints JSON lines)."},
        {"selftest", "Check that the installed agent CLIs still do what zarv relies on (about 2-4 min each)."},
    };
    EXPECT_NE(top.out.find("Deterministic multi-agent software engineering orchestrator."), std::string::npos);
    EXPECT_NE(top.out.find("usage: zarv [-h] [--version] [<command>]"), std::string::npos) << top.out;
    // Each word is searched for from where the previous one was found, so a command listed out of
    // order is not found and the assert fails.
    std::size_t at = 0;
    for (const auto& [word, help] : commands) {
        // The two leading spaces and the trailing space match the listing's indented entry, not
        // the same word inside a sentence or the usage line.
        std::size_t found = top.out.find("  " + word + " ", at);
        ASSERT_NE(found, std::string::npos) << word << "\n" << top.out;
        // The text is searched for from the command's own entry onward, which ties it to that
        // entry and not to an earlier one.
        EXPECT_NE(top.out.find(help, found), std::string::npos) << word;
        at = found;
    }

    Parsed load = parse({"project", "load", "--help"});
    for (const std::string& piece :
         {std::string("Copy a folder into a new project; the original is never written."),
          std::string("Only report what would be copied."), std::string("The project's name (default: the folder's)."),
          std::string(cli::AGENTS_HELP), std::string("--agents JSON")}) {
        EXPECT_NE(load.out.find(piece), std::string::npos) << piece << "\n" << load.out;
    }
    // How to reach the host and when it ends.
    Parsed serve = parse({"serve", "--help"});
    // Each string literal is turned into a std::string per iteration so that find and the failure
    // message take it directly.
    for (std::string piece : {"ZARV_SERVE_TOKEN", "?token=<secret>", "{\"port\": N} on standard output",
                              "standard input is not a terminal, until that input ends."}) {
        EXPECT_NE(serve.out.find(piece), std::string::npos) << piece << "\n" << serve.out;
    }
    Parsed cancel = parse({"cancel", "--help"});
    EXPECT_NE(cancel.out.find("Why (recorded)."), std::string::npos) << cancel.out;
    Parsed conn = parse({"connections", "--help"});
    for (std::string piece : {"Each CLI: installed, version, connected, usable, self-test.",
                                     "Set a CLI up for zarv.",
                                     "Queue a self-test of a CLI in the background; returns at once.",
                                     "A CLI's models and efforts."}) {
        EXPECT_NE(conn.out.find(piece), std::string::npos) << piece << "\n" << conn.out;
    }
    Parsed self = parse({"selftest", "--help"});
    for (std::string piece : {"--cli {agy,claude,codex}", "Test only this CLI.",
                                     "Wait for a running self-test, then test each CLI that needs it (host use)."}) {
        EXPECT_NE(self.out.find(piece), std::string::npos) << piece << "\n" << self.out;
    }
    // Agent names are shown as their choices only.
    Parsed connect = parse({"connections", "connect", "--help"});
    // Agent CLIs are given as a choice set such as {agy,claude,codex}; the generic placeholder
    // must not appear anywhere in this help.
    EXPECT_EQ(connect.out.find("TEXT"), std::string::npos) << connect.out;
}

// cli::main without a project: what it prints itself.
struct Ran {
    // The exit code cli::main returns, with the streams it wrote.
    int code;
    std::string out;
    std::string err;
};

// Goes through cli::main rather than the parser alone, so the check that runs before parsing and
// the mapping of parse outcomes to exit codes are covered too.
Ran run_main(const W& words) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = cli::main(words);
    Ran r{code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
    return r;
}

TEST(CliMainTest, TheRemovedCommandWordIsRefusedBeforeParsing) {
    // With no arguments, with a number and with --help, the removed word is refused with the same
    // single stderr line and exit 2; its --help is never shown.
    for (const W& words : std::vector<W>{{"summon-worker"}, {"summon-worker", "3"}, {"summon-worker", "--help"}}) {
        SCOPED_TRACE(joined(words));
        Ran r = run_main(words);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "zarv: 'summon-worker' was removed in v0.2.0; summon from the zarv host: run 'zarv start', select "
                  "the task, press s.\n");
    }
    // Only the first word counts: further on it is an ordinary word.
    Ran later = run_main({"start", "summon-worker"});
    // As the second word it is only an extra argument to start, so the parser gives start's
    // ordinary usage error with the same exit code.
    EXPECT_EQ(later.code, 2);
    EXPECT_EQ(later.err.rfind("usage: zarv start [-h]\n", 0), 0u) << later.err;
}

TEST(CliMainTest, ParseOutcomesAreMainsExitCodes) {
    // A version or help outcome of 0 becomes main's exit code, with the same output the parser
    // prints.
    Ran version = run_main({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "zarv 0.8.6\n");
    Ran help = run_main({"-h"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.err, "");
    // A usage error's 2 also becomes main's exit code, with nothing on stdout.
    Ran bad = run_main({"wait", "TASK-001", "maybe"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.out, "");
}

TEST(CliMainTest, TheHandlerTableHasEveryCommandInOrder) {
    std::vector<std::string> words;
    // Every entry of the table must carry a handler, so no command word can be dispatched to a
    // null function.
    for (const auto& entry : cli::HANDLERS) {
        words.emplace_back(entry.word);
        EXPECT_NE(entry.handler, nullptr);
    }
    // The table's order is checked separately from the help's: here selftest comes before serve,
    // while the help lists serve, project and connections first.
    EXPECT_EQ(words, (W{"start", "approve", "reject", "cancel", "wait", "status", "selftest", "serve", "project",
                        "connections"}));
}

}  // namespace
}  // namespace zarv::testing
