// The agents' assets: the commands that run this program (found through the
// links it was started by), the prompt files beside the real program, the
// composed start messages, conflict notes and retry prompts.

#include "adapters/agent_assets.hpp"

#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace zarv::agent_assets {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedTest;
using testing::read_file;
using testing::sh;
using testing::shq;
using testing::write_file;
using Words = std::vector<std::string>;

// Copies the path's UTF-8 bytes into a plain std::string, so reports, shell commands and expected
// values compare the same bytes whatever the platform's path encoding; every path check in this
// file goes through it.
std::string text_of(const fs::path& p) {
    std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// ---- the program started through links --------------------------------------------

// Run as a child through the links a test lays out: it reports what the
// running program finds out about itself, one "key=value" line each.
TEST(OwnProgramChild, Report) {
    // The variable is both the switch and the report's destination: without it the test skips, so
    // an ordinary run of the suite passes over it, and only OwnProgramTest::run sets it.
    const char* out = std::getenv("ZARV_TEST_OWN_REPORT");
    if (out == nullptr) GTEST_SKIP() << "only run as a child of OwnProgramTest";
    std::ostringstream report;
    // Each fact is one "key=value" line because run() splits every line at its first '='; a value
    // must not begin a line without an '=' unless it is meant to continue the key before it.
    report << "bundled=" << bundled() << "\n";
    report << "program=" << text_of(own_program()) << "\n";
    report << "bin=" << text_of(own_bin_dir()) << "\n";
    Words mcp = mcp_server_command();
    report << "mcp_size=" << mcp.size() << "\n";
    report << "mcp=" << mcp.at(0) << "\n";
    report << "mcp_path=" << mcp_server_path() << "\n";
    // The three words and the count are joined into one line with '|', so the parent checks the
    // whole command, its size included, with a single comparison.
    Words guard = own_command("zarv.guard", {"claude"});
    report << "guard=" << guard.at(0) << "|" << guard.at(1) << "|" << guard.at(2) << "|" << guard.size() << "\n";
    // The length prefix lets the parent check the prompt text exactly even though it spans lines:
    // with "QA {x} {{ }\nend\n" (16 bytes) the report gets "qa=16:QA {x} {{ }", then "end", then
    // an empty line, and run() folds the last two back in as "\nend" and "\n".
    try {
        std::string qa = qa_prompt();
        report << "qa=" << qa.size() << ":" << qa << "\n";
    } catch (const std::exception& e) {
        report << "qa_error=" << e.what() << "\n";
    }
    // Only filesystem_error is turned into report lines here; the install this test lays out has
    // no worker template, so the error code and the failing path are what the parent checks.
    try {
        std::string rules = worker_rules(7);
        report << "worker=" << rules << "\n";
    } catch (const fs::filesystem_error& e) {
        report << "worker_errno=" << e.code().value() << "\n";
        report << "worker_path=" << text_of(e.path1()) << "\n";
    }
    // The report is written once, after every fact has been gathered.
    write_file(out, report.str());
}

// An install laid out as on macOS, whose host program is a copy of this test
// program, and a user's bin folder with a link into it:
//   home/.local/bin/zarv -> install/host/bin/zarv -> ../zarv-host
class OwnProgramTest : public IsolatedTest {
protected:
    // The layout puts a real program at host/zarv-host, two relative links to it in host/bin, and
    // an absolute link from the user's bin folder to host/bin/zarv, so starting the user's link
    // passes through two links before reaching the file.
    void SetUp() override {
        IsolatedTest::SetUp();
        host = root() / "Applications" / "zarv.app" / "Contents" / "Resources" / "host";
        fs::create_directories(host / "bin");
        // The copy is this very test program, so running it by any of the links with the right
        // --gtest_filter runs OwnProgramChild.Report inside the laid-out install.
        fs::copy_file(own_program(), host / "zarv-host");
        // "../zarv-host" resolves from host/bin, so both install links lead to host/zarv-host
        // wherever root() is.
        fs::create_symlink("../zarv-host", host / "bin" / "zarv");
        fs::create_symlink("../zarv-host", host / "bin" / "zarv-mcp");
        user_bin = root() / "home" / ".local" / "bin";
        fs::create_directories(user_bin);
        fs::create_symlink(host / "bin" / "zarv", user_bin / "zarv");
        // Prompt files are read from zarv/assets beside the real program (see prompt_folder
        // below), not beside any of the links.
        fs::create_directories(host / "zarv" / "assets");
        // Braces and CR LF line ends in a prompt file other than the worker
        // template reach the agent as they are, the line ends as LF.
        write_file(host / "zarv" / "assets" / "qa_prompt.md", "QA {x} {{ }\r\nend\r");
        // An empty folder that system_path() puts ahead of the system folders; a test can plant a
        // zarv-mcp there to be found by name.
        other_bin = root() / "other" / "bin";
        fs::create_directories(other_bin);
    }

    // Runs the child through `command` (a path or a name on `path`) and
    // returns its report.
    std::map<std::string, std::string> run(const std::string& command, const std::string& path) {
        // The same report file serves every call, so the old one is removed first; a child that
        // writes nothing then cannot be mistaken for an earlier child's report.
        fs::path out = root() / "report.txt";
        fs::remove(out);
        // PATH is replaced whole, so any lookup by name sees only the folders the caller gives;
        // `command` is spliced in unquoted, so callers pass paths through shq themselves.
        sh("ZARV_TEST_OWN_REPORT=" + shq(text_of(out)) + " PATH=" + shq(path) + " " + command +
           " --gtest_filter=OwnProgramChild.Report >/dev/null 2>&1");
        std::map<std::string, std::string> values;
        std::istringstream in(read_file(out));
        std::string line;
        std::string last;
        // A line with no '=' continues the value of the last key with its newline restored; a line
        // with one starts a new key.
        while (std::getline(in, line)) {
            std::size_t eq = line.find('=');
            if (eq == std::string::npos) {
                values[last] += "\n" + line;
                continue;
            }
            // The key stops at the first '=', so a value may itself hold '=' characters.
            last = line.substr(0, eq);
            values[last] = line.substr(eq + 1);
        }
        return values;
    }

    // The user's bin folder is left out on purpose: the bare name "zarv" resolves only when a test
    // puts that folder first.
    std::string system_path() const { return text_of(other_bin) + ":/usr/bin:/bin"; }

    fs::path host;
    fs::path user_bin;
    fs::path other_bin;
};

// Both ways of starting the program must give the same answers: the program is found by following
// the links, not by how it was named.
TEST_F(OwnProgramTest, LinkChainLeadsToTheInstall) {
    // By the full path of the user's link, and by its bare name on PATH.
    for (const auto& [command, path] : std::vector<std::pair<std::string, std::string>>{
             {shq(text_of(user_bin / "zarv")), system_path()},
             {"zarv", text_of(user_bin) + ":" + system_path()},
         }) {
        SCOPED_TRACE(command);
        auto r = run(command, path);
        EXPECT_EQ(r["bundled"], "1");
        // The program is the file the whole chain ends at, not either link on the way.
        EXPECT_EQ(r["program"], text_of(host / "zarv-host"));
        // The bin folder is the install's host/bin, not the user's folder the command was started
        // from.
        EXPECT_EQ(r["bin"], text_of(host / "bin"));
        EXPECT_EQ(r["mcp_size"], "1");
        // The link itself, not the program it leads to: its name selects the
        // tool server.
        EXPECT_EQ(r["mcp"], text_of(host / "bin" / "zarv-mcp"));
        EXPECT_EQ(r["mcp_path"], r["mcp"]);
        // The guard command starts the real program with the word "guard" in front of the
        // arguments: three words in all.
        EXPECT_EQ(r["guard"], text_of(host / "zarv-host") + "|guard|claude|3");
        // Worked through: the prompt file's "QA {x} {{ }\r\nend\r" comes back with its braces
        // untouched and both line ends turned into LF, 16 bytes.
        EXPECT_EQ(r["qa"], "16:QA {x} {{ }\nend\n");
        // The worker template is missing from this install: the read error
        // reaches the caller with the file's full path.
        EXPECT_EQ(r["worker_errno"], std::to_string(ENOENT));
        EXPECT_EQ(r["worker_path"], text_of(host / "zarv" / "assets" / "worker_prompt.md"));
    }
}

// The tool server is looked for in three places in turn: the install's zarv-mcp link, then a
// zarv-mcp on PATH, then the bare name with no path at all.
TEST_F(OwnProgramTest, ToolServerFallsBackToPathThenToTheBareName) {
    // The planted program only has to exist and be executable for the PATH lookup to take it.
    write_file(other_bin / "zarv-mcp", "#!/bin/sh\n");
    fs::permissions(other_bin / "zarv-mcp", fs::perms::owner_all);
    std::string link = shq(text_of(user_bin / "zarv"));

    // A link whose target is gone counts as missing.
    fs::remove(host / "bin" / "zarv-mcp");
    // The relative target "../gone" names nothing, so the link is present but counts as missing
    // and the lookup moves on to PATH.
    fs::create_symlink("../gone", host / "bin" / "zarv-mcp");
    auto dangling = run(link, system_path());
    EXPECT_EQ(dangling["mcp"], text_of(other_bin / "zarv-mcp"));
    EXPECT_EQ(dangling["mcp_size"], "1");

    // With the link gone entirely the result is the same, and finding the program itself is not
    // affected.
    fs::remove(host / "bin" / "zarv-mcp");
    auto on_path = run(link, system_path());
    EXPECT_EQ(on_path["mcp"], text_of(other_bin / "zarv-mcp"));
    EXPECT_EQ(on_path["program"], text_of(host / "zarv-host"));

    // Neither system folder holds a zarv-mcp, so the command falls back to the bare name, still
    // one word.
    auto nowhere = run(link, "/usr/bin:/bin");
    EXPECT_EQ(nowhere["mcp"], "zarv-mcp");
    EXPECT_EQ(nowhere["mcp_path"], "zarv-mcp");
    EXPECT_EQ(nowhere["mcp_size"], "1");
}

// own_command turns a module name into the program plus its entry word ("guard", "launch", or none
// for "zarv.cli") and appends the arguments as given: spaces, quotes, an apostrophe and an empty
// word all pass through unchanged, since these are argument words, not a shell line.
TEST(OwnCommandTest, EntryWordsThenArgumentsUnchanged) {
    std::string program = text_of(own_program());
    struct Case {
        std::string module;
        Words args;
        Words expected;
    };
    const std::vector<Case> cases{
        {"zarv.guard", {"claude"}, {program, "guard", "claude"}},
        {"zarv.cli", {"selftest", "--background"}, {program, "selftest", "--background"}},
        {"zarv.cli", {}, {program}},
        {"zarv.launch",
         {"zarv-job-7", "--", "/opt/my agent/claude", "--x=\"a b\"", "it's", ""},
         {program, "launch", "zarv-job-7", "--", "/opt/my agent/claude", "--x=\"a b\"", "it's", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        EXPECT_EQ(own_command(c.module, c.args), c.expected);
    }
    // Only exact module names are known: a trailing space, a missing prefix, a bare entry word, an
    // empty name and "zarv.mcp_server" all throw out_of_range.
    for (std::string_view module : {"zarv.mcp_server", "zarv", "guard", "zarv.cli ", ""}) {
        SCOPED_TRACE(module);
        EXPECT_THROW(own_command(module, {"x"}), std::out_of_range);
    }
}

// With this layout the tool server is the program itself started with the word "mcp", two words,
// while the path list passed here holds only system folders.
TEST(OwnCommandTest, WindowsStartsTheProgramWithTheWordMcpWhateverPathHolds) {
    detail::Layout windows{true, system::windows_bundle::bin_dir, "zarv-mcp.exe"};
    fs::path program = R"(C:\Program Files\zarv\resources\host\zarv-host.exe)";
    EXPECT_EQ(detail::mcp_server_command(program, windows, {"/usr/bin:/bin"}),
              (Words{R"(C:\Program Files\zarv\resources\host\zarv-host.exe)", "mcp"}));
    // The server's name is "zarv", which differs from the "zarv-mcp" program looked for above.
    EXPECT_EQ(MCP_SERVER_NAME, "zarv");
}

// ---- prompt files ---------------------------------------------------------------------

class PromptFileTest : public IsolatedTest {};

// read_prompt turns CR LF and a lone CR into LF and changes nothing else: "\r\r\n\n" is a lone CR,
// a CR LF and an LF, so it becomes three LFs, while a leading BOM, edge white space and braces are
// kept, and an empty file gives an empty string.
TEST_F(PromptFileTest, ReadStrictlyWithLineEndsMadeLf) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases{
        {"a\r\nb\rc\n", "a\nb\nc\n"},
        {"\r\r\n\n", "\n\n\n"},
        {"\xEF\xBB\xBFkept BOM\r\n", "\xEF\xBB\xBFkept BOM\n"},
        {"  no trim \t", "  no trim \t"},
        {"caf\xC3\xA9 {x} {{", "caf\xC3\xA9 {x} {{"},
        {"", ""},
    };
    fs::path file = root() / "p.md";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        write_file(file, c.bytes);
        EXPECT_EQ(detail::read_prompt(file), c.text);
    }
}

// Bytes that are not valid UTF-8 raise PromptFileError, which carries the file's path and names it
// in its message.
TEST_F(PromptFileTest, UnreadableFilesFailWithTheirPath) {
    fs::path bad = root() / "bad.md";
    write_file(bad, "ok\n\xFF\xFE then\n");
    try {
        detail::read_prompt(bad);
        FAIL() << "invalid UTF-8 was read";
    } catch (const PromptFileError& e) {
        EXPECT_EQ(e.path(), bad);
        EXPECT_NE(std::string(e.what()).find(text_of(bad)), std::string::npos) << e.what();
    }
    // Errors from the system come out as filesystem_error with the system's error code and the
    // path as path1: a missing file gives ENOENT and reading a folder gives EISDIR.
    for (const auto& [path, error] : std::vector<std::pair<fs::path, int>>{
             {root() / "missing.md", ENOENT},
             {root(), EISDIR},
         }) {
        try {
            detail::read_prompt(path);
            FAIL() << "read " << path;
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), error);
            EXPECT_EQ(e.path1(), path);
            EXPECT_NE(std::string(e.what()).find(text_of(path)), std::string::npos) << e.what();
        }
    }
}

