/*
 * Tests the path rules and git listings under the project browser. detail::checked turns a path
 * into git's form or refuses it, and git_form normalises one. inside resolves links against the
 * project's real root, and lstat_inside refuses paths that pass through links. listed and
 * is_listed_file read git's file list in NFC. Git failing or not starting becomes a ReviewError, a
 * list of LIST_CAP bytes is the limit, and list_folder sorts its entries and pages them in
 * batches.
 */
#include "review/review.hpp"

#include "git/git_read.hpp"

#include "paths.hpp"
#include "support/review_fixtures.hpp"
#include "support/testenv.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zarv::review {
namespace {

namespace fs = std::filesystem;
using zarv::testing::commit_all;
using zarv::testing::sh;
using zarv::testing::shq;
using zarv::testing::write_file;

const std::string NFD_CAFE = "cafe\xcc\x81";  // "café" decomposed
const std::string NFC_CAFE = "caf\xc3\xa9";   // "café" precomposed

// Returns the empty string when checked accepts the path, otherwise the message it threw. checked
// throws the text it is given, so "refused" marks a refusal.
std::string refusal_of(std::string_view path) {
    try {
        detail::checked(path, "refused");
        return "";
    } catch (const ReviewError& e) {
        return e.what();
    }
}

// Accepted paths are relative and have no empty, "." or ".." components, no trailing slash and no
// NUL. The empty path stands for the root, and decomposed characters come back precomposed.
TEST(PathRule, AcceptsGitFormAndRefusesEverythingElse) {
    const std::pair<std::string, std::string> accepted[] = {
        {"", ""},
        {"docs", "docs"},
        {"docs/guide.md", "docs/guide.md"},
        {"..notes", "..notes"},
        {"a..", "a.."},
        {".hidden", ".hidden"},
        {"a.b", "a.b"},
        {"a\\b", "a\\b"},  // a backslash is an ordinary character
        {NFD_CAFE + "/" + NFD_CAFE + ".md", NFC_CAFE + "/" + NFC_CAFE + ".md"},
    };
    for (const auto& [path, expected] : accepted) {
        EXPECT_EQ(detail::checked(path, "refused"), expected) << path;
    }
    const std::string refused[] = {
        "/etc", "/", "docs/", "./docs", "docs/../x", "..", ".", "a//b", "a/./b", "a/..", "a/b/",
        std::string("a\0b", 3), std::string("\0", 1),
    };
    for (const auto& path : refused) {
        EXPECT_EQ(refusal_of(path), "refused") << path;
    }
}

// git_form maps "" and "." to ".". It drops doubled slashes, "." parts, a leading "./" and a
// trailing slash, but keeps "..".
TEST(PathRule, GitForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "."}, {".", "."}, {"a//b/./c", "a/b/c"}, {"a/..", "a/.."}, {"a/", "a"}, {"./a", "a"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(detail::git_form(path), expected) << path;
}

// The links cover each case: one leaving the project, one to a sibling inside it, one to a missing
// target, and a pair pointing at each other.
class PathsOnDisk : public zarv::testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        project_ = root() / "project";
        fs::create_directories(project_ / "docs");
        fs::create_directories(project_ / "other");
        fs::create_directories(project_ / "..notes");
        fs::create_directories(root() / "outside");
        write_file(project_ / "top.txt", "top");
        write_file(project_ / "docs/a.txt", "a");
        write_file(project_ / "other/a.txt", "other a");
        fs::create_symlink("../outside", project_ / "out");
        fs::create_symlink("other", project_ / "to-other");
        fs::create_symlink("missing/target.txt", project_ / "dangling");
        fs::create_symlink("loop-b", project_ / "loop-a");
        fs::create_symlink("loop-a", project_ / "loop-b");
    }
    fs::path project_;
};

