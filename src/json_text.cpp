/*
 * Writes JSON values in the system's fixed text forms and reads JSON text into values under a
 * nesting limit. On the writing side, write() recurses over a value and takes its separators and
 * indentation from the Style, and every string and key goes through append_string; show_into
 * builds the separate display form used in messages. On the reading side, read_as can first repair
 * the bytes (invalid UTF-8, then lone surrogate escapes). It then drives the library's SAX parser
 * into a Builder, which builds the tree, refuses to open a level past max_depth and records where
 * a parse stopped. Any failure leaves read_as as a ReadError whose message names a line and
 * column.
 */
#include "json_text.hpp"

#include "text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace zarv::json_text {

namespace {

// Lower-case hex, at least four digits; callers pass only units below 0x10000 (controls,
// basic-plane code points or surrogate halves), so the output is always six bytes.
void append_u_escape(std::string& out, unsigned unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

// Printable ASCII other than the quote and the backslash is written as it is
// in every form: such a text needs no decoding.
bool plain_ascii(std::string_view s) {
    for (char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
}

void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
    // Such bytes read the same in every form, so they are copied without being decoded; any other
    // text takes the slower path through code points.
    if (plain_ascii(s)) {
        out += '"';
        out += s;
        out += '"';
        return;
    }
    out += '"';
    for (char32_t cp : text::decode(s)) {
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\b': out += "\\b"; continue;
            case U'\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20) {
            append_u_escape(out, cp);
        } else if (ensure_ascii && cp >= 0x7F) {
            if (cp >= 0x10000) {
                char32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 | (v >> 10));
                append_u_escape(out, 0xDC00 | (v & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
        } else {
            text::append_utf8(out, cp);
        }
    }
    out += '"';
}

// JSON has no literal for these, so NaN and the infinities are written as bare NaN, Infinity and
// -Infinity tokens.
std::string json_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    return text::float_text(v);
}

template <typename J>
void write(std::string& out, const J& v, Style style, bool ascii, int depth) {
    // Indented uses a bare "," because a newline and indent follow it, while Spaced puts a blank
    // there; only Compact drops the blank after the key.
    const char* item_sep = style == Style::Compact ? "," : (style == Style::Spaced ? ", " : ",");
    const char* key_sep = style == Style::Compact ? ":" : ": ";
    // Adds nothing outside Indented; at depth d it starts a line with 2*d blanks, so the items of
    // a top-level array sit at column 2 and its closing bracket at column 0.
    auto newline = [&](int d) {
        if (style != Style::Indented) return;
        out += '\n';
        out.append(static_cast<std::size_t>(d) * 2, ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null: out += "null"; return;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: out += json_float(v.template get<double>()); return;
        case nlohmann::json::value_t::string: append_string(out, v.template get_ref<const std::string&>(), ascii); return;
        case nlohmann::json::value_t::array: {
            // Empty containers stay on one line as "[]" even in Indented, because the newline
            // calls come only from the item loop.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += item_sep;
                first = false;
                // The separator is written before the newline, so in Indented each comma ends the
                // line of the item before it.
                newline(depth + 1);
                write(out, item, style, ascii, depth + 1);
            }
            newline(depth);
            out += ']';
            return;
        }
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += item_sep;
                first = false;
                newline(depth + 1);
                append_string(out, it.key(), ascii);
                out += key_sep;
                write(out, it.value(), style, ascii, depth + 1);
            }
            newline(depth);
            out += '}';
            return;
        }
        // Binary and discarded values have no JSON text form and are written as null.
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            out += "null";
            return;
    }
}

// The message form is one line with ", " and ": " in every case; strings and keys go through
// text::quoted rather than JSON escaping, and any other type shows as None.
void show_into(std::string& out, const Json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: out += "None"; return;
        case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: out += text::float_text(v.get<double>()); return;
        case nlohmann::json::value_t::string: out += text::quoted(v.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                show_into(out, item);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += text::quoted(it.key());
                out += ": ";
                show_into(out, it.value());
            }
            out += '}';
            return;
        }
        default: out += "None"; return;
    }
}

}  // namespace

// Both overloads share the one template, so the ordered and the key-sorted value types give the
// same text for the same members in the same order.
std::string dump(const Json& value, Style style, bool ensure_ascii) {
    std::string out;
    write(out, value, style, ensure_ascii, 0);
    return out;
}

std::string dump(const nlohmann::json& value, Style style, bool ensure_ascii) {
    std::string out;
    write(out, value, style, ensure_ascii, 0);
    return out;
}