// The installed files are the repository's, read through the functions that
// name them.
TEST(InstalledPromptsTest, BesideTheProgramAndCurrent) {
    // ZARV_ASSETS_SOURCE is the repository's assets folder; each installed prompt must match its
    // source file byte for byte.
    const fs::path assets = ZARV_ASSETS_SOURCE;
    // The prompt folder is zarv/assets inside the folder that holds the program.
    EXPECT_EQ(detail::prompt_folder(own_program()), own_program().parent_path() / "zarv" / "assets");
    const std::vector<std::pair<std::string, std::string (*)()>> files{
        {"worker_prompt.md", worker_prompt_template}, {"zuz_prompt.md", zuz_prompt},
        {"apm_prompt.md", apm_prompt},                {"qa_prompt.md", qa_prompt},
        {"reviewer_prompt.md", reviewer_prompt},      {"load_review.md", load_review},
        {"first_start.md", first_start},
    };
    // Each prompt reads the same through its own function and through detail::asset, is not empty,
    // has only LF line ends and ends with a newline.
    for (const auto& [name, function] : files) {
        SCOPED_TRACE(name);
        std::string text = function();
        EXPECT_EQ(text, read_file(assets / name));
        EXPECT_EQ(text, detail::asset(name));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_EQ(text.back(), '\n');
    }
    // What the rest of the system says about them.
    EXPECT_NE(zuz_prompt().find("## Start steps"), std::string::npos);
    // rfind with position 0 only matches at the start, so this checks that first_start begins with
    // the line.
    EXPECT_EQ(first_start().rfind("Start: follow the Start steps of your rules.", 0), 0u);
    EXPECT_NE(zuz_prompt().find("agents/zuz/HANDOFF.md"), std::string::npos);
    EXPECT_NE(apm_prompt().find("agents/apm/HANDOFF.md"), std::string::npos);
    EXPECT_NE(worker_prompt_template().find("{task_id}"), std::string::npos);
}

