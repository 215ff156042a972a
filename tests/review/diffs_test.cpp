/*
 * Tests the review diff views against real git repositories. diff_source picks, for a task, either
 * a Source (a key, a base commit and a tip commit) or a text saying why no diff exists. diff_list
 * lists the changed paths with A, M or D, and diff_file serves one path as text, binary sizes or
 * too_large. diff_file is answered with source_changed and the current key instead when the key it
 * is given is stale. Each test builds tasks, attempts and worktrees through the support helpers,
 * then compares dumped JSON, so key order and exact values matter.
 */
#include "review/review.hpp"

#include "git/git_read.hpp"
#include "support/review_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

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
using zarv::testing::shq;
using zarv::testing::write_file;

// Each test starts from a fresh project under its own isolated root, so task ids and commits never
// carry over between tests.
class Diffs : public zarv::testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        project_ = root() / "project";
        zarv::testing::make_project(project_);
    }

    // Tasks are numbered in insertion order within a test; format_task_id turns such a number into
    // the text the replies quote.
    std::int64_t new_task() { return db::insert_task(project_, "a task", "worker", "body"); }

    std::string head() { return git_out(project_, "rev-parse HEAD"); }

    // Folds diff_source's variant into one string, the reason text or "source " plus the key, so
    // that table rows can compare either outcome as text.
    std::string reason(std::int64_t task) {
        DiffSource source = diff_source(project_, task);
        if (auto* text = std::get_if<std::string>(&source)) return *text;
        return "source " + std::get<Source>(source).key;
    }

    // git's own diff of one file, as the view asks for it.
    std::string git_diff(const Source& source, const std::string& path) {
        // The flags keep user configuration out of git's output: no colour, no external diff
        // driver or textconv, renames off so that a move stays a delete and an add, and three
        // lines of context. The path is quoted by shq, and the tests expect the view's text to
        // equal this byte for byte.
        return sh("git diff --no-color --no-ext-diff --no-textconv --no-renames -U3 " + source.base + " " +
                      source.tip + " -- " + shq(path),
                  project_);
    }

    fs::path project_;
};