std::string file_text(const Json& value) { return dump(value, Style::Indented, true) + "\n"; }

std::string string_literal(std::string_view s, bool ensure_ascii) {
    std::string out;
    append_string(out, s, ensure_ascii);
    return out;
}

void append_string_literal(std::string& out, std::string_view s, bool ensure_ascii) {
    append_string(out, s, ensure_ascii);
}

// 24 bytes covers the longest int64 text, "-9223372036854775808" (20 characters).
void append_integer(std::string& out, std::int64_t value) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
}

std::string show(const Json& value) {
    std::string out;
    show_into(out, value);
    return out;
}

// ---- reading ----------------------------------------------------------------------------

namespace {

// nlohmann's messages begin with "[json.exception.<kind>.<id>] ".
std::string without_tag(std::string_view message) {
    // Drops everything up to and including the first "] ", e.g. the
    // "[json.exception.parse_error.101] " tag; a message with no such tag is kept whole.
    if (!message.empty() && message.front() == '[') {
        if (std::size_t end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

// "line L, column C" after the first `count` bytes of `text`, counted as the
// library counts: a line ends at LF, columns are bytes from 1.
std::string where(std::string_view text, std::size_t count) {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < count && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// How many bytes lead up to and include the bracket that opens nesting level
// `limit` + 1.  Only asked after the reader stopped there, so everything
// before it is valid JSON and the brackets inside strings are skipped exactly.
std::size_t too_deep_at(std::string_view text, std::size_t limit) {
    // Inside a string a backslash skips the byte after it, so an escaped quote does not end the
    // string.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Returns the count that includes the offending bracket, e.g. with limit 1 and "[[1]]"
            // the second '[' at index 1 gives 2.
            if (++depth > limit) return i + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();
}

// Returns -1 when fewer than four bytes remain or one is not a hex digit, so the caller's
// surrogate range checks then fail.
int hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = text::hex_value(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// `text` with every escape of a lone surrogate inside a string replaced by
// the escape of U+FFFD (the same length, so positions in messages stay).
std::string without_lone_surrogates(std::string_view text) {
    // Works on a copy and replaces six bytes with six bytes, so byte positions the parser later
    // reports still match the caller's text.
    std::string out(text);
    bool in_string = false;
    std::size_t i = 0;
    while (i < out.size()) {
        char c = out[i];
        // Outside a string, or inside one on any byte but a backslash, only quotes matter; escaped
        // quotes never get here because the escape is skipped whole.
        if (!in_string || c != '\\') {
            if (c == '"') in_string = !in_string;
            ++i;
            continue;
        }
        // A short escape such as \" or \n is skipped as two bytes, so its second byte is never
        // taken for a closing quote.
        if (i + 1 >= out.size() || out[i + 1] != 'u') {
            i += 2;  // a one-letter escape
            continue;
        }
        int unit = hex4(out, i + 2);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            bool low_follows = i + 7 < out.size() && out[i + 6] == '\\' && out[i + 7] == 'u' &&
                               hex4(out, i + 8) >= 0xDC00 && hex4(out, i + 8) <= 0xDFFF;
            if (low_follows) {
                i += 12;
                continue;
            }
        } else if (!(unit >= 0xDC00 && unit <= 0xDFFF)) {
            i += 2;  // an ordinary \u escape (or a broken one, left to the parser)
            continue;
        }
        out.replace(i, 6, "\\ufffd");
        i += 6;
    }
    return out;
}

// Builds the value from the parser's events.  An object's members go straight
// into its member list; once it has a few, a hash index of their names finds
// a repeated name, so no insert walks the list.
template <class J>
class Builder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // In the library's SAX interface a false return stops parsing; place never returns null, so
    // every scalar event lets parsing go on.
    bool null() { return place(J(nullptr)) != nullptr; }
    bool boolean(bool v) { return place(J(v)) != nullptr; }
    bool number_integer(number_integer_t v) { return place(J(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return place(J(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return place(J(v)) != nullptr; }
    bool string(string_t& v) { return place(J(std::move(v))) != nullptr; }
    bool binary(binary_t&) { return false; }  // JSON text holds none
    bool start_object(std::size_t) { return open(J::value_t::object); }
    bool start_array(std::size_t) { return open(J::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Finds or creates the slot for the member's value and keeps a pointer to it in pending_; a
    // repeated name reuses its slot, so the member keeps its first place and ends with its last
    // value.
    bool key(string_t& name) {
        Frame& frame = frames_.back();
        auto& members = frame.value->template get_ref<typename J::object_t&>();
        if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
            // The member list itself: ordered_map's own [] and emplace look
            // a name up.
            auto& list = static_cast<typename J::object_t::Container&>(members);
            // Below INDEX_FROM (16) members the list is scanned; on reaching 16 the index is built
            // once from the whole list and kept up to date from then on.
            if (frame.index.empty() && list.size() >= INDEX_FROM) {
                frame.index.reserve(list.size() * 2);
                for (std::size_t i = 0; i < list.size(); ++i) frame.index.emplace(list[i].first, i);
            }
            if (frame.index.empty()) {
                for (auto& member : list) {
                    if (member.first == name) {
                        pending_ = &member.second;
                        return true;
                    }
                }
            } else {
                // The index stores positions, not pointers, so growing the list cannot leave it
                // dangling; list.size() is the position the emplace_back below will fill.
                auto [it, added] = frame.index.try_emplace(name, list.size());
                if (!added) {
                    pending_ = &list[it->second].second;
                    return true;
                }
            }
            list.emplace_back(std::move(name), J());
            pending_ = &list.back().second;
        } else {
            // The plain value's object is a sorted map, whose [] already finds or inserts a name.
            pending_ = &members[std::move(name)];
        }
        return true;
    }

    // Keeps the byte offset and the untagged message for read_as, and returns false so the parse
    // stops.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& error) {
        position_ = position;
        message_ = without_tag(error.what());
        return false;
    }

    bool too_deep() const { return too_deep_; }
    std::size_t position() const { return position_; }
    const std::string& message() const { return message_; }
    J take() { return std::move(root_); }

private:
    static constexpr std::size_t INDEX_FROM = 16;

    struct Frame {
        J* value;
        std::unordered_map<std::string, std::size_t> index;  // member names once there are INDEX_FROM
    };

    // The first value with no open level becomes the root; inside an array it is appended; inside
    // an object it fills the slot that the last key event set.
    J* place(J&& value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        J* top = frames_.back().value;
        if (top->is_array()) {
            auto& items = top->template get_ref<typename J::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *pending_ = std::move(value);
        return pending_;
    }

    bool open(typename J::value_t type) {
        // The check comes before the push, so with max_depth 256 the 257th nested bracket is
        // refused, and the parse then returns false instead of throwing.
        if (frames_.size() >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        frames_.push_back(Frame{place(J(type)), {}});
        return true;
    }

    // Only pops the level; the parser itself has already checked that the brackets match.
    bool close() {
        frames_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    J root_;
    std::vector<Frame> frames_;
    J* pending_ = nullptr;  // the value of the member whose name came last
    bool too_deep_ = false;
    std::size_t position_ = 0;
    std::string message_;
};

template <class J>
J read_as(std::string_view text, const ReadOptions& options) {
    // UTF-8 repair runs before surrogate repair, and text is pointed at the new result after each
    // step, because the assignment replaces the buffer that text viewed.
    std::string repaired;
    if (options.repair_utf8) {
        repaired = text::to_valid_utf8(text);
        text = repaired;
    }
    if (options.repair_surrogates) {
        repaired = without_lone_surrogates(text);
        text = repaired;
    }
    Builder<J> builder(options.max_depth);
    bool done = false;
    // Exceptions the library throws are turned into ReadError here as well, so callers see no
    // other error type.
    try {
        done = J::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception& error) {
        throw ReadError(without_tag(error.what()));
    }
    if (done) return builder.take();
    if (builder.too_deep()) {
        throw ReadError("parse error at " + where(text, too_deep_at(text, options.max_depth)) +
                        ": nesting deeper than " + std::to_string(options.max_depth) + " levels");
    }
    const std::string& message = builder.message();
    if (message.rfind("parse error", 0) == 0) throw ReadError(message);
    // The library's other faults (a number beyond a double) name no place.
    throw ReadError("parse error at " + where(text, builder.position()) + ": " + message);
}

}  // namespace

Json read(std::string_view text, const ReadOptions& options) { return read_as<Json>(text, options); }

nlohmann::json read_plain(std::string_view text, const ReadOptions& options) {
    return read_as<nlohmann::json>(text, options);
}

// Repairs bytes that are not UTF-8 only; lone surrogate escapes are still errors and the depth
// limit stays MAX_DEPTH.
Json parse(std::string_view input) { return read(input, ReadOptions{.repair_utf8 = true}); }

}  // namespace zarv::json_text
