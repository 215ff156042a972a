#include "json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace zarv::json_text {
namespace {

TEST(JsonText, SpacedCompactAndIndentedForms) {
    Json v = Json::parse(R"({"b": [1, "x", null, true], "a": {"k": 2.5}, "e": [], "o": {}})");
    EXPECT_EQ(dump(v), R"({"b": [1, "x", null, true], "a": {"k": 2.5}, "e": [], "o": {}})");
    EXPECT_EQ(dump(v, Style::Compact), R"({"b":[1,"x",null,true],"a":{"k":2.5},"e":[],"o":{}})");
    EXPECT_EQ(file_text(v),
              "{\n  \"b\": [\n    1,\n    \"x\",\n    null,\n    true\n  ],\n  \"a\": {\n    \"k\": 2.5\n  },\n"
              "  \"e\": [],\n  \"o\": {}\n}\n");
}

TEST(JsonText, EscapesLikeAsciiJson) {
    EXPECT_EQ(string_literal("caf\u00e9 \U0001F600"), R"("caf\u00e9 \ud83d\ude00")");
    EXPECT_EQ(string_literal("q\"b\\n\n\x01\x7f"), R"("q\"b\\n\n\u0001\u007f")");
    EXPECT_EQ(string_literal("caf\u00e9", false), "\"caf\u00e9\"");
    EXPECT_EQ(string_literal("bad\xff"), R"("bad\ufffd")");
    EXPECT_EQ(dump(Json(3.0)), "3.0");
    EXPECT_EQ(dump(Json(1e16)), "1e+16");
}

TEST(JsonText, ShowPrintsValuesAsMessagesDo) {
    Json v = Json::parse(R"([null, true, false, 3, 2.0, "it's", {"k": "v"}])");
    EXPECT_EQ(show(v), R"([None, True, False, 3, 2.0, "it's", {'k': 'v'}])");
}

// The piecewise writers append exactly what dump() writes of the same value,
// on both sides of the plain-ASCII shortcut.
TEST(JsonText, AppendWritersMatchDump) {
    const struct {
        std::string text;
        const char* ascii;  // the literal in ASCII form
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {" ~", R"(" ~")"},
        {"\x1f", R"("\u001f")"},
        {"\x7f", R"("\u007f")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"a\tb\nc\rd\be\ff", R"("a\tb\nc\rd\be\ff")"},
        {"caf\u00e9", R"("caf\u00e9")"},
        {"\u2028", R"("\u2028")"},
        {"\U0001D11E", R"("\ud834\udd1e")"},
        {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
        {"cut \xc3", R"("cut \ufffd")"},
        {std::string("nul\0mid", 7), R"("nul\u0000mid")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        std::string out = "[";
        append_string_literal(out, c.text);
        EXPECT_EQ(out, std::string("[") + c.ascii);
        EXPECT_EQ(dump(Json(c.text)), c.ascii);
        out = "[";
        append_string_literal(out, c.text, false);
        EXPECT_EQ(out, "[" + dump(Json(c.text), Style::Spaced, false));
    }
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{42}, INT64_MIN, INT64_MAX}) {
        std::string out = "x";
        append_integer(out, n);
        EXPECT_EQ(out, "x" + dump(Json(n)));
    }
    std::string out;
    append_boolean(out, true);
    append_boolean(out, false);
    append_null(out);
    EXPECT_EQ(out, dump(Json(true)) + dump(Json(false)) + dump(Json(nullptr)));
}

}  // namespace
}  // namespace zarv::json_text