// Each role's rules name the tools that role has, and no tool it lacks.
TEST(InstalledPromptsTest, RulesTeachEachRoleItsOwnTools) {
    // Twelve tool names; each role below lists the ones it has, and every name is checked both
    // ways for every role.
    const std::vector<std::string> all{"create_task_card", "complete_task", "list_tasks",     "cancel_task",
                                       "publish_task",     "send_back_task", "write_report",  "call_apm",
                                       "request_review",   "finish_review",  "qa_verdict",    "complete_apm_run"};
    const std::vector<std::pair<std::string, std::vector<std::string>>> roles{
        {zuz_prompt(),
         {"create_task_card", "list_tasks", "cancel_task", "publish_task", "send_back_task", "write_report",
          "call_apm", "request_review"}},
        {apm_prompt(), {"list_tasks", "write_report", "request_review", "complete_apm_run"}},
        {worker_rules(1), {"complete_task", "write_report"}},
        {qa_prompt(), {"list_tasks", "qa_verdict"}},
        {reviewer_prompt(), {"finish_review"}},
    };
    for (const auto& [rules, tools] : roles) {
        // The trace names the role by the first line of its rules.
        SCOPED_TRACE(rules.substr(0, rules.find('\n')));
        for (const std::string& tool : all) {
            bool has = std::find(tools.begin(), tools.end(), tool) != tools.end();
            // A tool's name is written in backticks wherever the rules name it.
            EXPECT_EQ(rules.find("`" + tool + "`") != std::string::npos, has) << tool;
        }
        // Every role's rules name the database file.
        EXPECT_NE(rules.find(".zarv/zarv.db"), std::string::npos);
    }
}

