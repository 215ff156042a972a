// The protocol's pieces that need no server: the Origin rule, the token in
// the query, strict base64, the nesting limit, the argument checks' edge
// values, the retry note and the notices of tick lines.
#include "server/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zarv::server {
namespace {

TEST(Origin, TheRuleAcceptsOnlyTheAppsOrigins) {
    for (const char* origin : {"null", "file://", "file:///Applications/zarv.app", "http://localhost",
                               "http://127.0.0.1", "http://localhost:5173", "http://127.0.0.1:0123456789"}) {
        EXPECT_TRUE(origin_allowed(origin)) << origin;
    }
    // Each of these is refused: a different case or scheme, a trailing slash, an empty or
    // non-numeric port, a longer host name, surrounding blanks and an IPv6 host.
    for (const char* origin : {"", "NULL", "https://localhost", "http://localhost/", "HTTP://LOCALHOST",
                               "http://Localhost", "http://localhost:", "http://localhost:80a", "http://localhost.x",
                               "http://127.0.0.1.evil", " http://localhost", "http://localhost ", "http://[::1]"}) {
        EXPECT_FALSE(origin_allowed(origin)) << origin;
    }
}

TEST(Query, TheFirstNonEmptyTokenDecodedAsAForm) {
    using detail::query_value;
    EXPECT_EQ(query_value("/", "token"), "");
    // A name with no "=" and a name with an empty value both count as absent, so the result is the
    // empty string.
    EXPECT_EQ(query_value("/?token", "token"), "");
    EXPECT_EQ(query_value("/?token=", "token"), "");
    EXPECT_EQ(query_value("/x?a=1&token=abc&token=def", "token"), "abc");
    // An empty first value is skipped and the next non-empty one wins; a later non-empty value is
    // never used.
    EXPECT_EQ(query_value("/?token=&token=def", "token"), "def");
    // Form decoding turns "+" into a blank and %2F and %2b into "/" and "+", whatever the case of
    // the hex digits.
    EXPECT_EQ(query_value("/?token=a+b%2Fc%2b", "token"), "a b/c+");
    // The name is decoded too, so "to%6Ben" matches "token".
    EXPECT_EQ(query_value("/?to%6Ben=x", "token"), "x");
    // Escapes that are not two hex digits are kept as written rather than refused.
    EXPECT_EQ(query_value("/?token=%zz%4", "token"), "%zz%4");
    EXPECT_EQ(query_value("/?token=x#frag", "token"), "x");
    // The fragment is cut before the query is looked for: a "?" inside it
    // starts no query.
    EXPECT_EQ(query_value("/#?token=tok", "token"), "");
    EXPECT_EQ(query_value("/x#a?token=tok&b", "token"), "");
    EXPECT_EQ(query_value("/?a=1#?token=tok", "token"), "");
    EXPECT_EQ(query_value("/?token=abc#?token=tok", "token"), "abc");
    // Bytes that are not UTF-8 read with replacement.
    EXPECT_EQ(query_value("/?token=%ff", "token"), "\xef\xbf\xbd");
}

TEST(Query, TokensCompareWhole) {
    // Only a full, equal string matches: a shared prefix or an empty side is not enough.
    EXPECT_TRUE(detail::same_token("abc", "abc"));
    EXPECT_FALSE(detail::same_token("abc", "abd"));
    EXPECT_FALSE(detail::same_token("abc", "abcd"));
    EXPECT_FALSE(detail::same_token("", "a"));
}

TEST(Base64, OnlyStrictTextDecodes) {
    using detail::b64decode;
    // Empty input decodes to an empty string, not to nullopt, so no input still counts as valid.
    EXPECT_EQ(b64decode(""), std::string());
    EXPECT_EQ(b64decode("aGk="), "hi");
    EXPECT_EQ(b64decode("aGkh"), "hi!");
    EXPECT_EQ(b64decode("aA=="), "h");
    EXPECT_EQ(b64decode("+/8="), std::string("\xfb\xff", 2));
    // Refused in turn: missing padding, any whitespace or newline, excess padding, data after
    // padding, a second padded group, the URL-safe "-" and "_", non-ASCII bytes and padding alone.
    for (const char* bad : {"aGk", "aGk=\n", "aG k", "a===", "aA=a", "aA==aGkh", "aGk=aGk=", "aGk-", "aGk_",
                            "\xc3\xa9\xc3\xa9", "====", "aGk\n"}) {
        EXPECT_EQ(b64decode(bad), std::nullopt) << bad;
    }
}

TEST(Message, ParsingRefusesDeepNestingAndInvalidText) {
    using detail::parse_message;
    // A valid document comes back equal to Json::parse of the same text.
    EXPECT_EQ(parse_message("{\"a\": [1]}"), Json::parse("{\"a\": [1]}"));
    EXPECT_EQ(parse_message("not json"), std::nullopt);
    // The text is valid JSON syntax but still refused, because the escape names a lone surrogate.
    EXPECT_EQ(parse_message("{\"a\": \"\\ud800\"}"), std::nullopt);  // a lone surrogate has no UTF-8 form
    std::string deep(MAX_DEPTH, '[');
    deep += std::string(MAX_DEPTH, ']');
    // Exactly MAX_DEPTH nested arrays parse; wrapping them once more exceeds the limit, and the
    // whole message is refused.
    EXPECT_TRUE(parse_message(deep));
    EXPECT_EQ(parse_message("[" + deep + "]"), std::nullopt);
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse_message("{\"a\": \"" + std::string(1000, '[') + "\\\"\"}"));
    // A deep document never becomes a value, however deep.
    EXPECT_EQ(parse_message(std::string(1000000, '[')), std::nullopt);
    // Unclosed brackets or braces of any count give nullopt rather than a partial value.
    EXPECT_EQ(parse_message(std::string(300000, '{')), std::nullopt);
    // A number beyond a double is no message.
    EXPECT_EQ(parse_message("{\"id\": 1e400}"), std::nullopt);
}