// inside gives a path relative to the real root after following links: "." for the root itself,
// and nullopt for anything outside. A missing tail, as in "dangling" or "not-yet/there", is kept
// as written.
TEST_F(PathsOnDisk, InsideResolvesLinks) {
    fs::path real = paths::resolve(project_).path;
    EXPECT_EQ(detail::inside(real, project_), ".");
    EXPECT_EQ(detail::inside(real, project_ / "docs/a.txt"), "docs/a.txt");
    EXPECT_EQ(detail::inside(real, project_ / "out"), std::nullopt);
    EXPECT_EQ(detail::inside(real, project_ / "out/x"), std::nullopt);
    EXPECT_EQ(detail::inside(real, project_ / "to-other"), "other");
    EXPECT_EQ(detail::inside(real, project_ / "to-other/a.txt"), "other/a.txt");
    EXPECT_EQ(detail::inside(real, project_ / "..notes"), "..notes");
    EXPECT_EQ(detail::inside(real, project_ / "dangling"), "missing/target.txt");
    EXPECT_EQ(detail::inside(real, project_ / "not-yet/there"), "not-yet/there");
    EXPECT_EQ(detail::inside(real, project_ / "docs/../.."), std::nullopt);
    // A loop stops the resolution; it never hangs.
    EXPECT_TRUE(detail::inside(real, project_ / "loop-a").has_value());
}

// The root passed in is already resolved, so a path given through the outer link still maps into
// the project.
TEST_F(PathsOnDisk, InsideAcceptsARootReachedThroughALink) {
    fs::create_symlink(project_, root() / "via-link");
    fs::path real = paths::resolve(root() / "via-link").path;
    EXPECT_EQ(real, project_);
    EXPECT_EQ(detail::inside(real, root() / "via-link" / "docs"), "docs");
}

// lstat_inside describes the last component without following it, and gives nullopt for a missing
// file. Any link in the middle of the path is refused, even one that leads to a folder inside the
// project.
TEST_F(PathsOnDisk, LstatInside) {
    auto top = detail::lstat_inside(project_, "top.txt");
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->kind, system::FileInfo::Kind::regular);
    EXPECT_EQ(detail::lstat_inside(project_, "docs/gone.txt"), std::nullopt);
    auto link = detail::lstat_inside(project_, "to-other");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->kind, system::FileInfo::Kind::link);  // a final link is described, not followed

    // A folder replaced by a link, to a sibling inside or to a place outside.
    fs::rename(project_ / "docs", project_ / "docs-old");
    fs::create_symlink("other", project_ / "docs");
    EXPECT_THROW(detail::lstat_inside(project_, "docs/a.txt"), ReviewError);
    fs::remove(project_ / "docs");
    fs::create_symlink("../outside", project_ / "docs");
    try {
        detail::lstat_inside(project_, "docs/a.txt");
        FAIL() << "no refusal";
    } catch (const ReviewError& e) {
        EXPECT_STREQ(e.what(), "Not a file of this project.");
    }
}

class ListingTest : public zarv::testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        project_ = root() / "project";
        fs::create_directories(project_);
        sh("git init -q -b main", project_);
    }
    fs::path project_;
};

// listed returns tracked files plus untracked ones that are not ignored, in NFC. A byte that is
// not UTF-8 becomes U+FFFD, and a nested repository shows as one entry with a trailing slash.
TEST_F(ListingTest, ListedReadsGitsListInNfc) {
    write_file(project_ / "tracked.txt", "t");
    write_file(project_ / (NFD_CAFE + ".txt"), "c");
    write_file(project_ / "bad\xff.txt", "b");
    write_file(project_ / ".gitignore", "*.log\n");
    write_file(project_ / "ignored.log", "i");
    commit_all(project_, "one");
    write_file(project_ / "new.txt", "n");
    fs::create_directories(project_ / "sub");
    sh("git init -q", project_ / "sub");
    write_file(project_ / "sub/inner.txt", "x");

    std::vector<std::string> names = detail::listed(project_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".gitignore", "bad\xef\xbf\xbd.txt", NFC_CAFE + ".txt", "new.txt",
                                               "sub/", "tracked.txt"}));
    // The nested repository is listed as itself; nothing inside it is.
    EXPECT_EQ(detail::listed(project_, "sub"), std::vector<std::string>{"sub/"});
    // A pathspec matching nothing gives an empty list, not an error.
    EXPECT_EQ(detail::listed(project_, "nothing-here"), std::vector<std::string>{});
    // Pathspecs are literal: "*.txt" means a file of that name only.
    EXPECT_EQ(detail::listed(project_, "*.txt"), std::vector<std::string>{});

    // Untracked but not ignored files count; ignored files and nested repositories do not.
    EXPECT_TRUE(detail::is_listed_file(project_, "tracked.txt"));
    EXPECT_TRUE(detail::is_listed_file(project_, "new.txt"));
    EXPECT_FALSE(detail::is_listed_file(project_, "ignored.log"));
    EXPECT_FALSE(detail::is_listed_file(project_, "sub"));
}