// ---- rules ----------------------------------------------------------------------------

TEST(ZuzRulesTest, SandboxAddsOneLine) {
    const std::string rule(ZUZ_SANDBOX_RULE);
    EXPECT_EQ(rule, "If your sandbox blocks a command, ask to run it outside the sandbox; never work around it.");
    // The rule goes on its own line: after text ending in a newline it follows a blank line, and
    // after text without one it gets a single newline; either way it ends with a newline.
    EXPECT_EQ(detail::zuz_rules_from("Rules.\n", "sandbox"), "Rules.\n\n" + rule + "\n");
    EXPECT_EQ(detail::zuz_rules_from("Rules.", "sandbox"), "Rules.\n" + rule + "\n");
    // Only the exact level "sandbox" adds the rule: another level, no level, an empty one, a
    // different case and a trailing space all leave the rules as they are.
    for (std::optional<std::string_view> level :
         {std::optional<std::string_view>("full"), std::optional<std::string_view>(), std::optional<std::string_view>(""),
          std::optional<std::string_view>("Sandbox"), std::optional<std::string_view>("sandbox ")}) {
        EXPECT_EQ(detail::zuz_rules_from("Rules.\n", level), "Rules.\n");
    }
    // zuz_prompt ends with a newline, so the sandbox rule follows a blank line.
    EXPECT_EQ(zuz_rules("sandbox"), zuz_prompt() + "\n" + rule + "\n");
    EXPECT_EQ(zuz_rules("full"), zuz_prompt());
    EXPECT_EQ(zuz_rules(std::nullopt), zuz_prompt());
}

