// agy's files in project folders: the guard hook in ".agents/hooks.json", the
// repository's exclude file, the clean-up of older versions' folder
// tool-server files, and the session start that puts them in place.

#include "adapters/agy.hpp"

#include "adapters/agy_settings.hpp"
#include "adapters/agent_assets.hpp"
#include "json_text.hpp"
#include "support/git_fixtures.hpp"
#include "support/messages.hpp"
#include "support/project_fixtures.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

namespace zarv::adapters::agy {
namespace {

namespace fs = std::filesystem;
using base::AdapterError;
using detail::Json;
using testing::read_file;
using testing::write_file;
using Words = std::vector<std::string>;

using testing::message_of;

class AgyProjectTest : public testing::GitRepoTest {
protected:
    // With no folder given, the repository's own hook file is meant.
    fs::path hooks(const fs::path& folder = {}) const { return (folder.empty() ? repo() : folder) / ".agents" / "hooks.json"; }
    fs::path exclude_file() const { return repo() / ".git" / "info" / "exclude"; }
    // A missing exclude file reads as empty text, so tests can compare it without checking first.
    std::string exclude_text() const { return fs::exists(exclude_file()) ? read_file(exclude_file()) : ""; }
    // Uses the same text form that install_guard writes, so whole files can be compared byte for
    // byte.
    static std::string pretty(const Json& value) { return json_text::file_text(value); }
    static Json with_guard(Json value) {
        // Sets or replaces the member, keeping its place if it already exists and otherwise adding
        // it last.
        value["zarv-guard"] = detail::guard_spec();
        return value;
    }
};

// ---- the guard hook ---------------------------------------------------------------------------------

TEST_F(AgyProjectTest, TheGuardSpec) {
    // The command in the hook is zarv.guard run for agy, wrapped in the line format that agy hooks
    // use.
    std::string line = system::agy_hook_line(agent_assets::own_command("zarv.guard", {"agy"}));
    // The member order and the integer timeout are part of the expected text.
    EXPECT_EQ(detail::guard_spec().dump(),
              R"({"PreToolUse":[{"matcher":"run_command","hooks":[{"command":)" + Json(line).dump() + R"(,"timeout":10}]}]})");
}

TEST_F(AgyProjectTest, AFolderWithoutAgentsGetsTheHookAndTheExcludeLine) {
    // The exclude file lacks a final newline, so the new line must go after an added "\n" rather
    // than be glued to "*.log".
    write_file(exclude_file(), "# git ls-files --others --exclude-from=.git/info/exclude\n*.log");
    EXPECT_TRUE(install_guard(repo()));
    EXPECT_EQ(read_file(hooks()), pretty(with_guard(Json::object())));
    // The hook file is written readable and writable by its owner only.
    EXPECT_EQ(testing::mode_of(hooks()), 0600u);
    EXPECT_EQ(exclude_text(), "# git ls-files --others --exclude-from=.git/info/exclude\n*.log\n.agents/hooks.json\n");
    // An empty status shows that the new file is ignored through the exclude line and not left
    // untracked.
    EXPECT_EQ(git("status --porcelain --untracked-files=all"), "");
    // Nothing named ".zarv-…" may be left in .agents after the write.
    for (const auto& entry : fs::directory_iterator(repo() / ".agents"))
        EXPECT_EQ(entry.path().filename().string().rfind(".zarv-", 0), std::string::npos);

    // Again: nothing written, no line added twice.
    auto before = testing::age(hooks());
    // The second call reports false, leaves the file's modification time unchanged and adds no
    // second exclude line.
    EXPECT_FALSE(install_guard(repo()));
    EXPECT_EQ(fs::last_write_time(hooks()), before);
    EXPECT_EQ(exclude_text(), "# git ls-files --others --exclude-from=.git/info/exclude\n*.log\n.agents/hooks.json\n");
}

TEST_F(AgyProjectTest, OtherMembersStayInTheirOrder) {
    // An old "zarv-guard" in the middle is replaced where it stands. The other members, and the
    // escaped é, keep their place and value.
    write_file(hooks(), R"({"b": {"PreToolUse": []}, "zarv-guard": {"old": true}, "a": [1, "\u00e9"]})");
    EXPECT_TRUE(install_guard(repo()));
    Json expected = Json::parse(R"({"b": {"PreToolUse": []}, "zarv-guard": null, "a": [1, "\u00e9"]})");
    expected["zarv-guard"] = detail::guard_spec();
    EXPECT_EQ(read_file(hooks()), pretty(expected));

    write_file(hooks(), R"({"x": 1})");
    // A file without the member gets it added after the existing ones.
    EXPECT_TRUE(install_guard(repo()));
    EXPECT_EQ(read_file(hooks()), pretty(with_guard(Json::parse(R"({"x": 1})"))));
}

TEST_F(AgyProjectTest, TheRightHookInAnotherOrderIsLeftAlone) {
    Json spec = detail::guard_spec();
    Json hook = spec["PreToolUse"][0]["hooks"][0];
    // The same hook, with its keys reordered and the timeout written as 10.0, counts as equal:
    // install_guard writes nothing and adds no exclude line.
    std::string text = R"({"zarv-guard": {"PreToolUse": [{"hooks": [{"timeout": 10.0, "command": )" +
                       hook["command"].dump() + R"(}], "matcher": "run_command"}]}})";
    write_file(hooks(), text);
    EXPECT_FALSE(install_guard(repo()));
    EXPECT_EQ(read_file(hooks()), text);
    EXPECT_EQ(exclude_text().find(".agents/hooks.json"), std::string::npos);
}

TEST_F(AgyProjectTest, FilesThatAreNotOursStayByteForByte) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    fs::path elsewhere = root() / "elsewhere";
    // In each case the hook file is not install_guard's to change: it is tracked, reached through
    // a link, not valid JSON, empty, not an object, not UTF-8, starts with a byte-order mark, or
    // is a folder.
    const std::vector<Case> cases = {
        {"tracked", [&](const fs::path& dir) { commit_file(".agents/hooks.json", "{}\n", "hooks", dir); }},
        {"linked folder",
         [&](const fs::path& dir) {
             write_file(elsewhere / "hooks.json", "{}");
             fs::create_directory_symlink(elsewhere, dir / ".agents");
         }},
        {"linked file",
         [&](const fs::path& dir) {
             write_file(elsewhere / "hooks.json", "{}");
             fs::create_directories(dir / ".agents");
             fs::create_symlink(elsewhere / "hooks.json", hooks(dir));
         }},
        {"invalid JSON", [&](const fs::path& dir) { write_file(hooks(dir), "{\"a\": "); }},
        {"empty", [&](const fs::path& dir) { write_file(hooks(dir), ""); }},
        {"array", [&](const fs::path& dir) { write_file(hooks(dir), "[]"); }},
        {"not UTF-8", [&](const fs::path& dir) { write_file(hooks(dir), "{\"a\": \"\xff\"}"); }},
        {"byte-order mark", [&](const fs::path& dir) { write_file(hooks(dir), "\xEF\xBB\xBF{}"); }},
        {"folder", [&](const fs::path& dir) { fs::create_directories(hooks(dir)); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::path dir = root() / ("case-" + std::to_string(n++));
        fs::create_directories(dir);
        // Each case gets its own fresh repository, so one case's files cannot affect the next.
        testing::sh("git init -q -b main && git commit -q --allow-empty -m start", dir);
        const fs::path exclude = dir / ".git" / "info" / "exclude";
        const std::string exclude_before = fs::exists(exclude) ? read_file(exclude) : "";
        c.make(dir);
        // A folder or a missing file has no text to compare, so the compare is only done for a
        // regular file.
        std::string before = fs::is_regular_file(hooks(dir)) ? read_file(hooks(dir)) : "";
        EXPECT_FALSE(install_guard(dir)) << c.name;
        // The lower-level call names the reason, where install_guard only returns false.
        EXPECT_EQ(detail::place_guard(dir), detail::GuardResult::NotOurs) << c.name;
        if (fs::is_regular_file(hooks(dir))) {
            EXPECT_EQ(read_file(hooks(dir)), before) << c.name;
        }
        // The exclude file must also be untouched, because the hook file was never ours to hide.
        EXPECT_EQ(fs::exists(exclude) ? read_file(exclude) : "", exclude_before) << c.name;
        // A link's target outside the project must keep its content.
        if (fs::exists(elsewhere / "hooks.json")) {
            EXPECT_EQ(read_file(elsewhere / "hooks.json"), "{}") << c.name;
        }
        // The shared target folder is removed so that the next case can make it again.
        fs::remove_all(elsewhere);
    }
}

TEST_F(AgyProjectTest, OutsideARepositoryTheFileIsWrittenAndTheExcludeFails) {
    fs::path plain = root() / "plain";
    fs::create_directories(plain);
    // The hook file is written before git is asked for the exclude file, so the failure is raised
    // afterwards and the written file stays.
    std::string message = message_of<AdapterError>([&] { install_guard(plain); });
    EXPECT_EQ(message.rfind("Could not write " + hooks(plain).string() + ": git rev-parse", 0), 0u) << message;
    EXPECT_EQ(read_file(hooks(plain)), pretty(with_guard(Json::object())));
}

TEST_F(AgyProjectTest, AGitThatCannotRunCannotCheck) {
    // With PATH holding only an empty folder, git cannot be started, so whether the file is
    // tracked cannot be checked and nothing is written.
    testing::EnvVar path("PATH", (root() / "empty-bin").string());
    std::string message = message_of<AdapterError>([&] { install_guard(repo()); });
    EXPECT_EQ(message.rfind("Could not check .agents/hooks.json: ", 0), 0u) << message;
    EXPECT_FALSE(fs::exists(hooks()));
}

// ---- the exclude file ---------------------------------------------------------------------------------

TEST_F(AgyProjectTest, ExcludeLinesAreExactAndBytesSurvive) {
    // Line endings CRLF and CR are rewritten as LF. Only an exact line counts as present, so a
    // leading slash or a trailing space does not. Bytes that are not UTF-8 pass through. A file
    // that already holds the line is left byte for byte, CR and all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ".agents/hooks.json\n"},
        {"a\r\nb\rc", "a\nb\nc\n.agents/hooks.json\n"},
        {"/.agents/hooks.json\n.agents/hooks.json \n", "/.agents/hooks.json\n.agents/hooks.json \n.agents/hooks.json\n"},
        {"caf\xe9 latin-1\n\xff\xfe\n", "caf\xe9 latin-1\n\xff\xfe\n.agents/hooks.json\n"},
        {"x\n.agents/hooks.json\r\ny", "x\n.agents/hooks.json\r\ny"},  // already there: untouched
    };
    for (const auto& [before, after] : cases) {
        write_file(exclude_file(), before);
        detail::exclude(repo(), ".agents/hooks.json");
        EXPECT_EQ(read_file(exclude_file()), after) << before;
    }
    write_file(exclude_file(), "a\n.agents/mcp_config.json\n\xff\n.agents/mcp_config.json\r\nz");
    // Every exact copy of the line is removed, whatever its ending, and the rest is written with
    // LF endings and a final newline.
    detail::unexclude(repo(), ".agents/mcp_config.json");
    EXPECT_EQ(read_file(exclude_file()), "a\n\xff\nz\n");
    write_file(exclude_file(), ".agents/mcp_config.json");
    detail::unexclude(repo(), ".agents/mcp_config.json");
    // A file emptied this way stays as an empty file.
    EXPECT_TRUE(fs::exists(exclude_file()));
    EXPECT_EQ(read_file(exclude_file()), "");
    fs::remove(exclude_file());
    // A missing exclude file is not an error and is not created.
    EXPECT_NO_THROW(detail::unexclude(repo(), ".agents/mcp_config.json"));
    EXPECT_FALSE(fs::exists(exclude_file()));
}

TEST_F(AgyProjectTest, AWorktreeUsesTheMainExcludeFile) {
    fs::path worktree = repo() / ".zarv" / "worktrees" / "TASK-001";
    fs::create_directories(worktree.parent_path());
    // The worktree's .git is a file, so the exclude line must go to the main repository's
    // .git/info/exclude.
    git("worktree add -q -b worker/TASK-001 " + testing::shq(worktree.string()));
    EXPECT_TRUE(install_guard(worktree));
    EXPECT_TRUE(fs::exists(hooks(worktree)));
    const std::string text = exclude_text();
    // The line appears only once, at the very end of the main exclude file.
    EXPECT_EQ(text.size() - text.rfind("\n.agents/hooks.json\n"), std::string("\n.agents/hooks.json\n").size()) << text;
    // The worktree shares that exclude file, so the new hook file does not show as untracked there
    // either.
    EXPECT_EQ(git("status --porcelain --untracked-files=all", worktree), "");
}

// ---- older versions' folder tool-server files -----------------------------------------------------------

class AgyCleanProjectTest : public AgyProjectTest {
protected:
    fs::path config(const fs::path& folder) const { return folder / ".agents" / "mcp_config.json"; }
    static std::string old_file(const std::string& others = "") {
        // `others` is put in as is before the zarv entry, so it must end with its own comma.
        return R"({"mcpServers": {)" + others + R"("zarv": {"command": "/opt/zarv/bin/zarv-mcp", "args": []}}})";
    }
    AgyAdapter adapter;
};

TEST_F(AgyCleanProjectTest, OnlyTheOldEntryGoes) {
    // Only the "zarv" server goes. The other server and the top-level "k" stay, and the file is
    // rewritten in the pretty form.
    write_file(config(repo()), R"({"mcpServers": {"other": {"command": "x"}, "zarv": {"command": "zarv-mcp"}}, "k": 1})");
    write_file(exclude_file(), "a\n.agents/mcp_config.json\nb\n");
    EXPECT_EQ(adapter.clean_project(repo()), Words{"Removed zarv's MCP server from " + config(repo()).string()});
    EXPECT_EQ(read_file(config(repo())), pretty(Json::parse(R"({"mcpServers": {"other": {"command": "x"}}, "k": 1})")));
    // The exclude line stays while the file still exists.
    EXPECT_EQ(exclude_text(), "a\n.agents/mcp_config.json\nb\n");  // the file is still there
    // With the entry gone, a second run reports nothing.
    EXPECT_EQ(adapter.clean_project(repo()), Words{});
}

TEST_F(AgyCleanProjectTest, ALastEntryTakesTheFileAndAnEmptyFolder) {
    write_file(config(repo()), old_file());
    write_file(exclude_file(), "a\n.agents/mcp_config.json\nb");
    // Once the last server is removed, the file goes, then the empty .agents folder, then the
    // exclude line. The rest of the exclude file is rewritten ending in a newline.
    EXPECT_EQ(adapter.clean_project(repo()), Words{"Removed zarv's MCP server from " + config(repo()).string()});
    EXPECT_FALSE(fs::exists(repo() / ".agents"));
    EXPECT_EQ(exclude_text(), "a\nb\n");

    // A folder that still holds the hook file stays.
    write_file(config(repo()), R"({"mcpServers": {"zarv": {"command": "zarv-mcp"}}})");
    write_file(hooks(), "{}");
    EXPECT_EQ(adapter.clean_project(repo()).size(), 1u);
    EXPECT_FALSE(fs::exists(config(repo())));
    EXPECT_TRUE(fs::exists(hooks()));
}

TEST_F(AgyCleanProjectTest, EntriesThatAreNotTheOldOneStay) {
    // These stay because none is the old entry: the command runs through a shell, has another name
    // or case, is not a string, mcpServers is an array or is missing, or the file is not JSON.
    const std::vector<std::string> files = {
        R"({"mcpServers": {"zarv": {"command": "/bin/sh", "args": ["-c", "zarv-mcp"]}}})",
        R"({"mcpServers": {"zarv": {"command": "/opt/zarv-mcp.exe"}}})",
        R"({"mcpServers": {"zarv": {"command": "/opt/Zarv-mcp"}}})",
        R"({"mcpServers": {"zarv": {"command": ["zarv-mcp"]}}})",
        R"({"mcpServers": [{"command": "zarv-mcp"}]})",
        R"({"other": 1})",
        "not json",
    };
    write_file(exclude_file(), ".agents/mcp_config.json\n");
    for (const std::string& text : files) {
        write_file(config(repo()), text);
        EXPECT_EQ(adapter.clean_project(repo()), Words{}) << text;
        EXPECT_EQ(read_file(config(repo())), text);
    }
    // With no file cleaned, the exclude line stays.
    EXPECT_EQ(exclude_text(), ".agents/mcp_config.json\n");
}

TEST_F(AgyCleanProjectTest, TheRootFirstThenTheWorktreesByName) {
    fs::path worktrees = repo() / ".zarv" / "worktrees";
    // Made in reverse order, to show that the order of the lines comes from sorting by name.
    for (const std::string name : {"TASK-010", "TASK-002"}) write_file(config(worktrees / name), old_file());
    write_file(config(repo()), old_file());
    write_file(worktrees / "a-file", "x");
    fs::create_directories(root() / "linked");
    write_file(config(root() / "linked"), old_file());
    // A worktree entry that is a link to a folder is still followed and cleaned. The plain file
    // "a-file" is passed over.
    fs::create_directory_symlink(root() / "linked", worktrees / "TASK-005");
    // A tracked one is the project's: passed over without a line, and it keeps the exclude line.
    commit_file(".zarv/worktrees/TASK-003/.agents/mcp_config.json", old_file(), "tracked");
    write_file(exclude_file(), ".agents/mcp_config.json\n");

    // The root comes first, then TASK-002, TASK-005 and TASK-010 in name order. Tracked TASK-003
    // is skipped.
    EXPECT_EQ(adapter.clean_project(repo()), (Words{
                                                 "Removed zarv's MCP server from " + config(repo()).string(),
                                                 "Removed zarv's MCP server from " + config(worktrees / "TASK-002").string(),
                                                 "Removed zarv's MCP server from " + config(worktrees / "TASK-005").string(),
                                                 "Removed zarv's MCP server from " + config(worktrees / "TASK-010").string(),
                                             }));
    EXPECT_TRUE(fs::exists(config(worktrees / "TASK-003")));
    // The exclude line stays while a tracked config file still exists in the repository.
    EXPECT_EQ(exclude_text(), ".agents/mcp_config.json\n");

    // Once the last one is gone, the exclude line goes.
    git("rm -q -r --cached .zarv/worktrees/TASK-003 && git commit -q -m untrack");
    // Once TASK-003 is untracked, its file is cleaned like the rest, and with no file left the
    // exclude line is removed.
    EXPECT_EQ(adapter.clean_project(repo()).size(), 1u);
    EXPECT_EQ(exclude_text(), "");
}

TEST_F(AgyCleanProjectTest, NoFileLeavesTheExcludeFileAlone) {
    write_file(exclude_file(), ".agents/mcp_config.json\n");
    EXPECT_EQ(adapter.clean_project(repo()), Words{});
    EXPECT_EQ(exclude_text(), ".agents/mcp_config.json\n");
}

TEST_F(AgyCleanProjectTest, FailuresAreLines) {
    // A repository whose exclude file cannot be found.
    fs::path plain = root() / "plain";
    write_file(config(plain), old_file());
    // The file is removed, then finding the exclude file fails. The failure becomes a second line
    // instead of an exception.
    Words lines = adapter.clean_project(plain);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("Could not update .git/info/exclude: git rev-parse", 0), 0u) << lines[1];

