/*
 * Exercises the text helpers with fixed inputs and compares exact output: UTF-8 repair and
 * validation, Unicode-aware white space stripping and line splitting, quoting of text for
 * messages, locale-independent number formatting, lenient integer parsing, case mapping and
 * normalisation, and UTC time formatting with ISO 8601 parsing. Every test calls the helpers
 * directly. Only the locale test needs setup from the support test environment before it checks
 * anything.
 */
#include "text.hpp"

#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace zarv::text {
namespace {

// The test name states the rule: each maximal ill-formed sequence becomes one replacement. A
// truncated but otherwise well-started sequence therefore collapses to a single replacement, while
// the surrogate and overlong cases are rejected byte by byte. The number of replacements depends
// on where decoding first fails, not on the input length.
TEST(Utf8, DecodesWithOneReplacementPerMaximalIllFormedSequence) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The valid inputs, including the replacement sequence itself in the last case, must come back
    // unchanged. That is what lets the second check in the loop derive validity from the table.
    const Case cases[] = {
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // A truncated three-byte sequence is one replacement.
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
        // Surrogates and overlongs: each byte stands alone.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // The quoted input goes into the failure message, so a failing case shows which bytes were
        // fed in.
        EXPECT_EQ(to_valid_utf8(c.in), c.out) << text::quoted(c.in);
        // An input counts as valid exactly when repairing it changes nothing, so one table drives
        // both to_valid_utf8 and valid_utf8.
        EXPECT_EQ(valid_utf8(c.in), c.in == c.out) << text::quoted(c.in);
    }
}