// A frame of 300,000 members, within the frame limit, is read in one pass
// (looking each member up among those before it held the loop for minutes).
TEST(Message, AnObjectOfManyMembersIsReadInOnePass) {
    // The frame holds "id" first and again last around 300,000 distinct keys. 300002 members means
    // the repeated "id" adds no member.
    std::string frame = "{\"id\": 1, \"cmd\": \"ping\"";
    for (int i = 0; i < 300000; ++i) frame += ", \"k" + std::to_string(i) + "\": 0";
    frame += ", \"id\": 2}";
    auto started = std::chrono::steady_clock::now();
    std::optional<Json> message = detail::parse_message(frame);
    // The 60-second bound only guards against quadratic member lookup; a linear parse is far below
    // it.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 60.0) << "a frame of 300,000 members took " << seconds << " s";
    ASSERT_TRUE(message);
    EXPECT_EQ(message->size(), 300002u);
    // A repeated member keeps its first place and its last value.
    EXPECT_EQ(message->begin().key(), "id");
    EXPECT_EQ(message->at("id"), 2);
}

TEST(Checks, IntegersAreNonNegativeJsonIntegersOnly) {
    // "i" is the largest unsigned 64-bit value and "j" the largest signed one, so only "j" fits
    // the integer that int_arg returns.
    const Json args = Json::parse(
        R"({"a": 0, "b": 7, "c": -1, "d": 5.0, "e": true, "f": "5", "g": null, "h": 1e3,
            "i": 18446744073709551615, "j": 9223372036854775807})");
    EXPECT_EQ(detail::int_arg(args, "a"), 0);
    EXPECT_EQ(detail::int_arg(args, "b"), 7);
    EXPECT_EQ(detail::int_arg(args, "j"), 9223372036854775807LL);
    // Refused in turn: a negative, a number with a fraction part or exponent, a boolean, a numeric
    // string, null, a value too large for a signed 64-bit integer, and a missing key. Each is
    // refused with the same text naming the key.
    for (const char* key : {"c", "d", "e", "f", "g", "h", "i", "missing"}) {
        try {
            detail::int_arg(args, key);
            ADD_FAILURE() << key << " was accepted";
        } catch (const BadRequest& e) {
            EXPECT_EQ(std::string(e.what()), "Missing or invalid '" + std::string(key) + "'.");
        }
    }
}