// Table-driven: each row gets a new task with the given status, an optional attempt started at the
// current HEAD with an optional submission commit, and an optional merge commit. Then the reason,
// diff_list and diff_file must all report the same text.
TEST_F(Diffs, EveryStateWithoutADiffSaysWhy) {
    const std::string start = head();
    struct Case {
        TaskStatus status;
        std::optional<SessionStatus> attempt;
        std::optional<std::string> submission;
        std::optional<std::string> merge;
        std::string expected;  // "{}" is the task's id
    };
    // A well-formed commit name that no object in the test repository has; the reason quotes only
    // its first eight characters.
    const std::string missing = "0123456789abcdef0123456789abcdef01234567";
    // In these rows a submission on an ACTIVE or ABORTED attempt still gives the no-submission
    // text, while COMPLETED and CLOSED attempts are used; the two "source" rows point at real
    // commits.
    const Case cases[] = {
        {TaskStatus::PENDING, {}, {}, {}, "{} has not been summoned; it has no changes yet."},
        {TaskStatus::RUNNING, SessionStatus::ACTIVE, {}, {}, "{} is running; its work is not submitted yet."},
        {TaskStatus::REJECTED, {}, {}, {}, "{} was rejected; its submission is no longer under review."},
        {TaskStatus::SUSPENDED, {}, {}, {}, "{} is suspended; nothing is submitted."},
        {TaskStatus::CANCELLED, {}, {}, {}, "{} was cancelled; it has no diff."},
        {TaskStatus::AWAITING_PUBLICATION, {}, {}, {}, "{} has no recorded submission (finished before v0.3.2)."},
        {TaskStatus::CHECKING, SessionStatus::ACTIVE, start, {},
         "{} has no recorded submission (finished before v0.3.2)."},
        {TaskStatus::CHECKING, SessionStatus::ABORTED, start, {},
         "{} has no recorded submission (finished before v0.3.2)."},
        {TaskStatus::CHECKING, SessionStatus::COMPLETED, {}, {},
         "{} has no recorded submission (finished before v0.3.2)."},
        {TaskStatus::CHECKING, SessionStatus::COMPLETED, missing, {},
         "{}'s recorded commit 01234567 is not in this repository."},
        {TaskStatus::DONE, {}, {}, {}, "{} has no recorded merge commit."},
        {TaskStatus::DONE, {}, {}, missing, "{}'s recorded commit 01234567 is not in this repository."},
        {TaskStatus::AWAITING_PUBLICATION, SessionStatus::CLOSED, start, {}, "source"},
        {TaskStatus::DONE, {}, {}, start, "source"},
    };
    for (const auto& c : cases) {
        std::int64_t task = new_task();
        std::string id = db::format_task_id(task);
        SCOPED_TRACE(id);
        // Every attempt here records the current HEAD as its start commit, so base and submission
        // can coincide.
        if (c.attempt) add_attempt(project_, task, start, *c.attempt, c.submission);
        set_task(project_, task, c.status, c.merge);
        std::string expected = c.expected;
        // A source key holds the session id and commit names, so those rows check only its prefix.
        if (expected == "source") {
            // rfind with position 0 only matches at the start, which makes this a prefix test.
            EXPECT_EQ(reason(task).rfind("source ", 0), 0u) << reason(task);
            continue;
        }
        // Fills in the task's id, so "{} was cancelled; ..." becomes that id followed by the rest
        // of the sentence.
        expected.replace(expected.find("{}"), 2, id);
        EXPECT_EQ(reason(task), expected);
        // Without a source, diff_list answers with the reason alone and no source key.
        EXPECT_EQ(json_text::dump(diff_list(project_, task)),
                  json_text::dump(Json::object({{"unavailable", expected}})));
        // Any key, here a made-up merge key with path "a", is answered with source_changed and the
        // same reason; the path is never looked up.
        EXPECT_EQ(json_text::dump(diff_file(project_, task, "merge:x", "a")),
                  json_text::dump(Json::object({{"source_changed", true}, {"unavailable", expected}})));
    }
}

// An id with no task row is refused, and the message pads the number to three digits: 99 becomes
// TASK-099.
TEST_F(Diffs, UnknownTaskIsRefused) {
    try {
        diff_list(project_, 99);
        FAIL() << "no refusal";
    } catch (const ReviewError& e) {
        EXPECT_STREQ(e.what(), "No such task: TASK-099");
    }
}

TEST_F(Diffs, StoredCommitTextsNeverBecomeGitOptions) {
    fs::path trap = root() / "written-by-git";
    std::int64_t done = new_task();
    // The merge commit of a DONE task is stored as option-like text.
    set_task(project_, done, TaskStatus::DONE, "--output=" + trap.string());
    // The reason quotes the first eight characters of the stored text, here "--output".
    EXPECT_EQ(reason(done), db::format_task_id(done) + "'s recorded commit --output is not in this repository.");

    std::int64_t checking = new_task();
    // Both the start commit and the submission are option-like, so every commit the CHECKING path
    // touches is tried.
    add_attempt(project_, checking, "--output=" + trap.string(), SessionStatus::COMPLETED,
                "--output=" + trap.string());
    set_task(project_, checking, TaskStatus::CHECKING);
    EXPECT_EQ(reason(checking),
              db::format_task_id(checking) + "'s recorded commit --output is not in this repository.");
    EXPECT_FALSE(fs::exists(trap));
}