// Worked examples for a field with the 8-character "TASK-007": ">10" pads 2 spaces on the left, a
// bare width pads on the right, "*^12" puts 2 stars on each side, "^11" puts the odd third space
// on the right, ".4" cuts to "TASK", "010" fills with zeros on the right, a fill may be a
// multi-byte character, and "!r" adds quotes before ">11" pads one space; doubled braces give
// single ones.
TEST(WorkerRulesTest, TemplateFillsEveryTaskIdField) {
    const fs::path file = "/x/worker_prompt.md";
    struct Case {
        std::string tmpl;
        std::string filled;
    };
    const std::vector<Case> cases{
        {"Task {task_id}; card docs/TASKS/{task_id}.md", "Task TASK-007; card docs/TASKS/TASK-007.md"},
        {"{{task_id}} stays a name", "{task_id} stays a name"},
        {"{{{task_id}}}", "{TASK-007}"},
        {"}} {{ {{}}", "} { {}"},
        {"{task_id!s} {task_id!r} {task_id!a}", "TASK-007 'TASK-007' 'TASK-007'"},
        {"[{task_id:>10}]", "[  TASK-007]"},
        {"[{task_id:10}]", "[TASK-007  ]"},
        {"[{task_id:*^12}]", "[**TASK-007**]"},
        {"[{task_id:^11}]", "[ TASK-007  ]"},
        {"[{task_id:.4}]", "[TASK]"},
        {"[{task_id:010}]", "[TASK-00700]"},
        {"[{task_id:\xC3\xA9<9s}]", "[TASK-007\xC3\xA9]"},
        {"[{task_id!r:>11}]", "[ 'TASK-007']"},
        {"[{task_id:}]", "[TASK-007]"},
        {"no fields at all, caf\xC3\xA9", "no fields at all, caf\xC3\xA9"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(detail::fill_worker_template(c.tmpl, "TASK-007", file), c.filled);
    }
}

// Anything but the task_id field with the forms above is refused: other or empty names, positions,
// spaces, attributes, indexes, unpaired braces, empty or unknown conversions, numeric types,
// signs, grouping, '=' or '#', an empty precision, nested fields and a width too large for a
// number.
TEST(WorkerRulesTest, AnyOtherFieldOrUnpairedBraceIsRefused) {
    const fs::path file = "/x/worker_prompt.md";
    for (std::string tmpl : {"{name}", "{}", "{0}", "{ task_id}", "{TASK_ID}", "{task_id.upper}", "{task_id[0]}",
                             "a { b", "a } b", "{task_id", "end {", "end }", "{task_id!}", "{task_id!x}",
                             "{task_id!rs}", "{task_id:d}", "{task_id:+}", "{task_id:=10}", "{task_id:,}",
                             "{task_id:#}", "{task_id:.}", "{task_id:{w}}", "{task_id:{task_id}}", "ok {task_id} {other}",
                             "{task_id:99999999999999999999}"}) {
        SCOPED_TRACE(tmpl);
        // The error names the template's file as given, even though nothing is read from it here.
        try {
            detail::fill_worker_template(tmpl, "TASK-007", file);
            ADD_FAILURE() << "filled";
        } catch (const PromptFileError& e) {
            EXPECT_EQ(e.path(), file);
            EXPECT_NE(std::string(e.what()).find("/x/worker_prompt.md"), std::string::npos) << e.what();
        }
    }
}

TEST(WorkerRulesTest, RealTemplateGetsTheTaskId) {
    std::string tmpl = worker_prompt_template();
    std::string expected;
    for (std::size_t at = 0;;) {
        std::size_t next = tmpl.find("{task_id}", at);
        expected += tmpl.substr(at, next - at);
        if (next == std::string::npos) break;
        expected += "TASK-1234";
        at = next + 9;
    }
    EXPECT_EQ(worker_rules(1234), expected);
    // Ids are zero-padded to at least three digits: 7 becomes TASK-007, 1234 stays TASK-1234.
    EXPECT_NE(worker_rules(7).find("TASK-007"), std::string::npos);
    EXPECT_EQ(worker_rules(7).find('{'), std::string::npos);
}

// ---- start messages -------------------------------------------------------------------

TEST(StartMessageTest, QaStart) {
    const std::string head =
        "## QA: TASK-007 \xE2\x80\x94 round 1\n"
        "\n"
        "The task card: `docs/TASKS/TASK-007.md`.\n"
        "The submission: `git diff abc123..def456`.\n";
    const std::string block =
        "\n"
        "Round-1 findings:\n"
        "\n"
        "F1 at a.py:3\n  detail\n"
        "\n"
        "Check their fixes and the code those fixes changed; do not report on unchanged code.\n"
        "\n"
        "Round 2: your verdict is pass, fix or operator; there is no round 3.\n";
    // Replaces the first "round 1" (7 characters) in the text with the given round.
    auto with_round = [&](const std::string& s, const std::string& n) {
        std::string r = s;
        r.replace(r.find("round 1"), 7, "round " + n);
        return r;
    };
    // In round 1 any findings passed in are ignored and only the head is produced.
    EXPECT_EQ(qa_start(7, "abc123", "def456", 1), head);
    EXPECT_EQ(qa_start(7, "abc123", "def456", 1, "findings ignored in round 1"), head);
    // From round 2 on, findings are trimmed at both ends, here "\n  " before and " \t\n" after,
    // and placed in the block; inner indentation stays.
    EXPECT_EQ(qa_start(7, "abc123", "def456", 2, "\n  F1 at a.py:3\n  detail \t\n"), with_round(head, "2") + block);
    // With no findings, or empty ones, a later round gets only the head.
    EXPECT_EQ(qa_start(7, "abc123", "def456", 2), with_round(head, "2"));
    EXPECT_EQ(qa_start(7, "abc123", "def456", 2, ""), with_round(head, "2"));
    EXPECT_EQ(qa_start(7, "abc123", "def456", 3, "F1 at a.py:3\n  detail"), with_round(head, "3") + block);
    // Findings of white space only are given, so the block stands with an
    // empty line for them.
    std::string blank_block = block;
    // 21 is the length of "F1 at a.py:3\n  detail" (12, a newline, 8).
    blank_block.replace(blank_block.find("F1 at a.py:3\n  detail"), 21, "");
    EXPECT_EQ(qa_start(7, "abc123", "def456", 2, " \n\t"), with_round(head, "2") + blank_block);
    // The revisions go into the diff line as given, and the round number is printed in full.
    EXPECT_EQ(qa_start(1234, "HEAD~1", "HEAD", 12),
              "## QA: TASK-1234 \xE2\x80\x94 round 12\n\nThe task card: `docs/TASKS/TASK-1234.md`.\n"
              "The submission: `git diff HEAD~1..HEAD`.\n");
}

TEST(StartMessageTest, ReviewStart) {
    // The caller is lowercase "apm" or "zuz": it is uppercased in the heading and kept lowercase
    // in the handoff path; the body is trimmed at both ends and a newline appended, so an empty
    // body leaves a blank line.
    EXPECT_EQ(review_start("apm", "  \n Review docs/PLANS/v1/plans/a.md\nand b.md \n\n"),
              "## Review for APM\n"
              "\n"
              "The caller's handoff: `agents/apm/HANDOFF.md` (if it exists).\n"
              "\n"
              "What to review:\n"
              "\n"
              "Review docs/PLANS/v1/plans/a.md\nand b.md\n");
    EXPECT_EQ(review_start("zuz", "commit abc"),
              "## Review for ZUZ\n\nThe caller's handoff: `agents/zuz/HANDOFF.md` (if it exists).\n\n"
              "What to review:\n\ncommit abc\n");
    EXPECT_EQ(review_start("zuz", ""),
              "## Review for ZUZ\n\nThe caller's handoff: `agents/zuz/HANDOFF.md` (if it exists).\n\n"
              "What to review:\n\n\n");
    // Any other caller throws out_of_range, uppercase names included.
    for (std::string_view caller : {"ZUZ", "worker", "qa", ""}) {
        EXPECT_THROW(review_start(caller, "x"), std::out_of_range) << caller;
    }
}

TEST(StartMessageTest, ApmStartAndWorkerTaskTrimBodiesNotNames) {
    // U+3000 and U+00A0 are white space too.
    EXPECT_EQ(apm_start("\xE3\x80\x80 Plan the login.\nUse OAuth.\xC2\xA0\n"),
              "ZUZ's brief:\n\nPlan the login.\nUse OAuth.\n");
    EXPECT_EQ(apm_start(""), "ZUZ's brief:\n\n\n");
    // worker_task keeps the name exactly, spaces and all, but trims the card body; a body of only
    // white space gives nothing, so the message ends with "\n\n\n".
    EXPECT_EQ(worker_task(7, " Add login ", "\n\n## Goal\nDo it.\n\n"),
              "## Your Task: TASK-007 \xE2\x80\x94  Add login \n"
              "\n"
              "The full task card follows; `docs/TASKS/TASK-007.md` holds the same text, to read only after a lost "
              "context.\n"
              "\n"
              "## Goal\nDo it.\n");
    EXPECT_EQ(worker_task(1234, "", " "),
              "## Your Task: TASK-1234 \xE2\x80\x94 \n\nThe full task card follows; `docs/TASKS/TASK-1234.md` holds "
              "the same text, to read only after a lost context.\n\n\n");
}

// ---- conflict notes -------------------------------------------------------------------

// A path of exactly `size` characters, told apart by `n`.
std::string path_of(int n, std::size_t size, char fill = 'x') {
    std::string p = "src/f" + std::to_string(n) + "/";
    p.resize(size, fill);
    return p;
}

// Joins the first `count` paths with ", ", as the uncapped list does.
std::string joined(const Words& paths, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? ", " : "") + paths[i];
    return out;
}

