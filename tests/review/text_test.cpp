/*
 * Tests the review text rule and its reading of project files. Line counting and the JSON size
 * measure are checked against hand-worked escape lengths and then against the written JSON for
 * exhaustive short byte strings and nested values. text_reply is driven across the byte, line,
 * binary-probe and reply-size boundaries to see which kind it picks. The FileText fixture builds a
 * git checkout holding tracked, untracked, ignored and deleted files, links, a named pipe and a
 * folder swapped for a link, and checks the replies and refusals of file_text over it.
 */
#include "review/review.hpp"

#include "support/review_fixtures.hpp"
#include "support/testenv.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

namespace zarv::review {
namespace {

namespace fs = std::filesystem;
using zarv::testing::commit_all;
using zarv::testing::sh;
using zarv::testing::write_file;

// Every reply checked here carries a string "kind", so this reads it without a presence check.
std::string kind_of(const Json& reply) { return reply["kind"].get<std::string>(); }

TEST(TextRule, LineCount) {
    // A last line without a newline still counts, "\r\n" counts once, and a lone "\r" is not a
    // line break, so "a\rb" is one line.
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n\n", 2}, {"a\r\nb\r\n", 2}, {"a\rb", 1},
    };
    for (const auto& [data, lines] : cases) EXPECT_EQ(line_count(data), lines) << data;
}

TEST(TextRule, JsonSizeCountsEscapedCharacters) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 2},
        {"a", 3},
        {"~", 3},
        {"\"", 4},
        {"\\", 4},
        {"\t", 4},
        {"\n", 4},
        {"\r", 4},
        {"\b", 4},
        {"\f", 4},
        {std::string("\0", 1), 8},
        {"\x01", 8},
        {"\x7f", 8},
        {"\xc3\xa9", 8},            // é
        {"\xef\xbf\xbd", 8},        // U+FFFD
        {"\xf0\x9f\x98\x80", 14},   // a character above U+FFFF: a surrogate pair
        {"\xff", 8},                // an invalid byte reads as one U+FFFD
        {"\xe2\x82", 8},            // a cut sequence is one maximal ill-formed part
        {"\xe2\x82\xff", 14},       // ... and the next invalid byte another
    };
    for (const auto& [text, size] : cases) EXPECT_EQ(detail::json_text_size(text), size) << text;

    // For lists of entries the measure agrees with the written JSON.
    Json files = Json::array();
    // The paths hold a space, quotes and a backslash, so the escaped length differs from the raw
    // length.
    for (const char* path : {"a.txt", "dir/b \"q\".md", "c\\d"}) {
        Json entry = Json::object();
        entry["path"] = path;
        entry["change"] = "M";
        files.push_back(entry);
    }
    EXPECT_EQ(detail::json_size(files), json_text::dump(files).size());
    Json with_escapes = files;
    with_escapes[0]["path"] = "caf\xc3\xa9\x7f";
    EXPECT_EQ(detail::json_size(with_escapes), json_text::dump(files).size() - 5 + 3 + 6 + 6);
    // An empty array is written as "[]", which is 2.
    EXPECT_EQ(detail::json_size(Json::array()), 2u);
}