// Commits a base with assorted files, then commits one submission in the task's worktree that
// covers each kind of change. These are an edit, a rename, a delete, binary add, modify and
// delete, a file turned into a symlink, a decomposed Unicode name, diffs of exactly 10,000 and
// 10,001 lines, and a long line of control bytes. A COMPLETED attempt and AWAITING_PUBLICATION
// status make the submission the source.
class SubmittedTask : public Diffs {
protected:
    void SetUp() override {
        Diffs::SetUp();
        write_file(project_ / "README.md", "hello\nworld\n");
        write_file(project_ / "old-name.txt", "move me\n");
        write_file(project_ / "delete-me.txt", "bye\n");
        // The length argument is needed because the content holds NUL bytes; this file is 6 bytes,
        // and its newer version below is 8.
        write_file(project_ / "bin-mod.bin", std::string("\0\1\2old", 6));
        write_file(project_ / "bin-del.bin", std::string("\0\1\2\3\4", 5));
        write_file(project_ / "link-me.txt", "soon a link\n");
        start_ = commit_all(project_, "base files");

        task_ = new_task();
        fs::path wt = add_worktree(project_, task_);
        write_file(wt / "README.md", "hello\nthere\n");
        sh("git mv old-name.txt new-name.txt", wt);
        fs::remove(wt / "delete-me.txt");
        write_file(wt / "new.bin", std::string("\0new binary", 11));
        write_file(wt / "bin-mod.bin", std::string("\0\1\2newer", 8));
        fs::remove(wt / "bin-del.bin");
        fs::remove(wt / "link-me.txt");
        // Replacing a file by a symlink is listed as a modification (M), not as a delete and an
        // add.
        fs::create_symlink("README.md", wt / "link-me.txt");
        // The name is written decomposed, so git reports it in that spelling.
        write_file(wt / "cafe\xcc\x81.txt", "decomposed name\n");
        // A new file of N lines has a diff of N + 6 lines.
        std::string lines;
        // By the rule above, 9,994 lines give ten-k.txt a diff of exactly 10,000 lines, and
        // big.txt's one extra line makes 10,001.
        for (int i = 0; i < 9994; ++i) lines += "line " + std::to_string(i) + "\n";
        write_file(wt / "ten-k.txt", lines);
        write_file(wt / "big.txt", lines + "one more\n");
        // One line of 400,000 control bytes stays inside the byte and line limits, but each byte
        // grows to several characters once escaped in JSON.
        write_file(wt / "ctrl.txt", std::string(400000, '\x01') + "\n");
        submission_ = commit_all(wt, "work");
        session_ = add_attempt(project_, task_, start_, SessionStatus::COMPLETED, submission_);
        set_task(project_, task_, TaskStatus::AWAITING_PUBLICATION);
        // A submission key is "submission:<session>:<base>:<tip>", and diff_file compares the key
        // it is given against this exact text.
        key_ = "submission:" + std::to_string(session_) + ":" + start_ + ":" + submission_;
    }

    // Always asks with the current key, so replies are never source_changed.
    Json file(const std::string& path) { return diff_file(project_, task_, key_, path); }

    std::string start_, submission_, key_;
    std::int64_t task_ = 0, session_ = 0;
};

// Paths come in byte order, so uppercase "README.md" comes before "big.txt". With renames off, the
// move shows as old-name D and new-name A.
TEST_F(SubmittedTask, ListsChangedFilesSortedWithMovesAsDeleteAndAdd) {
    // The branch forked at start_, so start_ is the base and the submission is the tip.
    EXPECT_EQ(diff_source(project_, task_), DiffSource(Source{key_, start_, submission_}));
    const std::pair<const char*, const char*> files[] = {
        {"README.md", "M"},     {"big.txt", "A"},       {"bin-del.bin", "D"},  {"bin-mod.bin", "M"},
        {"cafe\xcc\x81.txt", "A"}, {"ctrl.txt", "A"},    {"delete-me.txt", "D"}, {"link-me.txt", "M"},
        {"new-name.txt", "A"},  {"new.bin", "A"},       {"old-name.txt", "D"},  {"ten-k.txt", "A"},
    };
    Json expected_files = Json::array();
    for (const auto& [path, change] : files) expected_files.push_back(Json::object({{"path", path}, {"change", change}}));
    Json expected = Json::object({{"source", key_}, {"files", expected_files}});
    EXPECT_EQ(json_text::dump(diff_list(project_, task_)), json_text::dump(expected));
}