    {
        // git cannot run: whether the file is tracked cannot be told.
        write_file(config(plain), old_file());
        testing::EnvVar path("PATH", (root() / "empty-bin").string());
        // When git cannot run, the file is left in place and one line joins the cleaning failure
        // with the check's message.
        lines = adapter.clean_project(plain);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Could not clean " + config(plain).string() + ": Could not check "
                                 ".agents/mcp_config.json: ", 0), 0u) << lines[0];
    }

    // Permissions do not stop the root user, so the failure below could not be caused.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
    write_file(config(repo()), old_file());
    fs::path worktree = repo() / ".zarv" / "worktrees" / "TASK-001";
    write_file(config(worktree), old_file());
    // A folder that cannot be written: the file cannot be removed.
    fs::permissions(worktree / ".agents", fs::perms::owner_read | fs::perms::owner_exec);
    lines = adapter.clean_project(repo());
    // Write permission is restored before the asserts, so the fixture can remove the folder even
    // if an assert stops the test.
    fs::permissions(worktree / ".agents", fs::perms::owner_all);
    ASSERT_EQ(lines.size(), 2u);
    // The root's file is still cleaned, and the failure for the worktree comes as a separate line
    // after it.
    EXPECT_EQ(lines[0], "Removed zarv's MCP server from " + config(repo()).string());
    EXPECT_EQ(lines[1].rfind("Could not clean " + config(worktree).string() + ": Could not write " +
                                 config(worktree).string() + ": ", 0),
              0u)
        << lines[1];
}