// The measure is the length of the text the reply is written as, for every
// value: counted, never written.
TEST(TextRule, JsonSizeIsTheLengthOfTheWrittenJson) {
    // The reference is the spaced style with the escaping flag set, which matches the layout used
    // in the replies below.
    auto expect_same = [](const Json& value) {
        EXPECT_EQ(detail::json_size(value), json_text::dump(value, json_text::Style::Spaced, true).size())
            << json_text::dump(value);
    };
    // Each text is checked twice: as a bare string literal and wrapped as a Json value, so both
    // measures are covered.
    auto expect_same_text = [&](const std::string& text) {
        EXPECT_EQ(detail::json_text_size(text), json_text::string_literal(text, true).size())
            << json_text::string_literal(text);
        expect_same(Json(text));
    };

    // Every one- and two-byte text: controls, escapes, U+007F, cut and
    // invalid sequences.
    for (int a = 0; a < 256; ++a) {
        // 256 one-byte and 65,536 two-byte texts, which cover every control, escape and invalid or
        // cut lead.
        expect_same_text(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) expect_same_text({static_cast<char>(a), static_cast<char>(b)});
    }
    // Three-byte texts around the edges of the multi-byte leads: overlong
    // forms, encoded surrogates, values past U+10FFFF, cut sequences.
    for (int lead : {0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xC2, 0x80}) {
        for (int b = 0; b < 256; ++b) {
            // The third bytes hit both ends of the continuation range, the 9F/A0 split that E0 and
            // ED depend on, and bytes that are not continuations.
            for (int c : {0x00, 0x41, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF}) {
                expect_same_text({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)});
            }
        }
    }
    // Code points across every plane, written validly.
    for (char32_t cp = 0; cp <= 0x10FFFF; cp += cp < 0x800 ? 1 : 0x7F) {
        // The ASCII prefix puts each multi-byte sequence after a plain character, not at the start
        // of the text.
        std::string text = "x";
        text::append_utf8(text, cp);
        expect_same_text(text);
    }
    for (char32_t cp : {U'\u007F', U'\u0080', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000', U'\uFFFD', U'\uFFFF',
                        U'\U00010000', U'\U0001F600', U'\U0010FFFF'}) {
        std::string text;
        text::append_utf8(text, cp);
        // Two copies with a separator check that sequences next to escapes are counted once each.
        expect_same_text(text + "/" + text);
    }

    // Every other kind of value, nested, with awkward texts as keys.
    Json nested = Json::object();
    // The key holds an invalid byte and quotes, so object keys go through the same escaping and
    // replacement as values.
    nested["caf\xc3\xa9 \xff\"key\""] = Json::array({nullptr, true, false, 0, -1, 1.5, "\t"});
    nested["\xf0\x9f\x98\x80"] = Json::object();
    nested[""] = Json::array({Json::array(), Json::object(), Json::array({Json::array({"\x7f"})})});
    using std::numeric_limits;
    // Integer extremes, negative zero, small and large doubles, NaN and infinities test number
    // formatting in the measure.
    nested["numbers"] = Json::array({numeric_limits<std::int64_t>::min(), numeric_limits<std::uint64_t>::max(), 3.0,
                                     1e16, -0.0, 1e-7, 0.1, 123456789.125, numeric_limits<double>::quiet_NaN(),
                                     numeric_limits<double>::infinity(), -numeric_limits<double>::infinity()});
    // A binary value and arrays of the nested object cover the other value kinds and repeated
    // nesting.
    const Json values[] = {
        nullptr, true, false, 0, 42, -7, 2.5, Json::array(), Json::object(), Json::binary({1, 2, 3}), nested,
        Json::array({nested, nested}),
    };
    for (const Json& value : values) expect_same(value);
}

// One boundary case: a name for the trace, the data given to text_reply, and the kind it should
// reply with.
struct RuleCase {
    const char* name;
    std::string data;
    std::string kind;
};

