// Task cards: rendering, the frontmatter grammar, status rewrites and the
// card file's protection against a write that fails part-way.

#include "project/task_card.hpp"

#include "support/project_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

namespace zarv::task_card {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedTest;
using testing::read_file;
using testing::write_file;

// ---- names and rendering ------------------------------------------------------------

TEST(TaskCardPathTest, CardPathsUseThePaddedTaskId) {
    EXPECT_EQ(card_path("/p", 7), fs::path("/p/docs/TASKS/TASK-007.md"));
    EXPECT_EQ(card_path("rel", 1234), fs::path("rel/docs/TASKS/TASK-1234.md"));
    EXPECT_EQ(card_relpath(7), "docs/TASKS/TASK-007.md");
    EXPECT_EQ(card_relpath(42), "docs/TASKS/TASK-042.md");
}

TEST(RenderCardTest, WritesEveryFieldInItsPlace) {
    std::string card = render_card("Fix the login form", "worker", "\nDo X.\n\n", "pending", "medium",
                                   {"auth", "auth/login-form"}, {3, 1234});
    EXPECT_EQ(card,
              "---\n"
              "name: \"Fix the login form\"\n"
              "status: pending\n"
              "assigned_agent: worker\n"
              "complexity: medium\n"
              "plan_refs: auth, auth/login-form\n"
              "depends_on: TASK-003, TASK-1234\n"
              "---\n"
              "\n"
              "Do X.\n");
}

TEST(RenderCardTest, OptionalLinesAppearOnlyWithContent) {
    const std::string bare = "---\nname: \"n\"\nstatus: pending\nassigned_agent: worker\n---\n\nbody\n";
    EXPECT_EQ(render_card("n", "worker", "body"), bare);
    EXPECT_EQ(render_card("n", "worker", "body", "pending", std::string(), {}, {}), bare);
    EXPECT_EQ(render_card("n", "worker", "body", "pending", std::nullopt, {}, {}), bare);
    // A complexity of blanks is still text and is written.
    EXPECT_NE(render_card("n", "worker", "body", "pending", std::string(" ")).find("complexity:  \n"),
              std::string::npos);
}

TEST(RenderCardTest, BodyIsStrippedAndTheCardEndsWithOneLineFeed) {
    EXPECT_EQ(render_card("n", "w", "  \n\t  indented text\n\n  "),
              "---\nname: \"n\"\nstatus: pending\nassigned_agent: w\n---\n\nindented text\n");
    // A body of white space only (U+3000 and U+2028 count too).
    EXPECT_EQ(render_card("n", "w", " \n\xE3\x80\x80\xE2\x80\xA8"),
              "---\nname: \"n\"\nstatus: pending\nassigned_agent: w\n---\n\n\n");
}

TEST(RenderCardTest, TaskStatusIsWrittenAsItsText) {
    std::string card = render_card("n", "w", "b", db::TaskStatus::AWAITING_PUBLICATION);
    EXPECT_NE(card.find("\nstatus: awaiting_publication\n"), std::string::npos);
}

TEST(RenderCardTest, NamesRoundTripThroughTheParser) {
    const std::vector<std::string> names = {
        "plain",          "say \"hi\"",       "back\\slash",  "\\\"",       "ends with \\", "\"",
        "\\\\\"\\\\",     "a\\\"b",           "it's",         "a: b # c",   "'quoted'",     "\"both\"",
        "  spaced  ",     "caf\xC3\xA9 \xE2\x9C\x93", "",     "\\",         "\\\\",         "x\\\"\\\"y\\",
    };
    for (const std::string& name : names) {
        std::string card = render_card(name, "worker", "body");
        Frontmatter parsed = parse_frontmatter(card);
        EXPECT_EQ(parsed.fields.at("name"), name) << card;
    }
}

TEST(RenderCardTest, ParsedCardGivesEachFieldAsWritten) {
    std::string card = render_card("N", "worker", "Line one.\n\nLine two.", "pending", "high", {"a", "b/c"}, {1, 2});
    Frontmatter parsed = parse_frontmatter(card);
    const std::map<std::string, std::string> expected = {
        {"name", "N"},        {"status", "pending"},  {"assigned_agent", "worker"},
        {"complexity", "high"}, {"plan_refs", "a, b/c"}, {"depends_on", "TASK-001, TASK-002"},
    };
    EXPECT_EQ(parsed.fields, expected);
    EXPECT_EQ(parsed.body, "\nLine one.\n\nLine two.\n");
}

// ---- value forms --------------------------------------------------------------------

TEST(UnquoteTest, ReadsQuotedSingleQuotedAndBareValues) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bare", "bare"},
        {"  spaced bare \t", "spaced bare"},
        {"\"a \\\"b\\\" c\"", "a \"b\" c"},
        {"\"two \\\\ backslashes\"", "two \\ backslashes"},
        {"'it''s'", "it''s"},
        {"'a\\b'", "a\\b"},
        {"\"", "\""},
        {"'", "'"},
        {"\"open", "\"open"},
        {"close\"", "close\""},
        {"\"mixed'", "\"mixed'"},
        {"\"\"", ""},
        {"''", ""},
        {"", ""},
        {"\"a: b # c\"", "a: b # c"},
        {"  \" inner spaces \"  ", " inner spaces "},
        {"\xC2\xA0\"x\"\xE3\x80\x80", "x"},
    };
    for (const auto& [raw, value] : cases) EXPECT_EQ(detail::unquote(raw), value) << raw;
}