// Uses the Windows cap and the Windows count of a path as the command line would carry it, on
// whatever system the test runs.
std::string windows_files(const Words& paths) {
    return detail::conflict_files(paths, system::windows_limits::CONFLICT_PATHS_CHARS,
                                  [](std::string_view t) { return system::windows_limits::command_chars(t); });
}

// With no cap every path is listed, however long the result: 300 paths of 100 characters here.
TEST(ConflictFilesTest, UncappedListsEveryPath) {
    Words many;
    for (int i = 0; i < 300; ++i) many.push_back(path_of(i, 100));
    EXPECT_EQ(conflict_files(many), joined(many, many.size()));  // this system has no cap
    EXPECT_EQ(detail::conflict_files(many, std::nullopt, [](std::string_view t) { return std::int64_t(t.size()); }),
              joined(many, many.size()));
    // One path is listed alone; no paths give an empty string.
    EXPECT_EQ(conflict_files({"a.txt"}), "a.txt");
    EXPECT_EQ(conflict_files({}), "");
}

TEST(ConflictFilesTest, WindowsCapWalksToTheFirstPathThatDoesNotFit) {
    const std::string find_them(FIND_THEM);
    EXPECT_EQ(find_them, " (find them by their `<<<<<<<` lines)");
    // more(0) is empty, so a list that fits whole has no tail.
    EXPECT_EQ(detail::more(0), "");
    EXPECT_EQ(detail::more(1), " and 1 more" + find_them);
    EXPECT_EQ(detail::more(12), " and 12 more" + find_them);

    // Exactly at the cap: 19 paths of 98 characters, one of 100, 19 separators.
    Words at_cap;
    // 19 × 98 + 100 + 19 separators × 2 = 2000 characters, exactly the cap, and a list of that
    // length is shown whole, so the cap is inclusive.
    for (int i = 0; i < 19; ++i) at_cap.push_back(path_of(i, 98));
    at_cap.push_back(path_of(19, 100));
    ASSERT_EQ(joined(at_cap, 20).size(), 2000u);
    EXPECT_EQ(windows_files(at_cap), joined(at_cap, 20));

    // One over: the walk shows the paths that fit with the tail counting the rest.
    Words over = at_cap;
    // At 2001 the whole list no longer fits; 19 paths of 98 with their 18 separators (1898) plus "
    // and 1 more" (11) and the 37-character note make 1946, which does.
    over.back() = path_of(19, 101);
    EXPECT_EQ(windows_files(over), joined(over, 19) + " and 1 more" + find_them);

    // Thirty paths of 100: nineteen fit with the tail (1985 characters).
    Words thirty;
    // 19 × 100 + 18 × 2 = 1936, plus " and 11 more" (12) and the note (37) = 1985; a twentieth
    // path would pass the cap.
    for (int i = 0; i < 30; ++i) thirty.push_back(path_of(i, 100));
    std::string walked = windows_files(thirty);
    EXPECT_EQ(walked, joined(thirty, 19) + " and 11 more" + find_them);
    EXPECT_EQ(walked.size(), 1985u);

    // The walk stops at the first path that does not fit; a later, shorter
    // one is not tried.
    Words stop{path_of(1, 100), path_of(2, 1900), "c.txt"};
    EXPECT_EQ(windows_files(stop), stop[0] + " and 2 more" + find_them);

    // Not even the first path fits with its tail: only the count.
    EXPECT_EQ(windows_files({path_of(1, 2500), "b.txt", "c.txt"}), "3 files" + find_them);
    // One path alone over the cap gives the singular "1 file".
    EXPECT_EQ(windows_files({path_of(1, 2001)}), "1 file" + find_them);
    // A single path exactly at the cap needs no tail, so it is shown whole.
    EXPECT_EQ(windows_files({path_of(1, 2000)}), path_of(1, 2000));
    // 1995 alone would fit, but with " and 1 more" and the note it would come to 2043, so only the
    // count is given.
    EXPECT_EQ(windows_files({path_of(1, 1995), "b.txt"}), "2 files" + find_them);
}