TEST_F(SubmittedTask, FileDiffs) {
    const Source source{key_, start_, submission_};
    // Every file reply starts with source, path and change, in that order; the kind-specific
    // fields follow.
    auto head_of = [&](const std::string& path, const std::string& change) {
        return Json::object({{"source", key_}, {"path", path}, {"change", change}});
    };

    Json text = head_of("README.md", "M");
    text["kind"] = "text";
    // A text reply carries git's diff unchanged.
    text["diff"] = git_diff(source, "README.md");
    EXPECT_EQ(json_text::dump(file("README.md")), json_text::dump(text));
    EXPECT_EQ(file("old-name.txt")["kind"], "text");
    // A diff of exactly the line limit is still served as text.
    EXPECT_EQ(file("ten-k.txt")["kind"], "text");  // exactly 10,000 lines

    struct Binary {
        const char* path;
        const char* change;
        Json old_size;
        Json new_size;
    };
    // Sizes are byte counts of each side, null where that side does not exist: an added file has
    // no old side and a deleted one no new side.
    const Binary binaries[] = {
        {"new.bin", "A", nullptr, 11},
        {"bin-del.bin", "D", 5, nullptr},
        {"bin-mod.bin", "M", 6, 8},
    };
    for (const auto& b : binaries) {
        Json expected = head_of(b.path, b.change);
        expected["kind"] = "binary";
        expected["sizes"] = Json::object({{"old", b.old_size}, {"new", b.new_size}});
        EXPECT_EQ(json_text::dump(file(b.path)), json_text::dump(expected)) << b.path;
    }

    // 10,001 lines: cut to the first 10,000, and that is the size shown.
    std::string big = git_diff(source, "big.txt");
    Json too_long = head_of("big.txt", "A");
    too_long["kind"] = "too_large";
    // The size shown is the length after cut trims the diff to DIFF_BYTES and DIFF_LINES, not the
    // full diff's length.
    too_long["size"] = git_read::detail::cut(big, DIFF_BYTES, DIFF_LINES).size();
    EXPECT_EQ(json_text::dump(file("big.txt")), json_text::dump(too_long));
    // Checks that the cut really shortened the diff, so the limit was reached.
    EXPECT_LT(too_long["size"].get<std::size_t>(), big.size());

    // Within the byte and line limits, but past the reply cap once escaped.
    std::string controls = git_diff(source, "ctrl.txt");
    Json escaped = head_of("ctrl.txt", "A");
    escaped["kind"] = "too_large";
    // Nothing is cut here, so the size shown is the whole diff's length.
    escaped["size"] = controls.size();
    EXPECT_EQ(json_text::dump(file("ctrl.txt")), json_text::dump(escaped));
}

// A path must equal a changed path as listed. The precomposed spelling of the decomposed name, a
// prefix such as "README", an unchanged file and the empty path are all refused.
TEST_F(SubmittedTask, RefusesPathsThatDidNotChange) {
    const std::string refused[] = {"nope.txt", "caf\xc3\xa9.txt" /* NFC of a name git reports decomposed */,
                                   "README", ""};
    for (const auto& path : refused) {
        try {
            file(path);
            ADD_FAILURE() << "served " << path;
        } catch (const ReviewError& e) {
            EXPECT_STREQ(e.what(), "Not a changed file of this task.") << path;
        }
    }
    // The decomposed spelling that git reports is served.
    EXPECT_EQ(file("cafe\xcc\x81.txt")["kind"], "text");
}

// A key for another session and other commits gets only source_changed and the current key, so the
// caller can ask again.
TEST_F(SubmittedTask, AnOlderSourceKeyIsAnsweredWithTheCurrentOne) {
    Json reply = diff_file(project_, task_, "submission:1:abc:def", "README.md");
    EXPECT_EQ(json_text::dump(reply), json_text::dump(Json::object({{"source_changed", true}, {"source", key_}})));
}

