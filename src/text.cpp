/*
 * Text helpers over UTF-8 byte strings: a strict decoder, stripping and splitting, line handling,
 * case mapping and normalisation, quoting and number formatting for messages, integer parsing, and
 * ISO 8601 time reading and writing. next_cp is the one decoder that every code-point-wise routine
 * walks with, so each of them turns an ill-formed byte run into REPLACEMENT the same way. The
 * strip family shares content_bounds, and map_utf8 repairs its input with to_valid_utf8 before
 * handing it to utf8proc, which fails on invalid UTF-8. Byte-wise helpers such as strip_chars,
 * unify_line_ends and split never decode.
 */
#include "text.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace zarv::text {

namespace {

// Decodes one code point at `i`; returns the code point (REPLACEMENT for an
// ill-formed subsequence) and advances `i` past the consumed bytes.  An
// ill-formed subsequence consumes its maximal valid prefix, at least one byte.
char32_t next_cp(std::string_view b, std::size_t& i) {
    // Precondition: i < b.size(); every caller loops while i is below the size.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
    unsigned char c0 = byte(i);
    if (c0 < 0x80) {
        ++i;
        return c0;
    }
    int need;
    char32_t cp;
    // lo and hi bound only the first continuation byte: E0 needs A0 or more (no overlong
    // three-byte forms), ED at most 9F (no surrogates), F0 at least 90 (no overlong four-byte
    // forms), F4 at most 8F (nothing above 10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    // Leads C0 and C1 are left out because they could only start overlong two-byte forms.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        cp = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte or a lead of C0, C1 or F5 to FF consumes exactly one byte.
        ++i;
        return REPLACEMENT;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= b.size()) {
            // Input ends mid-sequence: the lead and the continuation bytes seen so far are
            // consumed together as one REPLACEMENT.
            i = j;
            return REPLACEMENT;
        }
        unsigned char c = byte(j);
        unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        if (c < l || c > h) {
            // The offending byte is not consumed, so it is decoded afresh on the next call; E2 82
            // 41 gives REPLACEMENT for E2 82, then 'A'.
            i = j;
            return REPLACEMENT;
        }
        // For C3 A9: cp starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (c & 0x3F);
    }
    i = j;
    return cp;
}

std::string map_utf8(std::string_view s, int options) {
    std::string valid = to_valid_utf8(s);
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                      static_cast<utf8proc_ssize_t>(valid.size()), &out,
                                      static_cast<utf8proc_option_t>(options));
    if (n < 0) throw std::runtime_error(utf8proc_errmsg(n));
    // The buffer utf8proc_map allocated is freed by holder once its n bytes are copied into the
    // returned string.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> holder(out, &std::free);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

template <typename F>
std::string map_each(std::string_view s, F f) {
    // Each code point goes through f and is re-encoded, so an ill-formed run reaches f as U+FFFD;
    // reserve is only a guess, since a mapping may change the encoded length.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) append_utf8(out, f(next_cp(s, i)));
    return out;
}

// Byte offsets of the first and one-past-last non-space code points.
std::pair<std::size_t, std::size_t> content_bounds(std::string_view s) {
    // first == s.size() means no non-space code point has been seen yet; last is the byte just
    // past the latest one.
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t cp = next_cp(s, i);
        if (!is_space(cp)) {
            if (first == s.size()) first = start;
            last = i;
        }
    }
    // Empty or all-blank input gives an empty range at the end; "  ab " gives {2, 4}.
    if (first == s.size()) return {s.size(), s.size()};
    return {first, last};
}

void append_hex(std::string& out, char prefix, unsigned value, int digits) {
    char buf[16];
    // Writes a backslash, the prefix and the value zero-padded to `digits` hex digits: ('x', 7, 2)
    // gives \x07; at most 8 digits fit the buffer.
    std::snprintf(buf, sizeof buf, "\\%c%0*x", prefix, digits, value);
    out += buf;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Days from the Unix epoch for a proleptic Gregorian date. The year is counted from March, so
    // the leap day falls at its end; era is a floor-divided 400-year cycle of 146097 days, doy
    // counts from March 1, and 719468 moves day 0 from 0000-03-01 to the epoch, which itself
    // yields 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// ---- UTF-8 ------------------------------------------------------------------

bool valid_utf8(std::string_view bytes) {
    // Empty input is valid.
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t start = i;
        char32_t cp = next_cp(bytes, i);
        if (cp == REPLACEMENT) {
            // A literal U+FFFD is three bytes EF BF BD; a replacement is not.
            if (i - start != 3 || bytes.substr(start, 3) != "\xEF\xBF\xBD") return false;
        }
    }
    return true;
}

