#include "json_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <type_traits>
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

// ---- the reader of outside JSON ----------------------------------------------------------

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += "1";
    out.append(depth, '}');
    return out;
}

std::string read_error(std::string_view text, const ReadOptions& options = {}) {
    try {
        (void)read(text, options);
    } catch (const ReadError& e) {
        return e.what();
    }
    return "(read)";
}

TEST(JsonRead, RefusesNestingBeyondTheLimitWhereverItIs) {
    // Up to the limit the value is read, and can be copied, compared and written.
    Json deepest = read(nested_arrays(MAX_DEPTH));
    Json copy = deepest;
    EXPECT_EQ(copy, deepest);
    EXPECT_EQ(dump(copy, Style::Compact), nested_arrays(MAX_DEPTH));
    EXPECT_NO_THROW((void)read(nested_objects(MAX_DEPTH)));

    // Deeper input stops at the bracket that opens one level too many, however
    // deep it goes on (these depths overflowed the stack when the value was
    // copied or printed).
    const std::string refused = "nesting deeper than 256 levels";
    for (std::size_t depth : {MAX_DEPTH + 1, std::size_t{70'000}, std::size_t{100'000}, std::size_t{300'000}}) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(read_error(nested_arrays(depth)), "parse error at line 1, column 257: " + refused);
        EXPECT_EQ(read_error(nested_objects(depth)), "parse error at line 1, column " +
                                                         std::to_string(MAX_DEPTH * 5 + 1) + ": " + refused);
        EXPECT_THROW((void)read_plain(nested_arrays(depth)), ReadError);
        EXPECT_THROW((void)parse(nested_objects(depth)), ReadError);
    }
    // Brackets inside strings do not count; the place is counted in lines.
    std::string in_text = "[\"[[[{{{\\\"[[\",\n" + nested_arrays(MAX_DEPTH) + "]";
    EXPECT_EQ(read_error(in_text), "parse error at line 2, column 256: " + refused);
    // A reader may ask for less.
    EXPECT_NO_THROW((void)read(nested_arrays(64), ReadOptions{.max_depth = 64}));
    EXPECT_EQ(read_error(nested_arrays(65), ReadOptions{.max_depth = 64}),
              "parse error at line 1, column 65: nesting deeper than 64 levels");
}

TEST(JsonRead, ManyMembersCostLinearTimeAndKeepTheirOrder) {
    // 300,000 members: with a lookup of every name in the list before it, this
    // took minutes; read in one pass it takes well under a second.
    constexpr int count = 300'000;
    std::string text = "{";
    for (int i = count; i > 0; --i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + (i > 1 ? ", " : "");
    text += ", \"k7\": \"last\"}";
    auto started = std::chrono::steady_clock::now();
    Json value = read(text);
    nlohmann::json plain = read_plain(text);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 60.0) << "reading two objects of 300,000 members took " << seconds << " s";
    ASSERT_EQ(value.size(), std::size_t{count});
    const Json::object_t& members = value.get_ref<const Json::object_t&>();
    EXPECT_EQ(members.begin()->first, "k300000");
    EXPECT_EQ((members.end() - 1)->first, "k1");
    // A repeated name keeps its first place and takes its last value.
    EXPECT_EQ((members.end() - 7)->first, "k7");
    EXPECT_EQ((members.end() - 7)->second, "last");
    EXPECT_EQ(plain["k7"], "last");
    EXPECT_EQ(plain.size(), std::size_t{count});

    // The same rule for short objects, and in every object of a document.
    Json small = read(R"({"b": 1, "a": {"y": 1, "x": 2, "y": 3}, "b": [2]})");
    EXPECT_EQ(dump(small), R"({"b": [2], "a": {"y": 3, "x": 2}})");
    EXPECT_EQ(small, Json::parse(R"({"b": 1, "a": {"y": 1, "x": 2, "y": 3}, "b": [2]})"));
}

TEST(JsonRead, EveryFaultOfTheLibraryIsAReadError) {
    // Malformed text: the library's own account, without its error-id tag.
    for (std::string_view text : {"", "  ", "{", "[1,]", "nul", "\"abc", "{} x", "{\"a\" 1}", "[\"\x01\"]",
                                  "[\"\xff\"]", "\"\\ud800\"", "\"\\udc00x\"", "\"\\u12\"", "01", "[1e]"}) {
        SCOPED_TRACE(text);
        std::string expected;
        try {
            Json read_anyway = Json::parse(text);
            FAIL() << "the library read it: " << dump(read_anyway);
        } catch (const nlohmann::json::exception& e) {
            expected = e.what();
            expected.erase(0, expected.find("] ") + 2);
        }
        EXPECT_EQ(read_error(text), expected);
        EXPECT_THROW((void)read_plain(text), ReadError);
    }
    // A number beyond a double is the library's out_of_range, not a parse
    // error; it is a ReadError all the same, with its place.
    EXPECT_EQ(read_error("1e400"), "parse error at line 1, column 5: number overflow parsing '1e400'");
    EXPECT_EQ(read_error("{\"projects\": {\"/p\": {\"n\": -1e400}}}"),
              "parse error at line 1, column 32: number overflow parsing '-1e400'");
    EXPECT_THROW((void)read_plain("[1e400]"), ReadError);
    EXPECT_THROW((void)parse("[1e400]"), ReadError);
    // A ReadError is a runtime_error and nothing of the library's.
    static_assert(std::is_base_of_v<std::runtime_error, ReadError>);
    static_assert(!std::is_base_of_v<nlohmann::json::exception, ReadError>);
}

TEST(JsonRead, RepairsWhatItIsAskedToRepair) {
    // Bytes that are not UTF-8: an error, or U+FFFD when asked (parse asks).
    EXPECT_THROW((void)read("[\"a\xff\"]"), ReadError);
    EXPECT_EQ(read("[\"a\xff\"]", ReadOptions{.repair_utf8 = true})[0], "a\uFFFD");
    EXPECT_EQ(parse("[\"a\xff\"]")[0], "a\uFFFD");

    // Lone surrogate escapes: an error, or U+FFFD when asked; a pair stays one
    // character and an escaped backslash before "u" is no escape.
    const ReadOptions lone{.repair_surrogates = true};
    struct Case {
        std::string_view text;
        std::string_view read;
    };
    for (const Case& c : {
             Case{R"("\ud800")", "\uFFFD"},
             Case{R"("\udc00")", "\uFFFD"},
             Case{R"("a\uD800b")", "a\uFFFDb"},
             Case{R"("\ud800\ud800")", "\uFFFD\uFFFD"},
             Case{R"("\ud800\ud83d\ude00")", "\uFFFD\U0001F600"},
             Case{R"("\ud83d\ude00")", "\U0001F600"},
             Case{R"("\ud800\n")", "\uFFFD\n"},
             Case{R"("\\ud800")", "\\ud800"},
             Case{R"("\"\ud800")", "\"\uFFFD"},
             Case{R"("\u00e9\ud800")", "\u00e9\uFFFD"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read(c.text, lone), Json(std::string(c.read)));
        if (c.read.find("\uFFFD") != std::string_view::npos) {
            EXPECT_THROW((void)read(c.text), ReadError);
        }
    }
    // Outside strings nothing changes, and a broken escape is still refused.
    EXPECT_EQ(read(R"({"\ud800": ["\udfff"]})", lone), read(R"({"\ufffd": ["\ufffd"]})"));
    EXPECT_THROW((void)read(R"("\ud8")", lone), ReadError);
    EXPECT_THROW((void)read(R"(\ud800)", lone), ReadError);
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
