// JSON text in the exact forms the system writes, and values printed the way
// messages show them.  nlohmann's dump() cannot write ", " and ": ", so every
// fixed output form goes through here.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarv::json_text {

using Json = nlohmann::ordered_json;

enum class Style {
    Spaced,    // one line, ", " between items and ": " after keys
    Compact,   // one line, no blanks at all
    Indented,  // indent of 2, ": " after keys, one item per line
};

// Writes `value` in `style`.  With `ensure_ascii` every character outside
// printable ASCII is written as \uXXXX (a surrogate pair beyond the basic
// plane).  Texts that are not valid UTF-8 are decoded with replacement, never
// rejected.  Floats use their shortest form ("3.0", "1e+16").
std::string dump(const Json& value, Style style = Style::Spaced, bool ensure_ascii = true);
std::string dump(const nlohmann::json& value, Style style = Style::Spaced, bool ensure_ascii = true);

// The text of a settings or state file: indented, ASCII, final newline.
std::string file_text(const Json& value);

// One JSON string literal, quotes included.
std::string string_literal(std::string_view s, bool ensure_ascii = true);

// Writers that append to `out` what dump() writes for one value, for a text
// written piece by piece instead of from a tree: a string literal, an
// integer, a boolean, null.
void append_string_literal(std::string& out, std::string_view s, bool ensure_ascii = true);
void append_integer(std::string& out, std::int64_t value);
inline void append_boolean(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void append_null(std::string& out) { out += "null"; }

// A value as a message shows it: None, True, False, integers, floats in their
// shortest form, texts in quoted-literal form, [a, b] and {'k': v}.
std::string show(const Json& value);

// ---- reading JSON from outside the process ----------------------------------------------
//
// Every JSON text that comes from outside (a client's line or frame, an agent
// program's file or output, a hook's payload, a settings file) is read here.
// The nesting is checked while reading, so no deeper value is ever built, and
// no later walk, copy or print of the value can run out of stack; the cost is
// linear in the size of the text, however many members an object has.

// The deepest nesting of arrays and objects a text may have.
inline constexpr std::size_t MAX_DEPTH = 256;

// A text that could not be read: not JSON, nested deeper than allowed, or
// holding a number beyond a double.  The message says what and where ("parse
// error at line 1, column 5: ..."), without the library's error-id tag.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ReadOptions {
    std::size_t max_depth = MAX_DEPTH;
    // Bytes that are not UTF-8 are read with replacement (else they are an
    // error inside a string).
    bool repair_utf8 = false;
    // A surrogate escape that is not half of a pair ("\ud800", which
    // JavaScript writes for a broken character) is read as U+FFFD (else it
    // is an error).
    bool repair_surrogates = false;
};

// The JSON value of `text`, member order kept; a member named twice keeps its
// first place and its last value.  Throws ReadError and no other error of the
// JSON library.
Json read(std::string_view text, const ReadOptions& options = {});
// The same into nlohmann's plain (key-sorted) value.
nlohmann::json read_plain(std::string_view text, const ReadOptions& options = {});

// read() with bytes that are not UTF-8 read with replacement.
Json parse(std::string_view text);

}  // namespace zarv::json_text