// ---- the session start ------------------------------------------------------------------------------------

TEST_F(AgyProjectTest, BeforeSpawnEnsuresTheEntryThenTheHook) {
    AgyAdapter adapter;
    const fs::path mcp = agy_settings::mcp_config_path();
    // One start writes both the agy server entry in the settings and the project's hook file.
    adapter.before_spawn(repo(), repo());
    EXPECT_TRUE(fs::exists(mcp));
    EXPECT_TRUE(fs::exists(hooks()));

    // A foreign entry refuses the start before anything of the session is written.
    fs::remove_all(repo() / ".agents");
    write_file(mcp, R"({"mcpServers": {"zarv": {"command": "node"}}})");
    // The foreign "zarv" server stops the start with a SetupError before the hook is written.
    EXPECT_EQ(message_of<base::SetupError>([&] { adapter.before_spawn(repo(), repo()); }),
              no_tools(mcp.string() + " already has a server named \"zarv\" that is not zarv's; zarv leaves it alone."));
    EXPECT_FALSE(fs::exists(hooks()));

    // A hook file that is the project's: the start goes on, and says so.
    fs::remove(mcp);
    write_file(hooks(), "[]");
    // The handlers tell a refused start (SetupError) from one that goes on with a warning
    // (AdapterError), and no error at all is also a failure. The "[]" file must stay as it was.
    try {
        adapter.before_spawn(repo(), repo());
        ADD_FAILURE() << "no error";
    } catch (const base::SetupError&) {
        ADD_FAILURE() << "the start must go on";
    } catch (const AdapterError& e) {
        EXPECT_EQ(std::string(e.what()), "agy starts without zarv's command guard: " + hooks().string() +
                                             " is tracked by git, lies behind a link or does not hold a JSON "
                                             "object, so zarv leaves it alone.");
    }
    EXPECT_EQ(read_file(hooks()), "[]");
}

}  // namespace
}  // namespace zarv::adapters::agy