TEST(Checks, TextsSizesAndSources) {
    const Json args = Json::parse(R"({"s": "  x ", "blank": "\u00a0\t", "empty": "", "n": null, "num": 3})");
    // A required string keeps its surrounding blanks; it is only refused when nothing but
    // whitespace remains, and that check also covers a no-break space.
    EXPECT_EQ(detail::str_arg(args, "s"), "  x ");
    EXPECT_THROW(detail::str_arg(args, "blank"), BadRequest);
    EXPECT_THROW(detail::str_arg(args, "empty"), BadRequest);
    // With the third argument false, an empty string is returned as is, and null or a missing key
    // give nullopt. A non-string value is still refused.
    EXPECT_EQ(detail::str_arg(args, "empty", false), "");
    EXPECT_EQ(detail::str_arg(args, "n", false), std::nullopt);
    EXPECT_EQ(detail::str_arg(args, "missing", false), std::nullopt);
    EXPECT_THROW(detail::str_arg(args, "num", false), BadRequest);

    using Size = std::pair<std::optional<int>, std::optional<int>>;
    // size_arg returns (rows, cols), each nullopt when absent.
    EXPECT_EQ(detail::size_arg(Json::object()), Size());
    EXPECT_EQ(detail::size_arg(Json{{"cols", 80}}), Size(std::nullopt, 80));
    EXPECT_EQ(detail::size_arg(Json{{"rows", 65535}, {"cols", 1}}), Size(65535, 1));
    // A terminal's size has 16 bits: more would wrap.
    EXPECT_THROW(detail::size_arg(Json{{"rows", 65536}}), BadRequest);
    try {
        // rows 0 passes the type check here, while cols -1 fails it. So the error names cols, and
        // the positivity check, which would refuse rows 0, comes only after both types are
        // checked.
        detail::size_arg(Json{{"rows", 0}, {"cols", -1}});
        ADD_FAILURE();
    } catch (const BadRequest& e) {
        EXPECT_EQ(std::string(e.what()), "Missing or invalid 'cols'.");
    }

    // A source is the exact string "main" or a positive integer; the integer keeps its JSON type.
    EXPECT_EQ(detail::report_source(Json{{"source", "main"}}), Json("main"));
    EXPECT_EQ(detail::report_source(Json{{"source", 3}}), Json(3));
    // Refused in turn: a different case, zero, a boolean, a numeric string, a float with no
    // fraction part and null.
    for (const Json& bad : {Json("Main"), Json(0), Json(true), Json("3"), Json(3.0), Json()}) {
        EXPECT_THROW(detail::report_source(Json{{"source", bad}}), BadRequest) << bad.dump();
    }
}

TEST(Checks, TheCompletedQueryForms) {
    EXPECT_EQ(detail::completed_query(Json{{"since", "2026-01-01"}}), Json({{"since", "2026-01-01"}}));
    EXPECT_EQ(detail::completed_query(Json{{"limit", 1}}), Json({{"limit", 1}}));
    // A "before" object {updated_at, id} is rewritten as the two-element array [updated_at, id],
    // and "limit" passes through unchanged.
    EXPECT_EQ(detail::completed_query(Json::parse(R"({"limit": 2000, "before": {"updated_at": "t", "id": 4}})")),
              Json::parse(R"({"limit": 2000, "before": ["t", 4]})"));
    EXPECT_THROW(detail::completed_query(Json{{"limit", true}}), BadRequest);
    EXPECT_THROW(detail::completed_query(Json{{"limit", 5.0}}), BadRequest);
}

// Builds a QA-role session row with only the id, verdict and notes set; every other field keeps
// its default.
db::Session qa(std::int64_t id, std::optional<std::string> verdict, std::optional<std::string> notes) {
    db::Session row;
    row.id = id;
    row.role = "qa";
    row.verdict = std::move(verdict);
    row.notes = std::move(notes);
    return row;
}