TEST_F(ListingTest, GitFailureBecomesReviewError) {
    fs::path plain = root() / "plain";
    fs::create_directories(plain);
    // GIT_CEILING_DIRECTORIES keeps git from finding a repository above.
    setenv("GIT_CEILING_DIRECTORIES", root().c_str(), 1);
    try {
        detail::listed(plain);
        ADD_FAILURE() << "no error";
    } catch (const ReviewError& e) {
        // The message starts with "git ls-files failed: " followed by git's own error text.
        EXPECT_EQ(std::string(e.what()).rfind("git ls-files failed: fatal: not a git repository", 0), 0u)
            << e.what();
    }
    unsetenv("GIT_CEILING_DIRECTORIES");
}

TEST_F(ListingTest, GitThatCannotStartIsTheViewsRefusal) {
    // One argument longer than the system passes to a program (128 KiB on
    // Linux) keeps git from starting: the folder and file views refuse it
    // as they refuse a failed read, carrying the system's error.
    const std::string long_path(128 * 1024 + 1, 'a');
    // Both views must refuse the same way.
    const std::vector<std::pair<std::string, std::function<void()>>> views = {
        {"folder", [&] { list_folder(project_, long_path); }},
        {"file", [&] { file_text(project_, long_path); }},
    };
    for (const auto& [view, call] : views) {
        try {
            call();
            ADD_FAILURE() << view << ": no refusal";
        } catch (const ReviewError& e) {
            try {
                // The ReviewError must carry the failed start as its nested exception;
                // rethrow_if_nested throws that cause, and the message is the cause's own.
                std::rethrow_if_nested(e);
                ADD_FAILURE() << view << ": nothing chained to " << e.what();
            } catch (const std::system_error& cause) {
                EXPECT_EQ(cause.code().value(), E2BIG) << view;
                EXPECT_STREQ(e.what(), cause.what()) << view;
            }
        }
    }
}

TEST_F(ListingTest, SixteenMebibytesOfPathsAreTheLimit) {
    // Index entries under one deep folder, named so that git's list holds
    // exactly LIST_CAP bytes; then one byte more.  Only the index holds
    // them: thousands of files on disk would cost a busy machine minutes
    // and change nothing in the list.
    std::string deep;
    // Sixteen folders of 202 bytes each make 3,232 bytes of prefix, so an entry of a 250-byte name
    // plus its NUL takes 3,483 bytes. With LIST_CAP at the 16 MiB the refusal names, that is 4,816
    // entries and 3,088 bytes left over.
    for (int i = 0; i < 16; ++i) deep += std::string(200, 'd') + std::to_string(i % 10) + "/";
    const std::size_t name_len = 250;
    const std::size_t entry = deep.size() + name_len + 1;  // path and its NUL
    std::size_t files = LIST_CAP / entry;
    std::size_t rest = LIST_CAP - files * entry;  // made up by longer names
    std::vector<std::string> names;
    for (std::size_t i = 0; i < files; ++i) {
        // Up to five more bytes per name use up the remainder: 618 names grow, and the last of
        // them by only three.
        std::size_t extra = std::min<std::size_t>(rest, 5);
        rest -= extra;
        std::string number = std::to_string(i);
        names.push_back(number + std::string(name_len + extra - number.size(), 'n'));
    }
    ASSERT_EQ(rest, 0u) << "the names cannot make up the whole list";
    // The object of empty content, shared by every index entry.
    const std::string empty_blob = text::strip(sh("git hash-object -w --stdin </dev/null", project_));
    // git update-index --index-info lines: "<mode> <object>\t<path>"; mode 0
    // removes the entry.
    auto index_info = [&](const std::string& lines) {
        write_file(root() / "index-info", lines);
        sh("git update-index --index-info < " + shq((root() / "index-info").string()), project_);
    };
    std::string lines;
    // Every entry is an empty file under the deep folder.
    for (const auto& name : names) lines += "100644 " + empty_blob + "\t" + deep + name + "\n";
    index_info(lines);
    // The size is the subject, not the time: git's time limit is measured on
    // a clock that stands still, so that it cannot come first on a slow
    // machine.
    const git_read::detail::ClockOverride still([] { return 0.0; });

    // The root shows one entry, the first deep folder, yet the whole list is read and counted
    // against the cap.
    auto listing = list_folder(project_, "");
    EXPECT_EQ(listing["entries"].size(), 1u);
    EXPECT_EQ(detail::listed(project_).size(), files);

    // Removes the last entry and adds it back with one more character: the list is one byte past
    // the cap.
    index_info("0 " + std::string(40, '0') + "\t" + deep + names.back() + "\n100644 " + empty_blob + "\t" + deep +
               names.back() + "x\n");
    try {
        list_folder(project_, "");
        ADD_FAILURE() << "no refusal";
    } catch (const ReviewError& e) {
        EXPECT_STREQ(e.what(), "This folder lists more than 16 MiB of paths; it cannot be shown.");
    }
}

}  // namespace
}  // namespace zarv::review

