/*
 * Reads and writes the frontmatter of task cards with a line grammar. find_block separates the
 * block, which sits between the opening "---" line and the next line starting with "---", from the
 * body. match_field splits one block line into key and value, and quote and unquote convert values
 * to and from their written form. render_card and write_card produce a whole card, and
 * parse_frontmatter and read_card turn one into a field map plus a body. update_status rewrites
 * only the status line, using the same find_block and match_field so its edit agrees with parsing.
 */
#include "project/task_card.hpp"

#include "files/files.hpp"
#include "text.hpp"

#include <system_error>

namespace zarv::task_card {

namespace fs = std::filesystem;

namespace detail {

// For example, a"b\c is written as "a\"b\\c".
std::string quote(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    out += '"';
    return out;
}

namespace {

// Replaces every non-overlapping occurrence of `from`, left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string unquote(std::string_view value) {
    std::string v = text::strip(value);
    // A value is unquoted only when it has at least two characters and the same quote at both
    // ends. So 'a or "a' are returned as they are, apart from stripping.
    if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\'')) {
        std::string_view inner = std::string_view(v).substr(1, v.size() - 2);
        // Single-quoted text is kept exactly, backslashes included.
        if (v.front() == '\'') return std::string(inner);
        // Escaped quotes are turned back first, then doubled backslashes, so the inner text
        // a\"b\\c becomes a"b\c.
        return replace_all(replace_all(inner, "\\\"", "\""), "\\\\", "\\");
    }
    return v;
}

std::optional<Block> find_block(std::string_view text) {
    std::size_t start;
    // Any text before the opening "---" line, even one blank line, means the text has no block.
    if (text.substr(0, 4) == "---\n") start = 4;
    else if (text.substr(0, 5) == "---\r\n") start = 5;
    else return std::nullopt;
    // The block ends at the first line break, after the opening line, that
    // is followed by three hyphens; a carriage return before it is not part
    // of the block.
    std::size_t at = text.find("\n---", start);
    // Without a closing line there is no block, and parse_frontmatter then throws.
    if (at == std::string_view::npos) return std::nullopt;
    // For "---\r\na: 1\r\n---\r\nbody", start is 5 and the match is at 10. The block ends at 9 to
    // give "a: 1", and the body begins at 16 with "body".
    std::size_t fm_end = (at > start && text[at - 1] == '\r') ? at - 1 : at;
    // Only the three hyphens and one line end are skipped; anything else on the closing line, such
    // as a fourth hyphen, becomes the start of the body.
    std::size_t rest = at + 4;
    if (rest < text.size() && text[rest] == '\r') ++rest;
    if (rest < text.size() && text[rest] == '\n') ++rest;
    return Block{text.substr(start, fm_end - start), text.substr(rest)};
}

std::optional<Field> match_field(std::string_view line) {
    // A key starts with an ASCII letter or an underscore and continues with letters, digits or
    // underscores. Indentation, or a space before the colon, rejects the line.
    if (line.empty() || !(is_ascii_letter(line[0]) || line[0] == '_')) return std::nullopt;
    std::size_t i = 1;
    while (i < line.size() && (is_ascii_letter(line[i]) || is_ascii_digit(line[i]) || line[i] == '_')) ++i;
    if (i >= line.size() || line[i] != ':') return std::nullopt;
    std::string_view key = line.substr(0, i);
    // Spaces and tabs after the colon are skipped here, and trailing white space is removed later
    // by unquote.
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string_view value = line.substr(i);
    // A value is the rest of one line.
    if (value.find('\n') != std::string_view::npos) return std::nullopt;
    return Field{key, value};
}

}  // namespace detail

fs::path card_path(const fs::path& project_root, std::int64_t task_id) {
    return project_root / fs::path(std::string(TASKS_DIRNAME)) / (db::format_task_id(task_id) + ".md");
}

std::string card_relpath(std::int64_t task_id) {
    return std::string(TASKS_DIRNAME) + "/" + db::format_task_id(task_id) + ".md";
}

