#include "json_text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zarv::json_text