namespace zarv::review {
namespace {

// The project has a submodule and an untracked nested repository, ignored files and an
// ignored-only folder, and a committed file later deleted. It also has a symlink, names that
// differ only in case, and a "ß" name next to "sz.txt".
class FolderListing : public ListingTest {
protected:
    void SetUp() override {
        ListingTest::SetUp();
        fs::path lib = root() / "lib";
        fs::create_directories(lib);
        sh("git init -q -b main && echo lib > lib.txt && git add -A && git commit -q -m lib", lib);

        write_file(project_ / ".gitignore", "*.log\n");
        write_file(project_ / "A.txt", "aaa");
        write_file(project_ / "README", "r");
        write_file(project_ / "readme", "rr");
        write_file(project_ / "\xc3\x9f.txt", "s");  // "ß" folds to "ss"
        write_file(project_ / "sz.txt", "z");
        write_file(project_ / "b/x.txt", "x");
        write_file(project_ / "docs/guide.md", "guide");
        write_file(project_ / (NFC_CAFE + "/menu.txt"), "menu");
        write_file(project_ / "gone.txt", "gone");
        write_file(project_ / "logs/only.log", "ignored");
        fs::create_symlink("../outside/target", project_ / "link");
        // Allows the file transport, so that git will clone a submodule from a local path.
        sh("git -c protocol.file.allow=always submodule add -q " + shq(lib.string()) + " mod", project_);
        commit_all(project_, "files");

        write_file(project_ / "new.txt", "new!");
        write_file(project_ / "build.log", "ignored");
        fs::create_directories(project_ / "nested");
        sh("git init -q && echo n > n.txt", project_ / "nested");
        fs::remove(project_ / "gone.txt");
    }

