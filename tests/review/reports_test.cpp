/*
 * Tests the reports view. Header parsing takes a title from the first "# " line and an author and
 * date from an "author: … · date: …" line. A report is a .md path under docs/REPORTS. Stamps are
 * local-time file times, used when a report has no header. report_sources yields main plus each
 * live task worktree; reports merges main's reports with those the tasks changed, newest first and
 * capped; report_text serves one file and refuses anything else. FixedZone pins the time zone so
 * that stamps can be compared as text.
 */
#include "review/review.hpp"

#include "support/review_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace zarv::review {
namespace {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;
using zarv::testing::add_attempt;
using zarv::testing::add_worktree;
using zarv::testing::commit_all;
using zarv::testing::git_out;
using zarv::testing::set_task;
using zarv::testing::sh;
using zarv::testing::write_file;

const std::string DOT = "\xc2\xb7";  // U+00B7 MIDDLE DOT

// Only the first line that starts with "# " counts. If its title is blank, the result is nullopt
// and later headings are not tried. "##" and "#" without a space do not count, the title is
// trimmed, and a vertical tab or U+2028 also ends a line.
TEST(ReportHeader, Heading) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"# Title\nauthor: a", "Title"},
        {"#   Spaced title  \n", "Spaced title"},
        {"intro\n# Later\n", "Later"},
        {"## Sub\n# Real\n", "Real"},
        {"#NoBlank\n# Yes\n", "Yes"},
        {"#   \n# Later\n", std::nullopt},  // only the first "# " line counts
        {"no heading\n", std::nullopt},
        {"# a\x0b" "b\n", "a"},             // a vertical tab ends the line
        {"# a\xe2\x80\xa8" "b\n", "a"},     // so does U+2028
        {"", std::nullopt},
    };
    // heading returns an optional string, so nullopt rows check that no title was found.
    for (const auto& [header, title] : cases) EXPECT_EQ(detail::heading(header), title) << header;
}

