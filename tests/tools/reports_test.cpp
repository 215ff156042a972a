// Numbered reports: the slug, the file and its header, who writes where, and
// every refusal (with whether it used up a number).
#include "tools/tools_fixture.hpp"

#include "project/project.hpp"

#include "review/review.hpp"

#include <cctype>

using namespace std::string_literals;

namespace zarv::testing {
namespace {

class ReportsTest : public ToolsTest {
protected:
    std::vector<std::string> reports(const fs::path& base) {
        std::vector<std::string> out;
        if (!fs::exists(base / "docs/REPORTS")) return out;
        for (const auto& entry : fs::directory_iterator(base / "docs/REPORTS")) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(ReportSlugTest, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\u00D6l\u00E7\u00FCm / Q3 Review!", "olcum-q3-review"},
        {"\u0131\u015F\u0131k", "isik"},
        {"!!! ???", "report"},
        {"\u4E2D\u6587\u6807\u9898", "report"},
        {"", "report"},
        {"a\u4E2Db", "ab"},
        {"\uFB01le \u2460", "file-1"},
        {std::string(59, 'a') + " b", std::string(59, 'a')},
        {std::string(58, 'a') + " bc", std::string(58, 'a') + "-b"},
        {"--Already-Slugged--", "already-slugged"},
    };
    for (const auto& [title, slug] : cases) EXPECT_EQ(tools::report_slug(title), slug) << title;
}

TEST_F(ReportsTest, WritesTheFileWithItsHeaderAndNeverCommitsIt) {
    const std::string path =
        tools::write_report(proj(), " \u00D6l\u00E7\u00FCm /\tQ3\n Review! ", "\n\n  indented\r\nline  \n\n \n", zuz());
    EXPECT_EQ(path, "docs/REPORTS/REPORT-001-olcum-q3-review.md");
    const std::string content = read_file(proj() / path);
    const std::string head = "# \u00D6l\u00E7\u00FCm / Q3 Review!\nauthor: ZUZ \u00B7 date: ";
    const std::string tail = "\n\n  indented\r\nline\n";
    ASSERT_EQ(content.size(), head.size() + 16 + tail.size()) << content;
    EXPECT_TRUE(content.starts_with(head) && content.ends_with(tail)) << content;
    // "YYYY-MM-DD HH:MM", local time, no zone.
    const std::string stamp = content.substr(head.size(), 16);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 ? ':' : '#';
        if (expected == '#') EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
        else EXPECT_EQ(stamp[i], expected) << stamp;
    }
    EXPECT_EQ(fs::status(proj() / path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(git("status --porcelain"), "?? docs/\n");
    // Same title again: a new number and file.
    EXPECT_EQ(tools::write_report(proj(), "\u00D6l\u00E7\u00FCm / Q3 Review!", "b", apm()),
              "docs/REPORTS/REPORT-002-olcum-q3-review.md");
    EXPECT_NE(read_file(proj() / "docs/REPORTS/REPORT-002-olcum-q3-review.md").find("author: APM \u00B7"),
              std::string::npos);
    // No stray temporary file anywhere.
    EXPECT_EQ(sh("find . -name '.report-*' | wc -l", proj()), "0\n");
}

TEST_F(ReportsTest, AWorkersReportGoesIntoItsWorktreeAndSharesTheCounter) {
    const std::int64_t id = add_task();
    summon(id);
    EXPECT_EQ(tools::write_report(proj(), "Root", "b", zuz()), "docs/REPORTS/REPORT-001-root.md");
    EXPECT_EQ(tools::write_report(proj(), "Mine", "b", Env{{"ZARV_TASK_ID", "task-1"}}),
              "docs/REPORTS/REPORT-002-mine.md");
    EXPECT_NE(read_file(worktree(id) / "docs/REPORTS/REPORT-002-mine.md").find("author: TASK-001 worker \u00B7"),
              std::string::npos);
    EXPECT_EQ(reports(proj()), std::vector<std::string>{"REPORT-001-root.md"});

    // A worker whose worktree is gone: refused before a number is drawn.
    const std::string before = snapshot();
    expect_tool_error([&] { tools::write_report(proj(), "T", "b", worker(7)); },
                      "No worktree for TASK-007; the report was not written.");
    expect_tool_error([&] { tools::write_report(proj(), "T", "b", Env{{"ZARV_TASK_ID", "seven"}}); },
                      "Invalid task id: 'seven'");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ReportsTest, RefusalsBeforeANumberIsDrawn) {
    const std::string before = snapshot();
    const std::vector<std::tuple<std::string, std::string, Env, std::string>> cases = {
        {" \n\t", "b", zuz(), "A report needs a title and a body; nothing was written."},
        {"T", " \n \n", zuz(), "A report needs a title and a body; nothing was written."},
        {"", "", qa(1), "A report needs a title and a body; nothing was written."},
        {"T", "b", qa(1), "QA writes no report: give your findings to qa_verdict."},
        {"T", "b", Env{{"ZARV_ROLE", "zuz_review"}}, "Give your findings to finish_review."},
        {"T", "b", Env{{"ZARV_ROLE", "apm_review"}}, "Give your findings to finish_review."},
        {"T", "a\0b"s, zuz(), "A report cannot hold a NUL character; nothing was written."},
    };
    for (const auto& [title, body, env, message] : cases)
        expect_tool_error([&, &title = title, &body = body, &env = env] { tools::write_report(proj(), title, body, env); },
                          message);
    EXPECT_EQ(snapshot(), before);
    // A NUL past the view's probe does not make the report binary.
    EXPECT_EQ(tools::write_report(proj(), "T", std::string(9000, 'x') + std::string(1, '\0') + "y", zuz()),
              "docs/REPORTS/REPORT-001-t.md");
}

TEST_F(ReportsTest, TheSizeRuleCountsTheHeaderLines) {
    std::string body;
    for (int i = 0; i < 9997; ++i) body += "l\n";
    EXPECT_EQ(tools::write_report(proj(), "Long", body, zuz()), "docs/REPORTS/REPORT-001-long.md");
    EXPECT_EQ(review::line_count(read_file(proj() / "docs/REPORTS/REPORT-001-long.md")), 10000u);
    const std::string before = snapshot();
    try {
        tools::write_report(proj(), "Long", body + "l", zuz());
        ADD_FAILURE();
    } catch (const tools::ToolError& e) {
        const std::string message = e.what();
        EXPECT_TRUE(message.starts_with("A report opens up to 512 KiB and 10,000 lines; this one has ")) << message;
        EXPECT_TRUE(message.ends_with(" bytes and 10,001 lines. Nothing was written: split it or shorten it.")) << message;
    }
    expect_tool_error([&] { tools::write_report(proj(), "Big", std::string(600000, 'x'), zuz()); },
                      "A report opens up to 512 KiB and 10,000 lines; this one has 600,046 bytes and 4 lines. Nothing "
                      "was written: split it or shorten it.");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ReportsTest, IgnoredLinkedOrTakenNamesUseUpTheirNumber) {
    commit_file(".gitignore", ".zarv/\ndocs/REPORTS/\n", "ignore reports");
    expect_tool_error([&] { tools::write_report(proj(), "T", "b", zuz()); },
                      "docs/REPORTS/REPORT-001-t.md is ignored by git (.gitignore:2:docs/REPORTS/), so it would be lost "
                      "on publish; nothing was written. Tell the user; do not edit .gitignore yourself.");
    EXPECT_FALSE(fs::exists(proj() / "docs/REPORTS"));
    commit_file(".gitignore", ".zarv/\n", "unignore");
    EXPECT_EQ(tools::write_report(proj(), "T", "b", zuz()), "docs/REPORTS/REPORT-002-t.md");

    write_file(proj() / "docs/REPORTS/REPORT-003-t.md", "theirs\n");
    expect_tool_error([&] { tools::write_report(proj(), "T", "b", zuz()); },
                      "docs/REPORTS/REPORT-003-t.md already exists and was left unchanged; call write_report again for "
                      "the next number.");
    EXPECT_EQ(read_file(proj() / "docs/REPORTS/REPORT-003-t.md"), "theirs\n");
    EXPECT_EQ(tools::write_report(proj(), "T", "b", zuz()), "docs/REPORTS/REPORT-004-t.md");

    fs::rename(proj() / "docs/REPORTS", root() / "elsewhere");
    fs::create_directory_symlink(root() / "elsewhere", proj() / "docs/REPORTS");
    expect_tool_error([&] { tools::write_report(proj(), "T", "b", zuz()); },
                      "docs/REPORTS/REPORT-005-t.md lies behind a link; zarv writes only into real folders inside the "
                      "project, so nothing was written.");
    EXPECT_FALSE(fs::exists(root() / "elsewhere/REPORT-005-t.md"));
}

}  // namespace
}  // namespace zarv::testing