    // Expected entries list name, path and kind in that order; file entries add size.
    static Json item(const std::string& name, const std::string& path, const std::string& kind) {
        Json j = Json::object();
        j["name"] = name;
        j["path"] = path;
        j["kind"] = kind;
        return j;
    }
    static Json file(const std::string& name, const std::string& path, Json size) {
        Json j = item(name, path, "file");
        j["size"] = size;
        return j;
    }
};

// Folders and repositories come first, then files. Names compare without case, with "README"
// before "readme" and "ß" sorting as "ss", between "readme" and "sz". A deleted tracked file stays
// with a null size, a link carries its target, and ignored paths are missing.
TEST_F(FolderListing, RootShowsWhatGitListsSortedFoldersFirst) {
    Json link = item("link", "link", "link");
    link["target"] = "../outside/target";
    Json expected_entries = Json::array({
        item("b", "b", "dir"),
        item(NFC_CAFE, NFC_CAFE, "dir"),
        item("docs", "docs", "dir"),
        item("mod", "mod", "repo"),
        item("nested", "nested", "repo"),
        file(".gitignore", ".gitignore", 6),
        file(".gitmodules", ".gitmodules", static_cast<std::int64_t>(fs::file_size(project_ / ".gitmodules"))),
        file("A.txt", "A.txt", 3),
        file("gone.txt", "gone.txt", nullptr),
        link,
        file("new.txt", "new.txt", 4),
        file("README", "README", 1),
        file("readme", "readme", 2),
        file("\xc3\x9f.txt", "\xc3\x9f.txt", 1),
        file("sz.txt", "sz.txt", 1),
    });
    Json expected = Json::object();
    expected["entries"] = expected_entries;
    expected["more"] = false;
    EXPECT_EQ(json_text::dump(list_folder(project_, "")), json_text::dump(expected));
}

// Each folder in this fixture holds one listed child, whose path begins with the folder's path and
// a slash.
TEST_F(FolderListing, FoldersListTheirChildrenAndFeedBackTheirPaths) {
    Json root_listing = list_folder(project_, "");
    for (const auto& entry : root_listing["entries"]) {
        if (entry["kind"] != "dir") continue;
        Json child = list_folder(project_, entry["path"].get<std::string>());
        ASSERT_EQ(child["entries"].size(), 1u) << entry["path"];
        std::string path = child["entries"][0]["path"].get<std::string>();
        EXPECT_EQ(path.rfind(entry["path"].get<std::string>() + "/", 0), 0u) << path;
    }
    // A decomposed request finds the precomposed folder; paths come back in NFC.
    Json cafe = list_folder(project_, NFD_CAFE);
    EXPECT_EQ(cafe["entries"][0]["path"], NFC_CAFE + "/menu.txt");
}

// Repositories, links, files, missing paths, ignored-only folders and paths that are not in git's
// form are all refused with the same message.
TEST_F(FolderListing, RefusesWhatIsNotAListedFolder) {
    const std::string refused[] = {"mod", "nested", "link", "A.txt", "nope", "logs", "docs/", "./docs",
                                   "docs/../docs", "/docs", "docs/guide.md"};
    for (const auto& path : refused) {
        try {
            list_folder(project_, path);
            ADD_FAILURE() << "listed " << path;
        } catch (const ReviewError& e) {
            EXPECT_STREQ(e.what(), "Not a folder of this project.") << path;
        }
    }
}

TEST_F(ListingTest, EmptyProjectListsNothing) {
    Json listing = list_folder(project_, "");
    EXPECT_EQ(json_text::dump(listing), "{\"entries\": [], \"more\": false}");
}

// A batch holds up to 200 entries, and more is true only while entries remain after it. An offset
// at or past the end, even the largest size_t, gives an empty page and no error.
TEST_F(ListingTest, BatchEdges) {
    for (int i = 0; i < 200; ++i) write_file(project_ / "exact" / ("f" + std::to_string(1000 + i)), "");
    for (int i = 0; i < 201; ++i) write_file(project_ / "many" / ("f" + std::to_string(1000 + i)), "");
    struct Case {
        std::string folder;
        std::size_t offset;
        std::size_t count;
        bool more;
        std::string first;
    };
    const Case cases[] = {
        {"exact", 0, 200, false, "f1000"},
        {"many", 0, 200, true, "f1000"},
        {"many", 200, 1, false, "f1200"},
        {"many", 1, 200, false, "f1001"},
        {"many", 201, 0, false, ""},
        {"many", 5000, 0, false, ""},
        {"many", static_cast<std::size_t>(-1), 0, false, ""},
    };
    for (const auto& c : cases) {
        Json listing = list_folder(project_, c.folder, c.offset);
        ASSERT_EQ(listing["entries"].size(), c.count) << c.folder << " " << c.offset;
        EXPECT_EQ(listing["more"], c.more) << c.folder << " " << c.offset;
        if (c.count) {
            EXPECT_EQ(listing["entries"][0]["name"], c.first);
        }
    }
}

}  // namespace
}  // namespace zarv::review