TEST(UnquoteTest, QuoteEscapesOnlyBackslashesAndDoubleQuotes) {
    EXPECT_EQ(detail::quote("a\\b\"c'd\te"), "\"a\\\\b\\\"c'd\te\"");
    EXPECT_EQ(detail::quote(""), "\"\"");
}

// ---- the frontmatter grammar ---------------------------------------------------------

struct ParseCase {
    std::string text;
    std::map<std::string, std::string> fields;
    std::string body;
};

TEST(ParseFrontmatterTest, AcceptedBlocks) {
    const std::vector<ParseCase> cases = {
        {"---\n\n---\n", {}, ""},
        {"---\n\n---", {}, ""},
        {"---\na: 1\n---\nbody\n", {{"a", "1"}}, "body\n"},
        {"---\r\na: 1\r\nb: 2\r\n---\r\nbody\r\nmore\r\n", {{"a", "1"}, {"b", "2"}}, "body\r\nmore\r\n"},
        {"---\r\n\r\n---\r\n", {}, ""},
        {"---\na: 1\n---after the hyphens\nx", {{"a", "1"}}, "after the hyphens\nx"},
        {"---\na: 1\n------\n", {{"a", "1"}}, "---\n"},
        {"---\n# comment\n   # indented comment\n\n \t \nk: v\n---\n", {{"k", "v"}}, ""},
        {"---\na: 1\na: 2\n---\n", {{"a", "2"}}, ""},
        {"---\nk:\nm:\t \n---\n", {{"k", ""}, {"m", ""}}, ""},
        {"---\nk: a: b # c\n---\n", {{"k", "a: b # c"}}, ""},
        {"---\n_k9:\tv\n---\n", {{"_k9", "v"}}, ""},
        {"---\nk: \"quoted: value\"\n---\n", {{"k", "quoted: value"}}, ""},
        {"---\nk: 'single \\ kept'\n---\n", {{"k", "single \\ kept"}}, ""},
        {"---\nk: \"never closed\n---\n", {{"k", "\"never closed"}}, ""},
        // Line separators other than "\n" split the block's lines too.
        {"---\na: 1\x0b" "b: 2\x0c" "c: 3\n---\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ""},
        {"---\na: 1\xE2\x80\xA8" "b: 2\n---\n", {{"a", "1"}, {"b", "2"}}, ""},
        // The block ends at the first line that begins with three hyphens.
        {"---\na: 1\n---\nb: 2\n---\n", {{"a", "1"}}, "b: 2\n---\n"},
        // A closing line break of the first body line only; the rest is kept.
        {"---\na: 1\n---\n\n\nx", {{"a", "1"}}, "\n\nx"},
    };
    for (const ParseCase& c : cases) {
        Frontmatter parsed = parse_frontmatter(c.text);
        EXPECT_EQ(parsed.fields, c.fields) << testing::shq(c.text);
        EXPECT_EQ(parsed.body, c.body) << testing::shq(c.text);
    }
}

TEST(ParseFrontmatterTest, TextsWithoutABlock) {
    const std::vector<std::string> texts = {
        "",
        "---",
        "---\n",
        "---\n---\n",
        "\n---\na: 1\n---\n",
        " ---\na: 1\n---\n",
        "\xEF\xBB\xBF---\na: 1\n---\n",
        "---\na: 1\n",
        "---\na: 1\n --- \n",
        "--- \na: 1\n---\n",
        "---\ra: 1\r---\r",
    };
    for (const std::string& text : texts) {
        try {
            parse_frontmatter(text);
            ADD_FAILURE() << "accepted " << testing::shq(text);
        } catch (const TaskCardError& e) {
            EXPECT_STREQ(e.what(), "No YAML frontmatter block.");
        }
    }
}

TEST(ParseFrontmatterTest, LinesOutsideTheGrammarAreRefusedWithTheLineQuoted) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a: 1", "'  a: 1'"},
        {"a : 1", "'a : 1'"},
        {"- item", "'- item'"},
        {"1a: x", "'1a: x'"},
        {"no colon", "'no colon'"},
        {"k-x: 1", "'k-x: 1'"},
        {"it's: x", "\"it's: x\""},
        {"\tk: v", "'\\tk: v'"},
        {"a\\b: c", "'a\\\\b: c'"},
        {"k\xE2\x80\x8B: v", "'k\\u200b: v'"},
        {"k\x7f: v", "'k\\x7f: v'"},
        {"caf\xC3\xA9: v", "'caf\xC3\xA9: v'"},
    };
    for (const auto& [line, shown] : cases) {
        try {
            parse_frontmatter("---\nok: 1\n" + line + "\n---\n");
            ADD_FAILURE() << "accepted " << line;
        } catch (const TaskCardError& e) {
            EXPECT_EQ(e.what(), "Unsupported frontmatter line: " + shown);
        }
    }
}