// The line must start with lowercase "author:" at the start of a line, and the middle dot followed
// by lowercase "date:" is the separator. Spaces around the fields are optional and trimmed, and
// either field may be empty. When the author text holds a dot too, the split falls at the dot
// before "date:". The first matching line wins, trailing spaces and CR are dropped, and a hyphen
// is no separator.
TEST(ReportHeader, AuthorLine) {
    struct Case {
        std::string header;
        std::optional<std::pair<std::string, std::string>> found;
    };
    const Case cases[] = {
        {"# T\nauthor: zuz " + DOT + " date: 2024-05-01 10:00\n\nbody", {{"zuz", "2024-05-01 10:00"}}},
        {"author:zuz" + DOT + "date:2024", {{"zuz", "2024"}}},
        {"author: " + DOT + " date: 2024-05-01 10:00", {{"", "2024-05-01 10:00"}}},
        {"author: a " + DOT + " date:", {{"a", ""}}},
        {"author: a " + DOT + " date:   \n  \n", {{"a", ""}}},
        {"author: a " + DOT + " b " + DOT + " date: c", {{"a " + DOT + " b", "c"}}},
        {"author: a " + DOT + " date: b  \r\nmore", {{"a", "b"}}},
        {"# T\n\nsome text\nauthor: late " + DOT + " date: d\n", {{"late", "d"}}},
        {"author: one " + DOT + " date: 1\nauthor: two " + DOT + " date: 2", {{"one", "1"}}},
        // White space after "date:" spans lines, so the date comes from the
        // next line with text.
        {"author: a " + DOT + " date:\n\nbody", {{"a", "body"}}},
        {"author: a\n" + DOT + " date: b", {{"a", "b"}}},
        {"  author: a " + DOT + " date: b", std::nullopt},
        {"Author: a " + DOT + " date: b", std::nullopt},
        {"author: a - date: b", std::nullopt},
        {"author: a " + DOT + " Date: b", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = detail::author_line(c.header);
        // ASSERT stops the loop here, so a found/not-found mismatch is never followed by
        // dereferencing an empty optional.
        ASSERT_EQ(found.has_value(), c.found.has_value()) << c.header;
        if (found) {
            EXPECT_EQ(found->author, c.found->first) << c.header;
            EXPECT_EQ(found->date, c.found->second) << c.header;
        }
    }
}

// Case matters, both in the folder name and in the ".md" extension. The folder must be
// docs/REPORTS at the project root, and any depth below it counts.
TEST(ReportHeader, IsReport) {
    const std::pair<std::string, bool> cases[] = {
        {"docs/REPORTS/REPORT-001-a.md", true}, {"docs/REPORTS/notes.md", true},
        {"docs/REPORTS/sub/x.md", true},        {"docs/REPORTS/x.txt", false},
        {"docs/reports/x.md", false},           {"docs/REPORTS.md", false},
        {"docs/REPORTS/x.MD", false},           {"other/docs/REPORTS/x.md", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(detail::is_report(path), expected) << path;
}

// The host's time zone fixed for a test: five and a half hours east of UTC.
class FixedZone : public zarv::testing::IsolatedTest {
protected:
    // The old TZ is saved so that TearDown can restore it. In POSIX TZ syntax "XST-5:30" means
    // local time is UTC plus 5:30, and tzset makes later local-time conversions use it.
    void SetUp() override {
        IsolatedTest::SetUp();
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
        setenv("TZ", "XST-5:30", 1);
        ::tzset();
    }
    // Puts TZ back, or removes it when it was unset, and calls tzset again so that later tests see
    // the host's zone.
    void TearDown() override {
        if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1);
        else unsetenv("TZ");
        ::tzset();
        IsolatedTest::TearDown();
    }
    // Sets both access and modification times. AT_SYMLINK_NOFOLLOW changes a link's own times
    // rather than its target's, which the link.md row needs.
    static void set_mtime(const fs::path& path, time_t seconds) {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

private:
    std::optional<std::string> saved_tz_;
};

// Stamps show minutes only, and fractions of a second are dropped: .999 stays in the same minute.
// Epoch zero shows the zone's 05:30 offset.
TEST_F(FixedZone, StampIsLocalTime) {
    EXPECT_EQ(detail::stamp(1700000000.0), "2023-11-15 03:43");  // 22:13:20 UTC
    EXPECT_EQ(detail::stamp(1700000000.999), "2023-11-15 03:43");
    EXPECT_EQ(detail::stamp(0.0), "1970-01-01 05:30");
}

constexpr time_t OLD = 1700000000;  // "2023-11-15 03:43" here

// Main holds headed reports, a note with no header, a binary file, a symlink, and three committed
// files that are then deleted or replaced by a FIFO and a folder. There is also a lowercase
// docs/reports folder. Twelve tasks are created: 9, 11 and 12 are left RUNNING and 10 ends DONE.
// Task 9 has committed, uncommitted and ignored changes, task 12 a rename and an edit, task 10 a
// worktree, and task 11 a worktree with no attempt.
class Reports : public FixedZone {
protected:
    void SetUp() override {
        FixedZone::SetUp();
        project_ = root() / "project";
        zarv::testing::make_project(project_);
        put("REPORT-001-alpha.md", "# Alpha report\nauthor: zuz " + DOT + " date: 2024-05-01 10:00\n\nBody\n");
        put("REPORT-004-moved.md", "# Moved\nauthor: zuz " + DOT + " date: 2024-04-01 00:00\n");
        put("REPORT-005-same.md", "# Same\nauthor: zuz " + DOT + " date: 2024-06-01 12:00\nmain\n");
        put("sub/notes.md", "just notes\n");
        // The content holds NUL bytes, so it is written with an explicit length; report_text later
        // serves it as binary.
        put("image.png", std::string("\x89PNG\0\0", 6));
        put("was-fifo.md", "# Soon a pipe\n");
        put("was-file.md", "# Soon a folder\n");
        put("deleted.md", "# Deleted\n");
        write_file(project_ / "docs/reports/lower.md", "# Other folder\n");
        // The link points outside docs/REPORTS; its row has a null size and the time set below.
        fs::create_symlink("../../README.md", project_ / "docs/REPORTS/link.md");
        start_ = commit_all(project_, "reports");
        // These changes are made after the commit, so git still lists the paths while the disk
        // holds no file, a FIFO or a folder; none of them shows up in the listing.
        fs::remove(project_ / "docs/REPORTS/deleted.md");
        fs::remove(project_ / "docs/REPORTS/was-fifo.md");
        ASSERT_EQ(::mkfifo((project_ / "docs/REPORTS/was-fifo.md").c_str(), 0600), 0);
        fs::remove(project_ / "docs/REPORTS/was-file.md");
        fs::create_directories(project_ / "docs/REPORTS/was-file.md");
        // Files without a header are dated by their modification time, so OLD fixes the date in
        // their rows.
        set_mtime(project_ / "docs/REPORTS/sub/notes.md", OLD);
        set_mtime(project_ / "docs/REPORTS/link.md", OLD);

        // The tasks get ids 1 to 12 in order; the numbers below rely on that.
        for (int i = 1; i <= 12; ++i) db::insert_task(project_, "task " + std::to_string(i), "worker", "body");
        for (int task : {9, 10, 11, 12}) set_task(project_, task, TaskStatus::RUNNING);
        set_task(project_, 10, TaskStatus::DONE);

        fs::path nine = add_worktree(project_, 9);
        put_in(nine, "REPORT-005-same.md", "# Same\nauthor: zuz " + DOT + " date: 2024-06-01 12:00\nnine\n");
        // The deletion in task nine gives no row, because only reports that exist in a task are
        // listed.
        fs::remove(nine / "docs/REPORTS/sub/notes.md");
        commit_all(nine, "task nine");
        // Edits after the commit are still listed, so a task's working tree is read and not only
        // its commits.
        put_in(nine, "REPORT-001-alpha.md", "# Alpha edited\nauthor: worker " + DOT + " date: 2024-05-02 08:00\n");
        put_in(nine, "REPORT-006-nine.md", "# Nine\nauthor: worker " + DOT + " date: 2024-07-01 09:00\n");
        // The draft file is ignored by this .gitignore, so it never appears even though its date
        // would put it first.
        write_file(nine / ".gitignore", ".zarv/\ndocs/REPORTS/*.draft.md\n");
        put_in(nine, "x.draft.md", "# Draft\nauthor: w " + DOT + " date: 2030-01-01 00:00\n");
        // An ACTIVE attempt gives task nine its start commit, and so its fork point.
        add_attempt(project_, 9, start_, SessionStatus::ACTIVE);

        fs::path twelve = add_worktree(project_, 12);
        // The renamed path is listed for task twelve, under the new name and with the old header.
        sh("git mv docs/REPORTS/REPORT-004-moved.md docs/REPORTS/REPORT-004-renamed.md", twelve);
        commit_all(twelve, "task twelve");
        // Only the body differs from main, yet the file counts as changed and gets its own row.
        put_in(twelve, "REPORT-005-same.md", "# Same\nauthor: zuz " + DOT + " date: 2024-06-01 12:00\ntwelve\n");
        add_attempt(project_, 12, start_, SessionStatus::ACTIVE);

        fs::path ten = add_worktree(project_, 10);
        put_in(ten, "REPORT-007-done.md", "# Done task\n");
        // Task 10 is DONE, so its worktree is not a source, even with a new report in it.
        add_attempt(project_, 10, start_, SessionStatus::COMPLETED, start_);

        // Task 11 is a source with no start commit, so it lists nothing.
        add_worktree(project_, 11);  // live, but never summoned: no start commit
    }

    void put(const std::string& rel, const std::string& content) { put_in(project_, rel, content); }
    static void put_in(const fs::path& base, const std::string& rel, const std::string& content) {
        write_file(base / "docs/REPORTS" / rel, content);
    }

    // Builds an expected row. A task row names the task's worktree as its source with status
    // "running", while a main row has null task_id and status. The size is read from the file on
    // disk, or null for a link.
    Json row(const SourceId& source, const std::string& rel, const std::string& title, Json author,
             const std::string& date, bool link = false) {
        Json r = Json::object();
        const std::int64_t* task = std::get_if<std::int64_t>(&source);
        fs::path base = task ? project_ / ".zarv/worktrees" / db::format_task_id(*task) : project_;
        r["source"] = task ? Json(*task) : Json(std::get<std::string>(source));
        r["task_id"] = task ? Json(db::format_task_id(*task)) : Json(nullptr);
        r["status"] = task ? Json("running") : Json(nullptr);
        r["path"] = "docs/REPORTS/" + rel;
        r["title"] = title;
        r["author"] = author;
        r["date"] = date;
        r["size"] = link ? Json(nullptr) : Json(static_cast<std::int64_t>(fs::file_size(base / "docs/REPORTS" / rel)));
        return r;
    }

    fs::path project_;
    std::string start_;
};

TEST_F(Reports, SourcesAreMainThenLiveTasksWithWorktrees) {
    std::vector<ReportSource> sources = report_sources(project_);
    // Main first, then running tasks with worktrees in id order; DONE task 10 and the tasks
    // without worktrees are left out.
    ASSERT_EQ(sources.size(), 4u);
    EXPECT_EQ(sources[0], (ReportSource{std::string("main"), project_, std::nullopt, std::nullopt}));
    EXPECT_EQ(sources[1].source, SourceId(std::int64_t{9}));
    EXPECT_EQ(sources[1].root, project_ / ".zarv/worktrees/TASK-009");
    EXPECT_EQ(sources[1].start_commit, start_);
    ASSERT_TRUE(sources[1].task.has_value());
    EXPECT_EQ(sources[1].task->id, 9);
    EXPECT_EQ(sources[2].source, SourceId(std::int64_t{11}));
    // Task 11 is still a source even though it has no start commit.
    EXPECT_EQ(sources[2].start_commit, std::nullopt);
    EXPECT_EQ(sources[3].source, SourceId(std::int64_t{12}));
}

// Rows sort by date, newest first; rows with equal dates come in the order this list fixes. Each
// task adds only the reports it changed relative to its fork point.
TEST_F(Reports, ListsMainAndWhatLiveTasksChangedNewestFirst) {
    const std::int64_t nine = 9, twelve = 12;
    Json expected = Json::array({
        row(nine, "REPORT-006-nine.md", "Nine", "worker", "2024-07-01 09:00"),
        row(std::string("main"), "REPORT-005-same.md", "Same", "zuz", "2024-06-01 12:00"),
        row(twelve, "REPORT-005-same.md", "Same", "zuz", "2024-06-01 12:00"),
        row(nine, "REPORT-005-same.md", "Same", "zuz", "2024-06-01 12:00"),
        row(nine, "REPORT-001-alpha.md", "Alpha edited", "worker", "2024-05-02 08:00"),
        row(std::string("main"), "REPORT-001-alpha.md", "Alpha report", "zuz", "2024-05-01 10:00"),
        row(std::string("main"), "REPORT-004-moved.md", "Moved", "zuz", "2024-04-01 00:00"),
        row(twelve, "REPORT-004-renamed.md", "Moved", "zuz", "2024-04-01 00:00"),
        row(std::string("main"), "link.md", "link.md", nullptr, "2023-11-15 03:43", true),
        row(std::string("main"), "sub/notes.md", "notes.md", nullptr, "2023-11-15 03:43"),
    });
    Json reply = reports(project_);
    EXPECT_EQ(reply["more"], false);
    // Indented output makes a failing count easier to read.
    ASSERT_EQ(reply["reports"].size(), expected.size()) << json_text::dump(reply, json_text::Style::Indented);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(json_text::dump(reply["reports"][i]), json_text::dump(expected[i])) << i;
}

TEST_F(Reports, ReportText) {
    auto text_of = [&](const SourceId& source, const std::string& path) {
        return report_text(project_, source, path)["text"].get<std::string>();
    };
    const std::string alpha = "docs/REPORTS/REPORT-001-alpha.md";
    // The same path is read from each source's own tree.
    EXPECT_EQ(text_of(std::string("main"), alpha),
              "# Alpha report\nauthor: zuz " + DOT + " date: 2024-05-01 10:00\n\nBody\n");
    EXPECT_EQ(text_of(std::int64_t{9}, alpha), "# Alpha edited\nauthor: worker " + DOT + " date: 2024-05-02 08:00\n");
    // A task without a start commit lists nothing but is still read.
    EXPECT_EQ(text_of(std::int64_t{11}, alpha),
              "# Alpha report\nauthor: zuz " + DOT + " date: 2024-05-01 10:00\n\nBody\n");
    // Any file under the folder that git lists is served.
    EXPECT_EQ(report_text(project_, std::string("main"), "docs/REPORTS/image.png")["kind"], "binary");

    struct Refusal {
        SourceId source;
        std::string path;
        std::string message;
    };
    // The folder itself, paths outside docs/REPORTS and the lowercase folder are not reports. A
    // ".." path and a FIFO are not files of the project. A DONE task, an unknown id, a task with
    // no worktree folder and an id given as text all have no worktree.
    const Refusal refusals[] = {
        {std::string("main"), "docs/REPORTS", "Not a report."},
        {std::string("main"), "docs/other.md", "Not a report."},
        {std::string("main"), "docs/reports/lower.md", "Not a report."},
        {std::string("main"), "docs/REPORTS/../README.md", "Not a file of this project."},
        {std::string("main"), "docs/REPORTS/was-fifo.md", "Not a file of this project."},
        {std::int64_t{10}, alpha, "That task has no worktree."},  // done
        {std::int64_t{99}, alpha, "That task has no worktree."},
        {std::int64_t{3}, alpha, "That task has no worktree."},   // no worktree folder
        {std::string("9"), alpha, "That task has no worktree."},  // a number as text
    };
    for (const auto& r : refusals) {
        try {
            report_text(project_, r.source, r.path);
            ADD_FAILURE() << "served " << r.path;
        } catch (const ReviewError& e) {
            EXPECT_EQ(std::string(e.what()), r.message) << r.path;
        }
    }
}

// While a merge is in progress in a task's worktree, fork_point with true uses main's tip, the
// commit being merged. With false it keeps the recorded start.
TEST_F(Reports, LiveForkPointPrefersAnUnfinishedMerge) {
    fs::path twelve = project_ / ".zarv/worktrees/TASK-012";
    write_file(project_ / "main.txt", "main\n");
    sh("git add main.txt && git commit -q -m 'main moves on'", project_);
    std::string main_tip = git_out(project_, "rev-parse HEAD");
    // Before the merge, the fork point is still the start commit.
    EXPECT_EQ(detail::fork_point(twelve, "HEAD", true), start_);
    sh("git merge -q --no-commit --no-ff main", twelve);
    EXPECT_EQ(detail::fork_point(twelve, "HEAD", true), main_tip);
    EXPECT_EQ(detail::fork_point(twelve, "HEAD", false), start_);
}

// 501 headed reports get distinct, rising times: hour (i/60)%10 and minute i%60, so i = 500 gives
// 08:20. Sorted newest first and cut at REPORTS_CAP, the reply keeps r-500 down to r-001 and sets
// more. With one report removed, exactly the cap remains and more is false.
TEST_F(FixedZone, RowLimit) {
    fs::path project = root() / "project";
    zarv::testing::make_project(project);
    for (int i = 0; i <= 500; ++i) {
        char date[32];
        std::snprintf(date, sizeof date, "2024-01-%02d %02d:%02d", 1 + i / 600, (i / 60) % 10, i % 60);
        char name[32];
        std::snprintf(name, sizeof name, "r-%03d.md", i);
        write_file(project / "docs/REPORTS" / name, "# R\nauthor: a " + DOT + " date: " + date + "\n");
    }
    Json reply = reports(project);
    ASSERT_EQ(reply["reports"].size(), REPORTS_CAP);
    EXPECT_EQ(reply["more"], true);
    EXPECT_EQ(reply["reports"][0]["path"], "docs/REPORTS/r-500.md");
    EXPECT_EQ(reply["reports"][499]["path"], "docs/REPORTS/r-001.md");

    fs::remove(project / "docs/REPORTS/r-000.md");
    reply = reports(project);
    EXPECT_EQ(reply["reports"].size(), REPORTS_CAP);
    EXPECT_EQ(reply["more"], false);
}

// A project with no docs/REPORTS folder gives an empty list, not an error.
TEST_F(FixedZone, EmptyProjectHasNoReports) {
    fs::path project = root() / "project";
    zarv::testing::make_project(project);
    EXPECT_EQ(json_text::dump(reports(project)), "{\"reports\": [], \"more\": false}");
}

}  // namespace
}  // namespace zarv::review