TEST(TextRule, Boundaries) {
    // 10,000 lines of "x\n", the TEXT_LINES case; one more "x" with no newline adds an eleventh
    // thousandth line.
    std::string ten_thousand_lines;
    for (int i = 0; i < 10000; ++i) ten_thousand_lines += "x\n";
    // A NUL at index 8191 lies inside the binary probe and one at 8192 lies just past it, so only
    // the first reads as binary.
    std::string nul_inside(8192, 'a');
    nul_inside[8191] = '\0';
    std::string nul_outside(8193, 'a');
    nul_outside[8192] = '\0';
    // 2 + 6 * 349525 = 2,097,152: exactly the reply cap.
    std::string controls_at_cap(349525, '\x01');
    // U+007F and invalid bytes each escape to six characters like the controls, so the same length
    // sits exactly at the cap.
    std::string deletes_at_cap(349525, '\x7f');
    std::string invalid_at_cap(349525, '\xff');
    // One MiB is above TEXT_BYTES, but a NUL at byte 100 makes the reply binary, so the binary
    // check has to come before the size check.
    std::string megabyte_binary(1048576, 'a');
    megabyte_binary[100] = '\0';

    // 400,000 control bytes are under TEXT_BYTES in raw length but escape to 2+6*400,000
    // characters, so the JSON measure alone makes them too_large.
    const RuleCase cases[] = {
        {"empty", "", "text"},
        {"exactly TEXT_BYTES", std::string(TEXT_BYTES, 'a'), "text"},
        {"one byte over", std::string(TEXT_BYTES + 1, 'a'), "too_large"},
        {"exactly TEXT_LINES lines", ten_thousand_lines, "text"},
        {"one line over", ten_thousand_lines + "x", "too_large"},
        {"NUL at the last probed byte", nul_inside, "binary"},
        {"NUL just after the probe", nul_outside, "text"},
        {"control characters at the cap", controls_at_cap, "text"},
        {"control characters one over", controls_at_cap + "a", "too_large"},
        {"U+007F at the cap", deletes_at_cap, "text"},
        {"U+007F one over", deletes_at_cap + "\x7f", "too_large"},
        {"replaced bytes at the cap", invalid_at_cap, "text"},
        {"replaced bytes one over", invalid_at_cap + "\xff", "too_large"},
        {"400,000 control bytes", std::string(400000, '\x01'), "too_large"},
        {"binary wins over too large", megabyte_binary, "binary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 77 has nothing to do with the data's length; it only shows that the size field is copied
        // from the argument.
        Json reply = text_reply(c.data, 77);
        EXPECT_EQ(kind_of(reply), c.kind);
        EXPECT_EQ(reply["size"], 77);  // the size is reported as given
        if (c.kind == "text") {
            EXPECT_EQ(reply["lines"], line_count(c.data));
            // Invalid bytes are replaced, so the text of every text reply is valid UTF-8.
            EXPECT_TRUE(text::valid_utf8(reply["text"].get<std::string>()));
        } else {
            // Binary and too_large replies hold only kind and size, with no text or lines.
            EXPECT_EQ(reply.size(), 2u);
        }
    }
}

TEST(TextRule, TextIsDecodedWithReplacement) {
    // The lone 0xE9 byte becomes U+FFFD, "\r\n" is kept as written, and the size is the 11 passed
    // in even though the data is 12 bytes.
    Json reply = text_reply("caf\xe9 ok\r\nend", 11);
    EXPECT_EQ(json_text::dump(reply),
              "{\"kind\": \"text\", \"text\": \"caf\\ufffd ok\\r\\nend\", \"size\": 11, \"lines\": 2}");
    // A NUL placed just past the probe does not make the data binary, and it comes through in the
    // text unchanged.
    std::string late_nul(BINARY_PROBE, 'a');
    late_nul += std::string("\0z", 2);
    Json with_nul = text_reply(late_nul, 1);
    EXPECT_EQ(with_nul["text"].get<std::string>().substr(BINARY_PROBE), std::string("\0z", 2));
}

// A fresh git checkout per test, with entries for each case file_text has to handle.
class FileText : public zarv::testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        project_ = root() / "project";
        fs::create_directories(project_);
        sh("git init -q -b main", project_);
        // outside.txt lies beside the project, as a target for a link that escapes the checkout.
        write_file(root() / "outside.txt", "outside");
        // secret.log matches *.log, so git ignores it and commit_all does not track it.
        write_file(project_ / ".gitignore", "*.log\n");
        write_file(project_ / "empty.txt", "");
        write_file(project_ / "hello.txt", "hello\nworld\n");
        write_file(project_ / "docs/guide.md", "# Guide\n");
        // The name is stored in composed form; the Replies test asks for the decomposed form and
        // expects the composed path in the reply.
        write_file(project_ / "caf\xc3\xa9.txt", "menu");
        write_file(project_ / "deleted.txt", "soon gone");
        // One byte over TEXT_BYTES (524,288), so the reply is too_large with the real size
        // 524,289.
        write_file(project_ / "big.txt", std::string(TEXT_BYTES + 1, 'a'));
        write_file(project_ / "huge.txt", std::string(1048576, 'b'));
        write_file(project_ / "pipe.txt", "a file for now");
        write_file(project_ / "dir/inner.txt", "inner");
        write_file(project_ / "other/inner.txt", "other inner");
        write_file(project_ / "secret.log", "ignored");
        // The links cover an in-project file, a target outside the project, an ignored target,
        // folders including the root, a file deleted after the commit, and a missing target.
        fs::create_symlink("hello.txt", project_ / "to-hello");
        fs::create_symlink("../outside.txt", project_ / "to-outside");
        fs::create_symlink("secret.log", project_ / "to-ignored");
        fs::create_symlink("docs", project_ / "to-docs");
        fs::create_symlink(".", project_ / "to-root");
        fs::create_symlink("deleted.txt", project_ / "to-deleted");
        fs::create_symlink("nowhere.txt", project_ / "dangling");
        // Everything above is committed; the changes below happen afterwards, so git still tracks
        // what is now gone or different on disk.
        commit_all(project_, "files");
        fs::remove(project_ / "deleted.txt");
        // A tracked file that is now a named pipe on disk.
        fs::remove(project_ / "pipe.txt");
        // A FIFO in place of a tracked file; opening it for reading the usual way would block
        // until a writer showed up.
        ASSERT_EQ(::mkfifo((project_ / "pipe.txt").c_str(), 0600), 0);
        // A tracked folder replaced by a link to its sibling.
        fs::rename(project_ / "dir", project_ / "dir-old");
        fs::create_symlink("other", project_ / "dir");
        // Created after the commit, so it is untracked but not ignored.
        write_file(project_ / "untracked.txt", "new");
    }

    // Dumps the reply in the default layout, so the exact key order can be compared.
    std::string reply(std::string_view path) { return json_text::dump(file_text(project_, path)); }

    // An empty string means file_text returned without throwing; otherwise the ReviewError message
    // is returned.
    std::string refusal(std::string_view path) {
        try {
            file_text(project_, path);
            return "";
        } catch (const ReviewError& e) {
            return e.what();
        }
    }

    // Counts the entries in /proc/self/fd. The iterator's own descriptor is counted in every call,
    // so two counts can be compared directly.
    static std::size_t open_descriptors() {
        std::size_t n = 0;
        for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
        return n;
    }

    fs::path project_;
};