TEST(ConflictFilesTest, WindowsCountsPathsAsTheCommandLineEscapesThem) {
    // Two paths that fit exactly by their characters; a quote inside, or a
    // backslash that ends up at the end of the argument, takes one more.
    Words plain{path_of(1, 999), path_of(2, 999)};
    // 999 + 2 + 999 is exactly 2000, the cap.
    ASSERT_EQ(windows_files(plain), joined(plain, 2));
    for (char special : {'"', '\\'}) {
        Words escaped = plain;
        // A quote inside a path, or a backslash at its end, takes one more character on the
        // command line, pushing the list to 2001, so only the first path is shown.
        if (special == '"') escaped[1][500] = '"';
        else escaped[1].back() = '\\';
        EXPECT_EQ(windows_files(escaped), escaped[0] + " and 1 more" + std::string(FIND_THEM)) << special;
    }
    // A backslash inside a path, not before a quote, counts once.
    Words inner = plain;
    // A backslash inside a path and not before a quote is carried as one character, so the list
    // still fits at 2000.
    inner[1][500] = '\\';
    EXPECT_EQ(windows_files(inner), joined(inner, 2));
}

TEST(ConflictNoteTest, WithAndWithoutPaths) {
    // With no paths the note is the short form; with paths it lists them joined by ", " and ends
    // that list with a full stop.
    EXPECT_EQ(conflict_note({}), "Merge conflict with main: zarv merged main into your branch; run the tests and call complete_task.");
    EXPECT_EQ(conflict_note({"src/a.py", "package-lock.json"}),
              "Merge conflict with main in: src/a.py, package-lock.json.\n"
              "Another task was published to main meanwhile; zarv merged main into your branch, and git marked the "
              "conflicting parts in those files (`<<<<<<<`, `=======`, `>>>>>>>`). Resolve each one, keeping both "
              "changes' intent, and remove every marker line. A file a tool writes (a lock file such as "
              "`package-lock.json`, a build output such as `dist/`) is not merged by hand: run that tool again "
              "(`npm install`, the build) and keep its result. Run the tests; then call `complete_task`, which "
              "concludes the merge. Do not run git.");
    // Every note with paths starts with db::CONFLICT_HEAD, so the text here and what db checks for
    // stay the same.
    EXPECT_EQ(conflict_note({"x"}).rfind(db::CONFLICT_HEAD, 0), 0u);
}

// ---- retry prompts --------------------------------------------------------------------

db::Task task_numbered(std::int64_t id) {
    // Only the id, name and body are set; the expected retry prompts use the id only.
    db::Task task;
    task.id = id;
    task.name = "Some task";
    task.body = "Body";
    return task;
}

