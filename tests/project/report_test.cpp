// Completion reports and the two atomic writers.

#include "project/report.hpp"

#include "support/project_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zarv::report {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedTest;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// ---- rendering ------------------------------------------------------------------------

TEST(ReportPathTest, PathsUnderTheSessionsFolder) {
    // The report lives at agent-sessions/<id>/report.md under the worktree, and report_relpath
    // gives that same tail as a string.
    EXPECT_EQ(report_path("/w", "TASK-004"), fs::path("/w/agent-sessions/TASK-004/report.md"));
    EXPECT_EQ(report_relpath("TASK-1234"), "agent-sessions/TASK-1234/report.md");
}

TEST(FormatDurationTest, Table) {
    // Fractions are cut off, so 84.9 gives "1m 24s" and 59.999 gives "59s", and negatives become
    // "0s". Hours have no upper bound: 90061 is 25 h (90000), then 61 s, giving "25h 1m 1s".
    // nullopt prints "unknown".
    const std::vector<std::pair<std::optional<double>, std::string>> cases = {
        {std::nullopt, "unknown"}, {0, "0s"},          {45, "45s"},           {60, "1m 0s"},
        {84, "1m 24s"},            {84.9, "1m 24s"},   {3599, "59m 59s"},     {3600, "1h 0m 0s"},
        {3661, "1h 1m 1s"},        {90061, "25h 1m 1s"}, {-5, "0s"},          {-0.5, "0s"},
        {0.99, "0s"},              {59.999, "59s"},    {360000, "100h 0m 0s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text);
}

TEST(RenderReportTest, GoldenReport) {
    // Changes and notes are trimmed at both ends but keep inner newlines. Files keep their order,
    // duplicates and backticks unchanged. The diff stat is trimmed, and the hash and attempt count
    // appear in the telemetry block.
    std::string text = render_report("TASK-007", "  Reworked the form.\nAdded a test.\n", std::string("\tSee `x`.  "),
                                     84.9, {"src/a.py", "docs/`b`.md", "src/a.py"},
                                     " 2 files changed, 5 insertions(+), 1 deletion(-)\n", 3, std::string("abc123"));
    EXPECT_EQ(text,
              "# Task Completion Report: TASK-007\n"
              "\n"
              "## Worker Summary\n"
              "- **Changes:** Reworked the form.\n"
              "Added a test.\n"
              "- **Notes:** See `x`.\n"
              "\n"
              "## Orchestrator Telemetry\n"
              "- **Submission:** `abc123`\n"
              "- **Attempts:** 3\n"
              "- **Duration:** 1m 24s\n"
              "- **Files Changed:**\n"
              "  - `src/a.py`\n"
              "  - `docs/`b`.md`\n"
              "  - `src/a.py`\n"
              "- **Diff Summary:** 2 files changed, 5 insertions(+), 1 deletion(-)\n");
}

TEST(RenderReportTest, PlaceholdersAndOptionalLines) {
    // Blank changes leave the "Changes" line empty, while blank notes, files and diff each get a
    // placeholder. There is no Submission line, and the attempt count is 1 when none is given.
    const std::string expected =
        "# Task Completion Report: TASK-001\n"
        "\n"
        "## Worker Summary\n"
        "- **Changes:** \n"
        "- **Notes:** _(none)_\n"
        "\n"
        "## Orchestrator Telemetry\n"
        "- **Attempts:** 1\n"
        "- **Duration:** unknown\n"
        "- **Files Changed:**\n"
        "  - _(no files changed)_\n"
        "- **Diff Summary:** _(no changes)_\n";
    EXPECT_EQ(render_report("TASK-001", "", std::nullopt, std::nullopt, {}, ""), expected);
    // An empty hash string drops the Submission line just as a missing hash does.
    EXPECT_EQ(render_report("TASK-001", " \n", std::string(""), std::nullopt, {}, "\n", 1, std::string("")), expected);
    // Tabs, CR/LF and the trailing non-ASCII bytes all count as blank here, since this call must
    // render the same placeholders.
    EXPECT_EQ(render_report("TASK-001", "\t", std::string(" \r\n \xE3\x80\x80"), std::nullopt, {}, " \n"), expected);
}

TEST(RenderReportTest, TheMarkerOfAHashIsNotFoundForALongerHash) {
    std::string report = render_report("TASK-001", "c", std::nullopt, 1, {}, "", 1, std::string("abc1234"));
    // The marker ends with the closing backtick, so searching for a shorter hash that is a prefix
    // does not match.
    EXPECT_NE(report.find(submission_marker("abc1234")), std::string::npos);
    EXPECT_EQ(report.find(submission_marker("abc123")), std::string::npos);
    EXPECT_EQ(submission_marker("ff"), "- **Submission:** `ff`");
    EXPECT_TRUE(report.rfind(std::string(TITLE_PREFIX), 0) == 0);
}

// ---- write_report_atomic -------------------------------------------------------------------

class ReportWriteTest : public IsolatedTest {
protected:
    // Temporary files the writers may have left in `folder`.
    static std::set<std::string> leftovers(const fs::path& folder) {
        // The writers' temporary files start with ".report-". Collecting them lets tests check
        // that none are left behind.
        std::set<std::string> out;
        for (const std::string& name : names_in(folder))
            if (name.rfind(".report-", 0) == 0) out.insert(name);
        return out;
    }
};

TEST_F(ReportWriteTest, WriteCreatesTheFolderAndReplacesTheWholeFile) {
    fs::path target = report_path(root() / "wt", "TASK-001");
    // The missing agent-sessions folders are created, and the returned path is the target as
    // passed in.
    EXPECT_EQ(write_report_atomic(target, "first version, a bit longer\n"), target);
    EXPECT_EQ(read_file(target), "first version, a bit longer\n");
    // write_report_atomic leaves the report readable and writable by its owner only.
    EXPECT_EQ(mode_of(target), 0600u);
    const std::string content = "second \xC3\xA9\r\nno translation\n";
    // The second content is shorter, so reading it back exactly proves that no tail of the first
    // version survives. The CRLF shows that bytes are written without newline translation.
    write_report_atomic(target, content);
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(names_in(target.parent_path()), (std::set<std::string>{"report.md"}));
}

TEST_F(ReportWriteTest, WriteKeepsTheRelativePathItWasGiven) {
    testing::InFolder here(root());
    // A relative target comes back unchanged, not made absolute.
    EXPECT_EQ(write_report_atomic("r.md", "x"), fs::path("r.md"));
    EXPECT_EQ(read_file(root() / "r.md"), "x");
    EXPECT_TRUE(leftovers(root()).empty());
}

TEST_F(ReportWriteTest, AFailedWriteLeavesTheEarlierReportAndNoTemporaryFile) {
    fs::path target = root() / "agent-sessions" / "TASK-001" / "report.md";
    write_report_atomic(target, "earlier report\n");
    std::string big(64 * 1024, 'r');
    // 64 KiB cannot be written under a 4096-byte file size limit, so the write fails partway. The
    // earlier report must still be intact, and the partial temporary file must be gone.
    EXPECT_EQ(testing::run_with_file_limit(4096, [&] { write_report_atomic(target, big); }), 1);
    EXPECT_EQ(read_file(target), "earlier report\n");
    EXPECT_TRUE(leftovers(target.parent_path()).empty());

    // The rename fails when a folder holding files stands at the target.
    fs::path blocked = root() / "blocked" / "report.md";
    // This makes "report.md" a folder with a file inside, so the final rename fails and the
    // temporary file must be removed.
    write_file(blocked / "inside", "x");
    EXPECT_THROW(write_report_atomic(blocked, "content"), std::system_error);
    EXPECT_EQ(names_in(blocked.parent_path()), (std::set<std::string>{"report.md"}));
}

TEST_F(ReportWriteTest, WriteFailsWhenAFileStandsWhereTheFolderShouldBe) {
    // A regular file where a parent folder must be created makes the write throw instead of
    // replacing that file.
    write_file(root() / "agent-sessions", "a file");
    EXPECT_THROW(write_report_atomic(root() / "agent-sessions" / "TASK-001" / "report.md", "x"), std::system_error);
}

// ---- create_atomic -------------------------------------------------------------------------

TEST_F(ReportWriteTest, CreateOnAFreeName) {
    fs::path temp_dir = root() / ".zarv";
    // create_atomic stages the content in temp_dir, which must already exist, and then puts it in
    // place.
    fs::create_directories(temp_dir);
    fs::path target = root() / "docs" / "REPORTS" / "REPORT-001-x.md";
    const std::string content = "# Report\n\xE2\x9C\x93\n";
    EXPECT_EQ(create_atomic(target, content, temp_dir), target);
    EXPECT_EQ(read_file(target), content);
    // Unlike write_report_atomic, create_atomic gives the file 0644.
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_TRUE(names_in(temp_dir).empty());
}

TEST_F(ReportWriteTest, CreateOnATakenNameFailsAndLeavesTheFileAlone) {
    fs::path temp_dir = root() / ".zarv";
    fs::create_directories(temp_dir);
    fs::path target = root() / "docs" / "REPORTS" / "REPORT-001-x.md";
    write_file(target, "the first one");
    // The unusual mode 0640 shows that a refused create leaves the existing file's permissions
    // alone.
    fs::permissions(target, static_cast<fs::perms>(0640));
    try {
        create_atomic(target, "the second one", temp_dir);
        ADD_FAILURE() << "replaced a report";
    } catch (const std::system_error& e) {
        // A taken name fails with file_exists instead of being overwritten.
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(target), "the first one");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_TRUE(names_in(temp_dir).empty());

    // A dangling link in the name's place is a taken name too.
    fs::path link = target.parent_path() / "REPORT-002.md";
    fs::create_symlink(root() / "nowhere", link);
    EXPECT_THROW(create_atomic(link, "x", temp_dir), std::system_error);
    // The create does not follow the dangling link, so nothing appears at the place it points to.
    EXPECT_FALSE(fs::exists(root() / "nowhere"));
}

TEST_F(ReportWriteTest, CreateWithAMissingTempFolderFailsAfterMakingTheTargetFolder) {
    fs::path target = root() / "docs" / "REPORTS" / "REPORT-003.md";
    // The target's folder is made before the temp folder is used, so this failure leaves that new
    // folder behind, and no temp folder is created.
    EXPECT_THROW(create_atomic(target, "x", root() / "missing"), std::system_error);
    EXPECT_TRUE(fs::is_directory(target.parent_path()));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(root() / "missing"));
}

// Racing processes are forked.
#ifndef _WIN32
TEST_F(ReportWriteTest, ARacingCreateHasExactlyOneWinner) {
    // Eight forked children all try to create the same report name.
    constexpr int racers = 8;
    fs::path temp_dir = root() / ".zarv";
    fs::create_directories(temp_dir);
    fs::path target = root() / "docs" / "REPORTS" / "REPORT-005-race.md";
    int gate[2];
    // The pipe works as a start gate: each child blocks reading it until every write end is
    // closed, then read returns at end of file.
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < racers; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)!::read(gate[0], &c, 1);  // all start together when the gate closes
            int code = 0;
            try {
                create_atomic(target, "racer " + std::to_string(i) + "\n", temp_dir);
            } catch (const std::system_error& e) {
                // Exit codes: 0 for a win, 17 for file_exists, 2 for any other system_error and 3
                // for anything else.
                code = e.code() == std::errc::file_exists ? 17 : 2;
            } catch (...) {
                code = 3;
            }
            ::_exit(code);
        }
        pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int winners = 0, exists = 0;
    int winner = -1;
    for (int i = 0; i < racers; ++i) {
        int status = 0;
        ::waitpid(pids[i], &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // Children are waited on in fork order, so the index of the winner is known and its text
        // must be the file's content.
        if (WEXITSTATUS(status) == 0) {
            ++winners;
            winner = i;
        } else if (WEXITSTATUS(status) == 17) {
            ++exists;
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(exists, racers - 1);
    // The content must be the winner's, which shows that no loser replaced the file after losing.
    EXPECT_EQ(read_file(target), "racer " + std::to_string(winner) + "\n");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_TRUE(names_in(temp_dir).empty());
}
#endif

}  // namespace
}  // namespace zarv::report