TEST_F(FileText, Replies) {
    // Untracked files are served, links report their target, and links to ignored, outside or
    // missing targets all give link_outside. A link to a deleted file gives missing, and a link to
    // a folder names that folder.
    const std::pair<std::string, std::string> cases[] = {
        {"empty.txt", R"({"path": "empty.txt", "kind": "text", "text": "", "size": 0, "lines": 0})"},
        {"hello.txt", R"({"path": "hello.txt", "kind": "text", "text": "hello\nworld\n", "size": 12, "lines": 2})"},
        {"untracked.txt", R"({"path": "untracked.txt", "kind": "text", "text": "new", "size": 3, "lines": 1})"},
        {"cafe\xcc\x81.txt",
         R"({"path": "caf\u00e9.txt", "kind": "text", "text": "menu", "size": 4, "lines": 1})"},
        {"big.txt", R"({"path": "big.txt", "kind": "too_large", "size": 524289})"},
        {"huge.txt", R"({"path": "huge.txt", "kind": "too_large", "size": 1048576})"},
        {"deleted.txt", R"({"kind": "missing", "path": "deleted.txt"})"},
        {"to-hello",
         R"({"path": "to-hello", "target": "hello.txt", "kind": "text", "text": "hello\nworld\n", "size": 12, "lines": 2})"},
        {"to-outside", R"({"path": "to-outside", "target": "../outside.txt", "kind": "link_outside"})"},
        {"to-ignored", R"({"path": "to-ignored", "target": "secret.log", "kind": "link_outside"})"},
        {"dangling", R"({"path": "dangling", "target": "nowhere.txt", "kind": "link_outside"})"},
        {"to-docs", R"({"path": "to-docs", "target": "docs", "kind": "link_folder", "folder": "docs"})"},
        {"to-root", R"({"path": "to-root", "target": ".", "kind": "link_folder", "folder": "."})"},
        {"to-deleted", R"({"path": "to-deleted", "target": "deleted.txt", "kind": "missing"})"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(reply(path), expected) << path;
}

TEST_F(FileText, Refusals) {
    // Every kind of refusal, from a malformed path to a swapped folder, gives the same message, so
    // a caller cannot tell which one it hit.
    const std::string refused[] = {
        "",            // the checkout's root
        "docs",        // a folder
        "docs/",       // malformed
        "docs/../hello.txt",
        "/etc/passwd",
        "secret.log",  // on disk but ignored
        "nope.txt",    // unknown to git
        "dir/inner.txt",  // its folder is now a link
        "pipe.txt",    // a named pipe: refused without blocking
    };
    for (const auto& path : refused) EXPECT_EQ(refusal(path), "Not a file of this project.") << path;
}

TEST_F(FileText, SubmoduleIsNotAFile) {
    fs::path lib = root() / "lib";
    fs::create_directories(lib);
    sh("git init -q -b main && echo lib > lib.txt && git add -A && git commit -q -m lib", lib);
    // Recent git refuses submodules from local file paths unless protocol.file.allow is set to
    // always.
    sh("git -c protocol.file.allow=always submodule add -q " + zarv::testing::shq(lib.string()) + " mod", project_);
    EXPECT_EQ(refusal("mod"), "Not a file of this project.");
}

TEST_F(FileText, ASwappedFileOrANamedPipeIsNeverReadThrough) {
    // Taken before any open, so the final comparison shows the pipe's descriptor was closed again.
    std::size_t before = open_descriptors();
    // The look sees a regular file through the link, the open refuses the
    // link: the state right after a file was swapped for a link.
    try {
        // Reading the link directly simulates the race in which a file was checked and then
        // swapped for a link before the open.
        detail::read_text(project_ / "to-hello");
        ADD_FAILURE() << "read through a link";
    } catch (const ReviewError& e) {
        EXPECT_STREQ(e.what(), "Not a file of this project.");
    }
    // The open does not block on a named pipe, and the descriptor check
    // refuses it.
    int fd = system::open_regular(project_ / "pipe.txt");
    // nullopt is the refusal for a descriptor that is not a regular file.
    EXPECT_EQ(detail::read_descriptor(fd, 100), std::nullopt);
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace zarv::review
