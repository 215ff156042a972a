#include "json_text.hpp"

#include "text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zarv::json_text {

namespace {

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

std::string json_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    return text::float_text(v);
}

template <typename J>
void write(std::string& out, const J& v, Style style, bool ascii, int depth) {
    const char* item_sep = style == Style::Compact ? "," : (style == Style::Spaced ? ", " : ",");
    const char* key_sep = style == Style::Compact ? ":" : ": ";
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
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += item_sep;
                first = false;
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
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            out += "null";
            return;
    }
}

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

Json parse(std::string_view input) { return Json::parse(text::to_valid_utf8(input)); }

}  // namespace zarv::json_text
