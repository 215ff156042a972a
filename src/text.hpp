// Shared text rules: UTF-8 decoding with replacement, Unicode white space,
// line splitting, case mapping, NFC, the quoted-literal form of values in
// messages, integer parsing, and the UTC time text.  Every module uses these
// instead of writing its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::text {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// ---- UTF-8 ------------------------------------------------------------------

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subsequence
// with one U+FFFD (the same replacement a browser or Python makes).
std::u32string decode(std::string_view bytes);

// `bytes` made valid UTF-8: unchanged when already valid, else with
// replacements as `decode` makes them.
std::string to_valid_utf8(std::string_view bytes);

// Encodes one code point / a sequence of code points as UTF-8.
void append_utf8(std::string& out, char32_t cp);
std::string encode(std::u32string_view cps);

// Number of code points in `s` (after decoding with replacement).
std::size_t length(std::string_view s);

// ---- white space and lines ----------------------------------------------------

// The white-space set: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);

// Removes white space from both ends / the start / the end.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Removes any of the ASCII characters in `chars` from both ends / the end.
std::string strip_chars(std::string_view s, std::string_view chars);
std::string rstrip_chars(std::string_view s, std::string_view chars);

// True when `s` is empty or holds white space only.
bool is_blank(std::string_view s);

// Splits at runs of white space, dropping empty parts.
std::vector<std::string> split_whitespace(std::string_view s);

// Splits at a separator (every occurrence; empty parts kept).
std::vector<std::string> split(std::string_view s, std::string_view sep);

// A line boundary: "\n", "\r", "\r\n", VT, FF, U+001C..U+001E, U+0085,
// U+2028, U+2029.
bool is_line_break(char32_t cp);

// "\r\n" and a lone "\r" made "\n"; nothing else changes.
std::string unify_line_ends(std::string_view s);

// Splits at every line boundary.  With `keep_ends` each line keeps its
// boundary.  A final boundary does not start an empty last line.
std::vector<std::string> splitlines(std::string_view s, bool keep_ends = false);

// ---- case, normalisation, categories ------------------------------------------

std::string lower(std::string_view s);      // Unicode simple lower case
std::string upper(std::string_view s);      // Unicode simple upper case
std::string ascii_lower(std::string_view s);
std::string casefold(std::string_view s);   // full case folding (ß -> ss)
std::string nfc(std::string_view s);        // canonical composition

// True when the code point is printable in the sense of the quoted-literal
// form: not a control, format, surrogate, private-use, unassigned or
// separator character, except the blank U+0020 which is printable.
bool is_printable(char32_t cp);

// True for a decimal digit in the Unicode sense (category Nd); `digit_value`
// gives its value 0..9, or -1.
bool is_decimal_digit(char32_t cp);
int digit_value(char32_t cp);
// The value 0..15 of an ASCII hexadecimal digit, either case; -1 for any
// other byte.
int hex_value(char c);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// ---- values shown in messages --------------------------------------------------

// The quoted-literal form of a text: between single quotes, or between double
// quotes when the text holds a single quote and no double quote; a backslash,
// the enclosing quote, tabs, line breaks and other non-printable characters
// are escaped with a backslash (\t \n \r \xhh \uhhhh \Uhhhhhhhh).  Invalid
// UTF-8 is decoded with replacement first.
std::string quoted(std::string_view s);

// The shortest text that reads back as the same double: "3.0", "0.1",
// "1e+16", "1e-05", "inf", "-inf", "nan".  Integral values keep ".0".
std::string float_text(double value);

// A number of seconds in its shortest form: integral values without a
// fraction ("60", "1"), others as float_text ("0.5").
std::string seconds_text(double value);

// General notation with at most `precision` significant digits and no
// trailing zeros ("60", "0.5", "1e+06"), as "%g" prints in the C locale.
std::string general_text(double value, int precision = 6);

// Fixed notation with exactly `decimals` digits after the point ("2.0").
std::string fixed_text(double value, int decimals);

// These never depend on the process's locale: a locale set anywhere in the
// process must not turn "0.5" into "0,5".

// ---- integers ------------------------------------------------------------------

// Parses a base-10 integer the lenient way: white space around the number,
// one leading "+" or "-", Unicode decimal digits, single underscores between
// digits.  Anything else, or a value outside 64 bits, gives nullopt.
std::optional<std::int64_t> parse_int(std::string_view s);

// ---- time -------------------------------------------------------------------------

using Clock = std::chrono::system_clock;

// "YYYY-MM-DDTHH:MM:SS+00:00" of the time in UTC, the fraction dropped.
std::string utc_text(Clock::time_point t);

// Parses an ISO 8601 date-time ("YYYY-MM-DD", "T" or blank, "HH:MM[:SS[.ffffff]]",
// an optional "Z" or "+HH:MM"/"-HH:MM" offset).  Returns seconds since the
// epoch (the fraction kept) and whether an offset was given; nullopt when the
// text is not such a date-time.  A time without offset is taken as UTC.
struct ParsedTime {
    double seconds;
    bool has_offset;
};
std::optional<ParsedTime> parse_iso8601(std::string_view s);

}  // namespace zarv::text