// ---- card files -------------------------------------------------------------------------

class CardFileTest : public IsolatedTest {
protected:
    fs::path card(const std::string& content) {
        fs::path p = root() / "docs" / "TASKS" / "TASK-001.md";
        write_file(p, content);
        return p;
    }
};

struct UpdateCase {
    std::string before;
    std::string status;
    std::string after;
};

TEST_F(CardFileTest, UpdateStatusRewritesOnlyTheFirstStatusLine) {
    const std::vector<UpdateCase> cases = {
        {"---\nname: \"n\"\nstatus: pending\nassigned_agent: w\n---\n\nbody\n", "done",
         "---\nname: \"n\"\nstatus: done\nassigned_agent: w\n---\n\nbody\n"},
        // Every line break comes back as "\n", the body's too.
        {"---\r\nstatus: pending\r\nx: 1\r\n---\r\n\r\nline\r\nlone\rend\r\n", "cancelled",
         "---\nstatus: cancelled\nx: 1\n---\n\nline\nlone\nend\n"},
        // A quoted status is matched by its value and replaced unquoted.
        {"---\nstatus: 'pending'\n---\n", "done", "---\nstatus: done\n---\n"},
        {"---\nstatus:\t\"pending\" \n---\n", "done", "---\nstatus: done\n---\n"},
        // Comments, indented lines, lines outside the grammar and a second
        // status line stay where they are.
        {"---\n# note\n  indented: 1\nStatus: x\nstatus : y\n- item\nstatus: pending\nstatus: other\n---\nb\n",
         "done",
         "---\n# note\n  indented: 1\nStatus: x\nstatus : y\n- item\nstatus: done\nstatus: other\n---\nb\n"},
        // One empty line before the closing hyphens is dropped; of two, one stays.
        {"---\nstatus: pending\n\n---\nbody\n", "done", "---\nstatus: done\n---\nbody\n"},
        {"---\nstatus: pending\n\n\n---\nbody\n", "done", "---\nstatus: done\n\n---\nbody\n"},
        // Text after the closing hyphens starts the body on a line of its own.
        {"---\nstatus: pending\n---tail\nbody", "done", "---\nstatus: done\n---\ntail\nbody"},
        // Other separators inside the block become "\n".
        {"---\na: 1\x0bstatus: pending\xe2\x80\xa8"
         "b: 2\n---\n",
         "done", "---\na: 1\nstatus: done\nb: 2\n---\n"},
        // A status line in the body is never touched.
        {"---\nstatus: pending\n---\nstatus: pending\n", "done", "---\nstatus: done\n---\nstatus: pending\n"},
    };
    for (const UpdateCase& c : cases) {
        fs::path p = card(c.before);
        EXPECT_TRUE(update_status(p, c.status)) << testing::shq(c.before);
        EXPECT_EQ(read_file(p), c.after) << testing::shq(c.before);
    }
}

TEST_F(CardFileTest, SameStatusWritesNothing) {
    const std::vector<std::string> cards = {
        "---\nstatus: done\n---\nbody\r\n",
        "---\r\nstatus: \"done\"\r\n---\r\n",
        "---\nstatus: 'done'\nstatus: pending\n---\n",
        "---\n  weird line\nstatus:   done   \n---\n",
    };
    for (const std::string& content : cards) {
        fs::path p = card(content);
        auto before = testing::age(p);
        EXPECT_FALSE(update_status(p, "done")) << testing::shq(content);
        EXPECT_FALSE(update_status(p, db::TaskStatus::DONE));
        EXPECT_EQ(read_file(p), content);
        EXPECT_EQ(fs::last_write_time(p), before);
    }
}