// A retry prompt is the head, then the reason (the interrupted line for a SUSPENDED task,
// otherwise the source's own reason), then the note under the source's heading when one is given
// and not empty, then the task-card line.
TEST(RetryPromptTest, Goldens) {
    const std::string card = "The task card is at `docs/TASKS/TASK-007.md`. Verify your work, then finish with "
                             "`complete_task` as your final action.";
    const std::string head =
        "## Retry: TASK-007 \xE2\x80\x94 attempt 2\n"
        "\n"
        "TASK-007 has been reopened. Any earlier instruction to stop no longer applies: this is attempt 2 of the "
        "same task, in the same worktree, with your earlier work intact.\n"
        "\n";
    const std::string interrupted(INTERRUPTED_LINE);
    EXPECT_EQ(interrupted, "Your previous session was interrupted before you called complete_task. Check what is "
                           "already done in this worktree, then continue.");
    const db::Task task = task_numbered(7);
    using db::TaskStatus;
    struct Case {
        TaskStatus from;
        std::optional<std::string> note;
        std::string source;
        std::string expected;
    };
    const std::vector<Case> cases{
        {TaskStatus::REJECTED, "Fix the\nlogin.", "operator",
         head + std::string(RETRY_SOURCES[0].why) + "\n\n### Operator note\n\nFix the\nlogin.\n\n" + card},
        {TaskStatus::SUSPENDED, "Go on.", "operator", head + interrupted + "\n\n### Operator note\n\nGo on.\n\n" + card},
        {TaskStatus::REJECTED, std::nullopt, "operator", head + std::string(RETRY_SOURCES[0].why) + "\n\n" + card},
        {TaskStatus::REJECTED, "", "qa", head + std::string(RETRY_SOURCES[1].why) + "\n\n" + card},
        {TaskStatus::SUSPENDED, std::nullopt, "conflict", head + interrupted + "\n\n" + card},
        {TaskStatus::REJECTED, "F1: a.py:3", "qa",
         head + std::string(RETRY_SOURCES[1].why) + "\n\n### QA findings\n\nF1: a.py:3\n\n" + card},
        {TaskStatus::REJECTED, "Redo it.", "zuz",
         head + std::string(RETRY_SOURCES[2].why) + "\n\n### ZUZ's note\n\nRedo it.\n\n" + card},
        {TaskStatus::REJECTED, "Merge conflict with main in: a.", "conflict",
         head + std::string(RETRY_SOURCES[3].why) + "\n\n### Merge conflict\n\nMerge conflict with main in: a.\n\n" +
             card},
        // The note is used unchanged: trimming it is the caller's part.
        {TaskStatus::REJECTED, "  \n", "operator",
         head + std::string(RETRY_SOURCES[0].why) + "\n\n### Operator note\n\n  \n\n\n" + card},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(build_retry_prompt(task, c.from, 2, c.note, c.source), c.expected);
    }
    // Without a source the prompt is built as for "operator".
    EXPECT_EQ(build_retry_prompt(task, TaskStatus::REJECTED, 2, std::nullopt),
              head + std::string(RETRY_SOURCES[0].why) + "\n\n" + card);
}

TEST(RetryPromptTest, SourcesAndLongNumbers) {
    // The goldens above index RETRY_SOURCES by position, so the order operator, qa, zuz, conflict
    // must hold.
    EXPECT_EQ(RETRY_SOURCES[0].source, "operator");
    EXPECT_EQ(RETRY_SOURCES[0].heading, "Operator note");
    EXPECT_EQ(RETRY_SOURCES[0].why,
              "Your submission was rejected by the operator. Re-check the task card and its acceptance criteria, and "
              "fix what is missing or wrong.");
    EXPECT_EQ(RETRY_SOURCES[1].source, "qa");
    EXPECT_EQ(RETRY_SOURCES[1].heading, "QA findings");
    EXPECT_EQ(RETRY_SOURCES[1].why,
              "zarv's QA agent checked your submission; its findings are below. Verify each one before you change "
              "code: read the cited file:line and its callers, and run what it names. Fix each finding you confirm "
              "with the smallest change that removes it, and check the neighbouring code for the same defect. A fix "
              "to a function other code uses: check its other callers and test one unchanged neighbour. A finding you "
              "cannot reproduce: leave it unchanged, and in complete_task's notes say which one and why, with the "
              "evidence. Re-run the tests, and submit again.");
    EXPECT_EQ(RETRY_SOURCES[2].source, "zuz");
    EXPECT_EQ(RETRY_SOURCES[2].heading, "ZUZ's note");
    EXPECT_EQ(RETRY_SOURCES[2].why,
              "The operator, through ZUZ, sent your submission back. Do what the note says, re-run the tests, and "
              "submit again.");
    EXPECT_EQ(RETRY_SOURCES[3].source, "conflict");
    EXPECT_EQ(RETRY_SOURCES[3].heading, "Merge conflict");
    EXPECT_EQ(RETRY_SOURCES[3].why, "Your submission no longer merged cleanly into main; the steps are below.");

    // The attempt number and the id are printed in full in the heading, the opening line and the
    // card path.
    std::string prompt = build_retry_prompt(task_numbered(1234), db::TaskStatus::REJECTED, 12, std::nullopt, "zuz");
    EXPECT_EQ(prompt.substr(0, prompt.find('\n')), "## Retry: TASK-1234 \xE2\x80\x94 attempt 12");
    EXPECT_NE(prompt.find("\nTASK-1234 has been reopened. Any earlier instruction to stop no longer applies: this is "
                          "attempt 12 of the same task"),
              std::string::npos);
    EXPECT_NE(prompt.find("`docs/TASKS/TASK-1234.md`"), std::string::npos);
    // The prompt ends with the card line and no newline after it.
    EXPECT_NE(prompt.back(), '\n');

    // An unknown source throws out_of_range for both statuses, even SUSPENDED, whose prompt would
    // not use the source's reason; names match exactly, case included.
    for (db::TaskStatus from : {db::TaskStatus::REJECTED, db::TaskStatus::SUSPENDED}) {
        EXPECT_THROW(build_retry_prompt(task_numbered(1), from, 1, "n", "host"), std::out_of_range);
        EXPECT_THROW(build_retry_prompt(task_numbered(1), from, 1, std::nullopt, "Operator"), std::out_of_range);
    }
}

}  // namespace
}  // namespace zarv::agent_assets