TEST(RetryNote, OnlyARejectedTaskHasOne) {
    db::Task task;
    task.status = db::TaskStatus::REJECTED;
    db::Session worker;
    worker.id = 5;
    const std::vector<db::Session> fix_newer = {qa(3, "pass", "old"), qa(6, "fix", "do this")};
    // The newest QA session (id 6) has verdict "fix", and its id is above the worker's id 5, so
    // its notes are the note. With no worker the note is the same.
    EXPECT_EQ(detail::retry_note(task, fix_newer, worker), "do this");
    EXPECT_EQ(detail::retry_note(task, fix_newer, std::nullopt), "do this");
    // A newer attempt than the QA: its findings are about an older one.
    worker.id = 7;
    // With worker 7 newer than QA 6 the findings no longer apply, so there is no note.
    EXPECT_EQ(detail::retry_note(task, fix_newer, worker), std::nullopt);
    // The last QA session decides: a later "pass", a missing verdict, or an "operator" verdict
    // with no notes all give no note.
    EXPECT_EQ(detail::retry_note(task, {qa(8, "fix", "x"), qa(9, "pass", "fine")}, std::nullopt), std::nullopt);
    EXPECT_EQ(detail::retry_note(task, {qa(8, "fix", "x"), qa(9, std::nullopt, "y")}, std::nullopt), std::nullopt);
    EXPECT_EQ(detail::retry_note(task, {qa(9, "operator", std::nullopt)}, std::nullopt), std::nullopt);
    EXPECT_EQ(detail::retry_note(task, {}, std::nullopt), std::nullopt);
    task.request = "stored";
    // A stored request is returned even where the QA findings alone would give none, as with
    // worker 7 here.
    EXPECT_EQ(detail::retry_note(task, fix_newer, worker), "stored");
    task.status = db::TaskStatus::AWAITING_PUBLICATION;
    // Any status other than REJECTED gives no note, whatever the sessions hold.
    EXPECT_EQ(detail::retry_note(task, fix_newer, std::nullopt), std::nullopt);
}

TEST(Notices, LevelTaskAndSummaryOfTickLines) {
    auto summary = [](std::int64_t task) -> std::optional<std::string> {
        if (task == 7) return std::string("TASK-007 done");
        return std::nullopt;
    };
    struct Case {
        std::string line;
        Json expected;
    };
    // "task" is set only when the line starts with TASK-, digits and a colon, leading zeros
    // dropped. "summary" is added only when the callback has one for that task, so it appears for
    // 7 and not for 8.
    const std::vector<Case> cases = {
        {"TASK-012: final output may be incomplete",
         Json::parse(R"j({"type": "notice", "level": "warning",
                         "text": "TASK-012: final output may be incomplete", "task": 12})j")},
        {"TASK-007: approved automatically (merge 01234567)",
         Json::parse(R"j({"type": "notice", "level": "info", "text": "TASK-007: approved automatically (merge 01234567)",
                         "task": 7, "summary": "TASK-007 done"})j")},
        {"TASK-008: approved automatically (merge 01234567)",
         Json::parse(R"j({"type": "notice", "level": "info",
                         "text": "TASK-008: approved automatically (merge 01234567)", "task": 8})j")},
        {"ZUZ ended; TASK-007: approved automatically",
         Json::parse(R"j({"type": "notice", "level": "info", "text": "ZUZ ended; TASK-007: approved automatically"})j")},
        {"TASK-3 no colon failed",
         Json::parse(R"j({"type": "notice", "level": "warning", "text": "TASK-3 no colon failed"})j")},
        {"TASK-: Failed", Json::parse(R"j({"type": "notice", "level": "info", "text": "TASK-: Failed"})j")},
    };
    // Lines that report incompleteness or a lowercase "failed" are warnings, while "TASK-: Failed"
    // stays info.
    for (const Case& c : cases) EXPECT_EQ(detail::notice(c.line, summary), c.expected) << c.line;
    // Key order is part of the form.
    EXPECT_EQ(detail::notice("TASK-012: x", summary).dump(), R"j({"type":"notice","level":"info","text":"TASK-012: x","task":12})j");
}

}  // namespace
}  // namespace zarv::server