TEST_F(CardFileTest, UpdateStatusTakesATaskState) {
    fs::path p = card(render_card("n", "worker", "b"));
    EXPECT_TRUE(update_status(p, db::TaskStatus::CANCELLED));
    EXPECT_EQ(read_card(p).fields.at("status"), "cancelled");
}

TEST_F(CardFileTest, RefusalsLeaveTheFileAlone) {
    struct Case {
        std::string content;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"---\nname: x\n---\nstatus: pending\n", "Task card has no 'status' field: "},
        {"---\n\n---\n", "Task card has no 'status' field: "},
        {"---\n  status: pending\n---\n", "Task card has no 'status' field: "},
        {"name: x\nstatus: pending\n", "Task card has no YAML frontmatter block: "},
        {"\xef\xbb\xbf---\nstatus: pending\n---\n", "Task card has no YAML frontmatter block: "},
    };
    for (const Case& c : cases) {
        fs::path p = card(c.content);
        auto before = testing::age(p);
        try {
            update_status(p, "done");
            ADD_FAILURE() << "accepted " << testing::shq(c.content);
        } catch (const TaskCardError& e) {
            EXPECT_EQ(e.what(), c.message_start + p.string());
        }
        EXPECT_EQ(read_file(p), c.content);
        EXPECT_EQ(fs::last_write_time(p), before);
    }
}

TEST_F(CardFileTest, MissingCardsAreNamedAsGiven) {
    testing::InFolder here(root());
    fs::create_directories("docs/TASKS/TASK-002.md");  // a folder is no card
    for (const fs::path& p : {fs::path("docs/TASKS/TASK-009.md"), fs::path("docs/TASKS/TASK-002.md")}) {
        try {
            update_status(p, "done");
            ADD_FAILURE();
        } catch (const TaskCardError& e) {
            EXPECT_EQ(e.what(), "Task card not found: " + p.string());
        }
        try {
            read_card(p);
            ADD_FAILURE();
        } catch (const TaskCardError& e) {
            EXPECT_EQ(e.what(), "Task card not found: " + p.string());
        }
    }
}

TEST_F(CardFileTest, InvalidUtf8IsADecodingErrorNotACardError) {
    fs::path p = card("---\nstatus: pending\nname: \xff\n---\n");
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0) update_status(p, "done");
            else read_card(p);
            ADD_FAILURE() << "accepted invalid UTF-8";
        } catch (const TaskCardError&) {
            ADD_FAILURE() << "a decoding error must not look like a malformed card";
        } catch (const std::invalid_argument&) {
        }
    }
}

TEST_F(CardFileTest, ReadCardNormalisesLineBreaks) {
    fs::path p = card("---\r\na: 1\r\n---\r\n\r\nbody\rmore\r\n");
    Frontmatter parsed = read_card(p);
    EXPECT_EQ(parsed.fields, (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(parsed.body, "\nbody\nmore\n");
}

TEST_F(CardFileTest, WriteCardCreatesFoldersAndReplacesTheCard) {
    fs::path p = card_path(root() / "new", 12);
    EXPECT_EQ(write_card(p, "First", "worker", "one", "pending"), p);
    EXPECT_EQ(read_file(p), render_card("First", "worker", "one"));
    fs::permissions(p, static_cast<fs::perms>(0640));
    write_card(p, "Second", "worker", "two", db::TaskStatus::DONE, "low", {"r"}, {1});
    EXPECT_EQ(read_file(p), render_card("Second", "worker", "two", "done", "low", {"r"}, {1}));
    EXPECT_EQ(testing::mode_of(p), 0640u);
    EXPECT_EQ(testing::names_in(p.parent_path()), (std::set<std::string>{"TASK-012.md"}));
}

TEST_F(CardFileTest, AFailedWriteLeavesTheOldCardWhole) {
    // A file-size limit makes the write fail part-way, as a full disk would.
    fs::path p = card(render_card("Old", "worker", "old body"));
    const std::string old = read_file(p);
    const std::string long_body(64 * 1024, 'x');
    EXPECT_EQ(testing::run_with_file_limit(4096, [&] { write_card(p, "New", "worker", long_body, "pending"); }), 1);
    EXPECT_EQ(read_file(p), old);

    fs::path q = card("---\nstatus: pending\n---\n" + std::string(8000, 'b'));
    const std::string big = read_file(q);
    EXPECT_EQ(testing::run_with_file_limit(4096, [&] { update_status(q, "done"); }), 1);
    EXPECT_EQ(read_file(q), big);
    EXPECT_EQ(testing::names_in(q.parent_path()), (std::set<std::string>{"TASK-001.md"}));
}

}  // namespace
}  // namespace zarv::task_card