std::u32string decode(std::string_view bytes) {
    std::u32string out;
    // Each ill-formed run becomes one U+FFFD; the byte count is an upper bound on the code point
    // count.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) out.push_back(next_cp(bytes, i));
    return out;
}

std::string to_valid_utf8(std::string_view bytes) {
    // Valid input comes back unchanged, so a genuine U+FFFD survives; otherwise every ill-formed
    // run is replaced.
    if (valid_utf8(bytes)) return std::string(bytes);
    return encode(decode(bytes));
}

void append_utf8(std::string& out, char32_t cp) {
    // The byte count follows from the range: U+20AC gives E2 82 AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string encode(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) append_utf8(out, cp);
    return out;
}

std::size_t length(std::string_view s) {
    std::size_t n = 0;
    // Counts code points, each ill-formed run as one, matching the length decode returns.
    for (std::size_t i = 0; i < s.size(); ++n) next_cp(s, i);
    return n;
}

// ---- white space and lines ----------------------------------------------------

bool is_space(char32_t cp) {
    // Below 0x21 the spaces are tab through carriage return, 0x1C to 0x1F and the space itself.
    if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || cp >= 0x1C;
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string strip(std::string_view s) {
    auto [a, b] = content_bounds(s);
    return std::string(s.substr(a, b - a));
}

std::string lstrip(std::string_view s) {
    // For blank input a is s.size(), so the result is empty.
    auto [a, b] = content_bounds(s);
    (void)b;
    return std::string(s.substr(a));
}

std::string rstrip(std::string_view s) {
    auto [a, b] = content_bounds(s);
    // For blank input b is s.size() as well, so without this check the whole string would come
    // back.
    if (a == s.size()) return {};
    return std::string(s.substr(0, b));
}

std::string strip_chars(std::string_view s, std::string_view chars) {
    // chars is a set of single bytes, not of code points, so a multi-byte character in it strips
    // its bytes separately.
    std::size_t a = s.find_first_not_of(chars);
    if (a == std::string_view::npos) return {};
    std::size_t b = s.find_last_not_of(chars);
    return std::string(s.substr(a, b - a + 1));
}

std::string rstrip_chars(std::string_view s, std::string_view chars) {
    std::size_t b = s.find_last_not_of(chars);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(0, b + 1));
}

// Empty input counts as blank.
bool is_blank(std::string_view s) { return content_bounds(s).first == s.size(); }

std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> parts;
    std::string cur;
    bool in_word = false;
    // Runs of white space collapse and leading or trailing space adds no empty part; words keep
    // their raw bytes, ill-formed ones included.
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t cp = next_cp(s, i);
        if (is_space(cp)) {
            if (in_word) parts.push_back(std::move(cur));
            cur.clear();
            in_word = false;
        } else {
            cur.append(s.substr(start, i - start));
            in_word = true;
        }
    }
    if (in_word) parts.push_back(std::move(cur));
    return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> parts;
    // Otherwise adjacent separators give empty parts: "a,,b" on "," gives {"a", "", "b"}, and
    // empty s gives one empty part.
    if (sep.empty()) throw std::invalid_argument("empty separator");
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = s.find(sep, pos);
        if (at == std::string_view::npos) {
            parts.emplace_back(s.substr(pos));
            return parts;
        }
        parts.emplace_back(s.substr(pos, at - pos));
        pos = at + sep.size();
    }
}

bool is_line_break(char32_t cp) {
    return cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x1C || cp == 0x1D ||
           cp == 0x1E || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

std::string unify_line_ends(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Byte-wise: CR LF and a lone CR each become one LF, and other line breaks are left as they
    // are; "a\r\r\nb" gives "a\n\nb".
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keep_ends) {
    std::vector<std::string> lines;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t cp = next_cp(s, i);
        if (!is_line_break(cp)) continue;
        // CR LF counts as one break; with keep_ends both bytes end the line, so "a\r\nb" gives
        // {"a\r\n", "b"}, else {"a", "b"}.
        if (cp == 0x0D && i < s.size() && s[i] == '\n') ++i;
        lines.emplace_back(s.substr(line_start, (keep_ends ? i : start) - line_start));
        line_start = i;
    }
    // A final break adds no empty last line; text after the last break is its own line.
    if (line_start < s.size()) lines.emplace_back(s.substr(line_start));
    return lines;
}

