// JSON text in the exact forms the system writes, and values printed the way
// messages show them.  nlohmann's dump() cannot write ", " and ": ", so every
// fixed output form goes through here.
#pragma once

#include <nlohmann/json.hpp>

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

// Parses JSON text; texts that are not valid UTF-8 are read with replacement.
// Throws nlohmann::json::parse_error on malformed input.
Json parse(std::string_view text);

}  // namespace zarv::json_text