// Once the branch is merged with --no-ff and the task is DONE with that merge, the source becomes
// the merge: the first parent is the base and the merge is the tip. Main gained nothing else in
// between, so the file list stays the same.
TEST_F(SubmittedTask, ADoneTaskShowsItsMerge) {
    Json before = diff_list(project_, task_);
    // The task's branch is named worker/ plus the task id.
    sh("git merge -q --no-ff -m merge " + shq("worker/" + db::format_task_id(task_)), project_);
    std::string merge = head();
    set_task(project_, task_, TaskStatus::DONE, merge);

    EXPECT_EQ(diff_source(project_, task_), DiffSource(Source{"merge:" + merge, merge + "^1", merge}));
    Json after = diff_list(project_, task_);
    EXPECT_EQ(after["source"], "merge:" + merge);
    EXPECT_EQ(json_text::dump(after["files"]), json_text::dump(before["files"]));
    Json sizes = diff_file(project_, task_, "merge:" + merge, "bin-mod.bin")["sizes"];
    // Binary sizes are read from the merge's two sides, and they agree with the submission's.
    EXPECT_EQ(json_text::dump(sizes), "{\"old\": 6, \"new\": 8}");
    // The submission key is no longer current.
    EXPECT_EQ(diff_file(project_, task_, key_, "README.md")["source_changed"], true);
}

// Main moves on after the fork, and the branch merges main before its own work. The base in the
// key is main's tip, not the recorded start, so main-only.txt, which reached the branch through
// that merge, is not listed.
TEST_F(Diffs, ForkPointFollowsMainMergedIntoTheBranch) {
    write_file(project_ / "shared.txt", "base\n");
    std::string start = commit_all(project_, "base");
    std::int64_t task = new_task();
    fs::path wt = add_worktree(project_, task);
    write_file(project_ / "main-only.txt", "main moved on\n");
    std::string main_tip = commit_all(project_, "main work");
    sh("git merge -q --no-edit main", wt);
    write_file(wt / "task.txt", "task work\n");
    std::string submission = commit_all(wt, "task work");
    std::int64_t session = add_attempt(project_, task, start, SessionStatus::COMPLETED, submission);
    set_task(project_, task, TaskStatus::CHECKING);

    std::string key = "submission:" + std::to_string(session) + ":" + main_tip + ":" + submission;
    Json expected = Json::object(
        {{"source", key}, {"files", Json::array({Json::object({{"path", "task.txt"}, {"change", "A"}})})}});
    EXPECT_EQ(json_text::dump(diff_list(project_, task)), json_text::dump(expected));
}

// An orphan commit shares no history with main, so the recorded start commit is used as the base,
// and the diff shows everything that differs from it.
TEST_F(Diffs, WithoutSharedHistoryTheStartCommitIsTheBase) {
    std::string start = head();
    write_file(root() / "only.txt", "orphan\n");
    std::string blob = git_out(project_, "hash-object -w " + shq((root() / "only.txt").string()));
    // mktree reads ls-tree lines, "<mode> blob <object>\t<path>", from the here-document.
    std::string tree = git_out(project_, "mktree <<'EOF'\n100644 blob " + blob + "\tonly.txt\nEOF");
    // commit-tree with no parent makes a root commit, so the submission has no ancestor in common
    // with start.
    std::string orphan = git_out(project_, "commit-tree " + tree + " -m orphan");
    std::int64_t task = new_task();
    std::int64_t session = add_attempt(project_, task, start, SessionStatus::COMPLETED, orphan);
    set_task(project_, task, TaskStatus::AWAITING_PUBLICATION);

    EXPECT_EQ(diff_source(project_, task),
              DiffSource(Source{"submission:" + std::to_string(session) + ":" + start + ":" + orphan, start, orphan}));
    Json files = diff_list(project_, task)["files"];
    // The .gitignore that make_project committed is missing from the orphan tree, so it shows as
    // deleted.
    EXPECT_EQ(json_text::dump(files), "[{\"path\": \".gitignore\", \"change\": \"D\"}, "
                                      "{\"path\": \"only.txt\", \"change\": \"A\"}]");
}