// The stripped set takes in control 0x1C, the no-break spaces, the ideographic space, the line
// separator and NEL, but not the zero width space.
TEST(WhiteSpace, StripUsesTheUnicodeSet) {
    EXPECT_EQ(strip(" \t\x1c x y\u3000\u2028\u0085"), "x y");
    EXPECT_EQ(lstrip("\u00a0 a "), "a ");
    EXPECT_EQ(rstrip(" a \u202f"), " a");
    EXPECT_EQ(strip("\u200b"), "\u200b");  // zero width space is not white space
    // Text made only of white space strips to empty, and is_blank accepts CR, LF and an em space
    // together.
    EXPECT_EQ(strip("   "), "");
    EXPECT_TRUE(is_blank("\r\n\u2003"));
    // Any run of white space separates like one separator, and leading or trailing runs give no
    // empty fields.
    EXPECT_EQ(split_whitespace("  a\u3000b\n c "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Lines, SplitAtEveryBoundary) {
    // Breaks on LF, CRLF (as one boundary), CR, VT, FF, 0x1C, the line separator and NEL. A
    // trailing newline adds no empty last line.
    EXPECT_EQ(splitlines("a\nb\r\nc\rd\ve\x0c" "f\x1cg\u2028h\u0085i\n"),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
    // With keepends each line keeps its own terminator. CRLF stays a single terminator, so the
    // blank line between is just a lone LF.
    EXPECT_EQ(splitlines("a\r\n\nb", true), (std::vector<std::string>{"a\r\n", "\n", "b"}));
    EXPECT_TRUE(splitlines("").empty());
    // The middle run reads as LF, CR, CRLF, so three newlines result. VT is left as it is here,
    // although splitlines breaks on it.
    EXPECT_EQ(unify_line_ends("a\r\nb\rc\n\r\r\nd\x0b"), "a\nb\nc\n\n\nd\x0b");
    // A lone newline is one empty line, while the empty string gives no lines at all.
    EXPECT_EQ(splitlines("\n"), (std::vector<std::string>{""}));
}

TEST(Quoted, ChoosesQuotesAndEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"TASK-0", "'TASK-0'"},
        {" x ", "' x '"},
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\b", "'a\\\\b'"},
        {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
        {std::string("\x00\x7f", 2), "'\\x00\\x7f'"},
        {"\u00e9\u4e2d", "'\u00e9\u4e2d'"},
        {"\u00a0\u200b\u2028", "'\\xa0\\u200b\\u2028'"},
        {"\U000e0001", "'\\U000e0001'"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out);
}

TEST(Quoted, ReplacementCharacterIsShownAsItself) {
    // A lone 0xFF byte is shown as the replacement character rather than as a hex escape.
    EXPECT_EQ(text::quoted("\xff"), "'\uFFFD'");
}

TEST(Numbers, FloatTextIsTheShortestRoundTrip) {
    // Gives the shortest digits that read back to the same double and adds ".0" to integral
    // values. The exponent form starts at 1e16 and below 1e-4, with a signed exponent of at least
    // two digits.
    EXPECT_EQ(float_text(3.0), "3.0");
    EXPECT_EQ(float_text(0.1), "0.1");
    EXPECT_EQ(float_text(1e16), "1e+16");
    EXPECT_EQ(float_text(1.5e16), "1.5e+16");
    EXPECT_EQ(float_text(1e15), "1000000000000000.0");
    EXPECT_EQ(float_text(0.0001), "0.0001");
    EXPECT_EQ(float_text(0.00001), "1e-05");
    EXPECT_EQ(float_text(-2.5), "-2.5");
    EXPECT_EQ(float_text(123.456), "123.456");
    // seconds_text drops the ".0" for whole values, so 1.0 prints as "1".
    EXPECT_EQ(seconds_text(60), "60");
    EXPECT_EQ(seconds_text(1.0), "1");
    EXPECT_EQ(seconds_text(0.5), "0.5");
}

TEST(Numbers, GeneralAndFixedForms) {
    // general_text follows the %g style with six significant digits: 1/3 gives 0.333333 and 1e6
    // gives 1e+06.
    EXPECT_EQ(general_text(60), "60");
    EXPECT_EQ(general_text(0.5), "0.5");
    EXPECT_EQ(general_text(2.25), "2.25");
    EXPECT_EQ(general_text(1e6), "1e+06");
    EXPECT_EQ(general_text(1.0 / 3), "0.333333");
    // fixed_text rounds to the given number of decimals: 0.04 to one place is 0.0, and 12.345 to
    // two places is 12.35.
    EXPECT_EQ(fixed_text(2.0, 1), "2.0");
    EXPECT_EQ(fixed_text(0.04, 1), "0.0");
    EXPECT_EQ(fixed_text(12.345, 2), "12.35");
}

TEST(Numbers, FormsDoNotFollowTheProcessLocale) {
    // A comma-decimal locale is compiled into a temporary folder and put in force. The snprintf
    // check proves the C library now writes 0,5, so each later expectation shows that the
    // formatter ignores the process locale.
    testing::TempDir dir;
    testing::CommaLocale comma(dir.path() / "locale");
    // If localedef is unavailable, the ASSERT stops the test here rather than letting the later
    // checks fail for the wrong reason.
    ASSERT_TRUE(comma.ok()) << "de_DE could not be compiled with localedef";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", 0.5);
    ASSERT_STREQ(buf, "0,5") << "the comma locale is not in force";
    EXPECT_EQ(general_text(0.5), "0.5");
    EXPECT_EQ(fixed_text(2.5, 1), "2.5");
    EXPECT_EQ(float_text(0.5), "0.5");
    EXPECT_EQ(float_text(1.5e-7), "1.5e-07");
    EXPECT_EQ(seconds_text(0.25), "0.25");
}

TEST(Numbers, ParseIntAcceptsTheLenientForm) {
    // Parsing trims surrounding Unicode white space and allows one optional sign. It takes digits
    // from any Unicode decimal set and single underscores only between digits. Empty input, stray
    // characters, a decimal point, or a value outside int64 all give nullopt. 9223372036854775808
    // is one past INT64_MAX and fails, while its negative equals INT64_MIN and passes.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"42", 42}, {" 007 ", 7}, {"+5", 5}, {"-3", -3}, {"1_000", 1000},
        {"\u0663\u0664", 34},  // Arabic-Indic digits
        {"\uff11", 1},         // full-width digit
        {"\u3000 9\u2003", 9},
        {"", std::nullopt}, {"+", std::nullopt}, {"1a", std::nullopt}, {"1.0", std::nullopt},
        {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt}, {"+_1", std::nullopt},
        {"1 2", std::nullopt}, {"--1", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(parse_int(in), want) << text::quoted(in);
}

TEST(Case, FoldingAndNormalisation) {
    // casefold expands the sharp s to "ss", upper leaves the underscore alone, and nfc composes e
    // plus combining acute into one code point while keeping an embedded NUL byte.
    EXPECT_EQ(casefold("Stra\u00dfe"), "strasse");
    EXPECT_EQ(lower("\u00c9A"), "\u00e9a");
    EXPECT_EQ(upper("zuz_review"), "ZUZ_REVIEW");
    EXPECT_EQ(nfc("e\u0301"), "\u00e9");
    EXPECT_EQ(nfc(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Time, UtcTextAndIsoParsing) {
    // The 999 ms added here show that utc_text truncates to whole seconds instead of rounding up.
    auto t = Clock::time_point(std::chrono::seconds(1767323045)) + std::chrono::milliseconds(999);
    EXPECT_EQ(utc_text(t), "2026-01-02T03:04:05+00:00");
    auto a = parse_iso8601("2026-01-02T03:04:05+00:00");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->has_offset);
    EXPECT_DOUBLE_EQ(a->seconds, 1767323045.0);
    // The local time 05:04:05.5 at +02:00 is two hours ahead of UTC, so it maps to the instant of
    // a plus half a second: 1767323045.5.
    auto b = parse_iso8601("2026-01-02T05:04:05.5+02:00");
    ASSERT_TRUE(b);
    EXPECT_DOUBLE_EQ(b->seconds, 1767323045.5);
    // A time without an offset still parses, with has_offset false.
    EXPECT_FALSE(parse_iso8601("2026-01-02T03:04:05")->has_offset);
    // Each must give an empty optional: empty input, words, month 13, a day past the end of
    // February, and a dangling offset sign.
    for (const char* bad : {"", "yesterday", "2026-13-01T00:00:00", "2026-02-30", "2026-01-02T03:04:05+"})
        EXPECT_FALSE(parse_iso8601(bad)) << bad;
}

}  // namespace
}  // namespace zarv::text