// ---- case, normalisation, categories ------------------------------------------

std::string lower(std::string_view s) {
    // One code point maps to exactly one, with no expansions; casefold uses utf8proc's full
    // folding.
    return map_each(s, [](char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); });
}

std::string upper(std::string_view s) {
    return map_each(s, [](char32_t c) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))); });
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string casefold(std::string_view s) { return map_utf8(s, UTF8PROC_STABLE | UTF8PROC_CASEFOLD); }

// utf8proc's STABLE with COMPOSE is canonical composition, that is NFC.
std::string nfc(std::string_view s) { return map_utf8(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

bool is_printable(char32_t cp) {
    // The space is the only separator kept; values above 0x10FFFF are rejected before
    // utf8proc_category sees them.
    if (cp == 0x20) return true;
    if (cp > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return false;
        default:
            return true;
    }
}

bool is_decimal_digit(char32_t cp) {
    if (cp >= '0' && cp <= '9') return true;
    // Other ASCII is settled without a lookup; beyond it only category Nd counts.
    if (cp < 0x80 || cp > 0x10FFFF) return false;
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int digit_value(char32_t cp) {
    if (!is_decimal_digit(cp)) return -1;
    // Decimal digits come in contiguous runs of ten, zero first, so the value
    // is the distance from the start of the run, modulo ten.
    int run = 0;
    while (cp - run - 1 > 0 && is_decimal_digit(cp - run - 1)) ++run;
    return run % 10;
}

// substr clamps, so a prefix longer than s compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- values shown in messages --------------------------------------------------

std::string quoted(std::string_view s) {
    std::u32string cps = decode(s);
    bool has_single = cps.find(U'\'') != std::u32string::npos;
    bool has_double = cps.find(U'"') != std::u32string::npos;
    // Double quotes only when the text holds a single quote and no double quote; otherwise single
    // quotes, so "it's" comes out in double quotes.
    char32_t q = (has_single && !has_double) ? U'"' : U'\'';
    std::string out(1, static_cast<char>(q));
    for (char32_t cp : cps) {
        // Only the chosen quote and the backslash are escaped; the other quote character stays
        // literal.
        if (cp == q || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            append_hex(out, 'x', cp, 2);
        } else if (cp < 0x7F || is_printable(cp)) {
            append_utf8(out, cp);
        } else if (cp <= 0xFF) {
            append_hex(out, 'x', cp, 2);
        } else if (cp <= 0xFFFF) {
            append_hex(out, 'u', cp, 4);
        } else {
            append_hex(out, 'U', cp, 8);
        }
    }
    out += static_cast<char>(q);
    return out;
}

namespace {
std::string to_chars_text(double value, std::chars_format format, int precision) {
    // NaN and infinities are spelled out here instead of by to_chars; the 512-byte buffer leaves
    // room for wide fixed-format output.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, value, format, precision);
    return std::string(buf, res.ptr);
}
}  // namespace

std::string general_text(double value, int precision) {
    return to_chars_text(value, std::chars_format::general, precision);
}

std::string fixed_text(double value, int decimals) {
    return to_chars_text(value, std::chars_format::fixed, decimals);
}

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero is handled first so that negative zero keeps its sign.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision to_chars writes the shortest digits that read back to the same double.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci is "[-]d[.ddd]e[+-]xx": split into sign, digits and exponent.
    const bool negative = sci[0] == '-';
    const std::size_t pos = negative ? 1 : 0;
    std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t k = pos; k < e; ++k)
        if (sci[k] != '.') digits += sci[k];
    int exp = std::atoi(sci.c_str() + e + 1);
    int decpt = exp + 1;  // value = 0.digits * 10^decpt
    std::string out;
    if (negative) out.push_back('-');
    // Exponent notation below 1e-4 or from 1e16 on: 1e16 gives digits "1", decpt 17, so "1e+16",
    // and 0.00001 gives "1e-05".
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        const int magnitude = exp < 0 ? -exp : exp;
        out += exp < 0 ? "e-" : "e+";
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
        out += ".0";
    } else {
        // 1.5: digits "15" and decpt 1 give "1.5".
        out += digits.substr(0, static_cast<std::size_t>(decpt));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
}

std::string seconds_text(double value) {
    // Whole values below 1e15 in magnitude print with no fraction: 3.0 gives "3", 2.5 gives "2.5".
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return float_text(value);
}

// ---- integers ------------------------------------------------------------------

std::optional<std::int64_t> parse_int(std::string_view s) {
    // Unicode white space is stripped first; digits from any Nd script are accepted.
    std::u32string cps = decode(strip(s));
    std::size_t i = 0;
    bool negative = false;
    if (i < cps.size() && (cps[i] == U'+' || cps[i] == U'-')) {
        negative = cps[i] == U'-';
        ++i;
    }
    // Empty text or a bare sign is not a number.
    if (i >= cps.size()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t acc = 0;
    bool prev_digit = false;
    for (; i < cps.size(); ++i) {
        char32_t cp = cps[i];
        if (cp == U'_') {
            // An underscore needs a digit on each side: "1_000" passes, while "_1", "1_", and
            // "1__0" (prev_digit is cleared) fail.
            if (!prev_digit || i + 1 >= cps.size() || !is_decimal_digit(cps[i + 1])) return std::nullopt;
            prev_digit = false;
            continue;
        }
        int d = digit_value(cp);
        if (d < 0) return std::nullopt;
        // Rejects before acc * 10 - d could go below INT64_MIN; the division truncates toward
        // zero, which for these negatives is the bound needed.
        if (acc < (INT64_MIN + d) / 10) return std::nullopt;
        acc = acc * 10 - d;
        prev_digit = true;
    }
    if (!negative) {
        // "-9223372036854775808" is accepted, while its positive twin cannot be negated and is
        // rejected.
        if (acc == INT64_MIN) return std::nullopt;
        return -acc;
    }
    return acc;
}

// ---- time -------------------------------------------------------------------------

std::string utc_text(Clock::time_point t) {
    // Flooring drops any fraction, also before the epoch; the text is always in UTC with a +00:00
    // suffix.
    std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Accepts a date alone, or a date, 'T' or a space, the hour, optional :MM, optional :SS with a '.'
// or ',' fraction, then optional Z or a signed HH[:MM[:SS]] offset; every field has a fixed width
// of digits.
std::optional<ParsedTime> parse_iso8601(std::string_view s) {
    std::size_t i = 0;
    auto num = [&](int width, int& out) {
        if (i + static_cast<std::size_t>(width) > s.size()) return false;
        int v = 0;
        for (int k = 0; k < width; ++k) {
            char c = s[i + static_cast<std::size_t>(k)];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += static_cast<std::size_t>(width);
        out = v;
        return true;
    };
    auto lit = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    int y, mo, d, h = 0, mi = 0, sec = 0;
    double frac = 0;
    if (!num(4, y) || !lit('-') || !num(2, mo) || !lit('-') || !num(2, d)) return std::nullopt;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gets 29 days in leap years; year 0 is rejected.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] + (mo == 2 && is_leap(y) ? 1 : 0))
        return std::nullopt;
    bool has_offset = false;
    double offset = 0;
    if (i < s.size()) {
        if (!lit('T') && !lit(' ')) return std::nullopt;
        if (!num(2, h)) return std::nullopt;
        if (lit(':')) {
            if (!num(2, mi)) return std::nullopt;
            if (lit(':')) {
                if (!num(2, sec)) return std::nullopt;
                if (lit('.') || lit(',')) {
                    std::size_t start = i;
                    double scale = 0.1;
                    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                        frac += (s[i] - '0') * scale;
                        scale /= 10;
                        ++i;
                    }
                    if (i == start) return std::nullopt;
                }
            }
        }
        // Ranges are checked once all fields are read; a leap second of 60 is rejected.
        if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
        if (lit('Z')) {
            has_offset = true;
        } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            int sign = s[i] == '-' ? -1 : 1;
            ++i;
            int oh, om = 0, os = 0;
            if (!num(2, oh)) return std::nullopt;
            if (lit(':')) {
                if (!num(2, om)) return std::nullopt;
                if (lit(':') && !num(2, os)) return std::nullopt;
            }
            if (oh > 23 || om > 59 || os > 59) return std::nullopt;
            has_offset = true;
            // The offset is subtracted below, so 12:00 at +02:00 yields the seconds of 10:00 UTC.
            offset = sign * (oh * 3600.0 + om * 60.0 + os);
        }
        // Any text left after the time or its zone rejects the whole string.
        if (i != s.size()) return std::nullopt;
    }
    // Without a zone, has_offset stays false and the fields are counted as UTC.
    double secs = static_cast<double>(days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d))) * 86400.0 +
                  h * 3600.0 + mi * 60.0 + sec + frac - offset;
    return ParsedTime{secs, has_offset};
}

}  // namespace zarv::text