std::string render_card(std::string_view name, std::string_view assigned_agent, std::string_view body,
                        const StatusText& status, const std::optional<std::string>& complexity,
                        const std::vector<std::string>& plan_refs, const std::vector<std::int64_t>& depends_on) {
    // The name is always quoted, while the status and the agent are written bare.
    std::string out = "---\nname: " + detail::quote(name) + "\nstatus: " + status.text() +
                      "\nassigned_agent: " + std::string(assigned_agent) + "\n";
    if (complexity && !complexity->empty()) out += "complexity: " + *complexity + "\n";
    if (!plan_refs.empty()) {
        out += "plan_refs: ";
        for (std::size_t i = 0; i < plan_refs.size(); ++i) out += (i ? ", " : "") + plan_refs[i];
        out += "\n";
    }
    if (!depends_on.empty()) {
        out += "depends_on: ";
        for (std::size_t i = 0; i < depends_on.size(); ++i) out += (i ? ", " : "") + db::format_task_id(depends_on[i]);
        out += "\n";
    }
    // The stripped body follows one blank line. Parsing the rendered card therefore gives a body
    // that begins with "\n".
    out += "---\n\n" + text::strip(body) + "\n";
    return out;
}

fs::path write_card(const fs::path& path, std::string_view name, std::string_view assigned_agent,
                    std::string_view body, const StatusText& status, const std::optional<std::string>& complexity,
                    const std::vector<std::string>& plan_refs, const std::vector<std::int64_t>& depends_on) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    files::replace_whole(path, render_card(name, assigned_agent, body, status, complexity, plan_refs,
                                                     depends_on));
    return path;
}

Frontmatter parse_frontmatter(std::string_view text) {
    auto block = detail::find_block(text);
    if (!block) throw TaskCardError("No YAML frontmatter block.");
    Frontmatter out;
    // Blank lines and lines whose first non-space character is # are skipped, and every other line
    // must match the grammar. A repeated key keeps its last value, because assigning into the map
    // overwrites.
    for (const std::string& line : text::splitlines(block->fm)) {
        if (text::is_blank(line)) continue;
        if (text::starts_with(text::lstrip(line), "#")) continue;
        auto field = detail::match_field(line);
        if (!field) throw TaskCardError("Unsupported frontmatter line: " + text::quoted(line));
        out.fields[std::string(field->key)] = detail::unquote(field->value);
    }
    out.body = std::string(block->body);
    return out;
}

namespace {

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

Frontmatter read_card(const fs::path& path) {
    // A missing path, a folder, or an error while checking all give TaskCardError here instead of
    // a read failure.
    if (!regular_file(path)) throw TaskCardError("Task card not found: " + path.string());
    return parse_frontmatter(files::read_text(path));
}

bool update_status(const fs::path& path, const StatusText& status) {
    if (!regular_file(path)) throw TaskCardError("Task card not found: " + path.string());
    const std::string& value = status.text();
    std::string content = files::read_text(path);
    auto block = detail::find_block(content);
    if (!block) throw TaskCardError("Task card has no YAML frontmatter block: " + path.string());
    std::vector<std::string> lines = text::splitlines(block->fm);
    std::size_t at = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Comment lines never match the grammar, so a commented-out status line is not the one
        // rewritten.
        auto field = detail::match_field(lines[i]);
        if (field && field->key == "status") {
            at = i;
            break;
        }
    }
    if (at == lines.size()) throw TaskCardError("Task card has no 'status' field: " + path.string());
    // Values are compared after unquoting, so status: "done" equals done and the file is left
    // untouched.
    if (detail::unquote(detail::match_field(lines[at])->value) == value) return false;
    lines[at] = "status: " + value;
    // The block is rebuilt with "\n" line ends, so a card with "\r\n" line ends gets "\n" inside
    // its block. The body is appended exactly as it was.
    std::string out = "---\n";
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    out += "\n---\n";
    out += block->body;
    files::replace_whole(path, out);
    return true;
}

}  // namespace zarv::task_card