TEST_F(Diffs, ChangedFileListLimits) {
    const std::string start = head();
    // Each "A\0<path>\0" entry of 253-byte paths takes 256 bytes: 4096 of
    // them fill the listing cap exactly.
    std::int64_t exact = new_task();
    // At 4,096 entries of 256 bytes each, the list is 1,048,576 bytes, which this case treats as
    // exactly the cap.
    fs::path wt = add_worktree(project_, exact);
    std::vector<std::string> names;
    for (int i = 0; i < 4096; ++i) {
        std::string number = std::to_string(10000 + i);
        // Five digits plus 248 'p' characters make each name 253 bytes and keep every name unique.
        names.push_back(number + std::string(253 - number.size(), 'p'));
        write_file(wt / names.back(), "");
    }
    std::string at_cap = commit_all(wt, "at the cap");
    add_attempt(project_, exact, start, SessionStatus::COMPLETED, at_cap);
    set_task(project_, exact, TaskStatus::CHECKING);
    Json listing = diff_list(project_, exact);
    ASSERT_TRUE(listing.contains("files")) << json_text::dump(listing).substr(0, 200);
    EXPECT_EQ(listing["files"].size(), 4096u);

    // One byte more.
    std::int64_t over = new_task();
    fs::path wt_over = add_worktree(project_, over);
    for (const auto& name : names) write_file(wt_over / name, "");
    // Lengthening one name by a byte puts the whole list one byte past the cap.
    fs::rename(wt_over / names[0], wt_over / (names[0] + "x"));
    std::string past_cap = commit_all(wt_over, "past the cap");
    std::int64_t session = add_attempt(project_, over, start, SessionStatus::COMPLETED, past_cap);
    set_task(project_, over, TaskStatus::CHECKING);
    std::string key = "submission:" + std::to_string(session) + ":" + start + ":" + past_cap;
    // A list past the cap is answered with too_many and the key, and no files.
    EXPECT_EQ(json_text::dump(diff_list(project_, over)),
              json_text::dump(Json::object({{"source", key}, {"too_many", true}})));
    try {
        // Past the cap no file is served, even one that did change.
        diff_file(project_, over, key, names[1]);
        ADD_FAILURE() << "served a file of a listing past its cap";
    } catch (const ReviewError& e) {
        EXPECT_STREQ(e.what(), "Not a changed file of this task.");
    }

    // Well within the byte cap, but past the reply cap once escaped: names of
    // two-byte characters take six characters each in JSON.
    std::int64_t wide = new_task();
    fs::path wt_wide = add_worktree(project_, wide);
    std::string e_acute;
    for (int i = 0; i < 123; ++i) e_acute += "\xc3\xa9";
    // Each name is four digits plus 246 bytes, so 2,800 entries take about 708,400 bytes. Escaped,
    // each name becomes 742 characters, about 2,077,600 in all, which passes the reply cap.
    for (int i = 0; i < 2800; ++i) write_file(wt_wide / (std::to_string(1000 + i) + e_acute), "");
    std::string escaped = commit_all(wt_wide, "wide names");
    std::int64_t wide_session = add_attempt(project_, wide, start, SessionStatus::COMPLETED, escaped);
    set_task(project_, wide, TaskStatus::CHECKING);
    EXPECT_EQ(json_text::dump(diff_list(project_, wide)),
              json_text::dump(Json::object(
                  {{"source", "submission:" + std::to_string(wide_session) + ":" + start + ":" + escaped},
                   {"too_many", true}})));
}

}  // namespace
}  // namespace zarv::review
