/*
 * Edits the Codex settings file as text rather than re-serialising parsed TOML, so comments and
 * layout outside the edited lines stay as they are. The text is cut into chunks, each holding one
 * table header and the blank and comment lines above it. trust rewrites or inserts a trust_level
 * line in the matching project chunk, or appends a new table. remove drops the matching project
 * chunks. Each edit also builds the parsed data it expects, and write parses the new text and
 * refuses to replace the file unless the two agree. edit_settings repeats the read, plan and write
 * cycle when the file changed before the move.
 */
#include "adapters/codex_config.hpp"

#include "adapters/files.hpp"
#include "paths.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace zarv::adapters::codex {

namespace fs = std::filesystem;
using base::AdapterError;

namespace {

using files::home_dir;

// The exact line that trust writes, both in new tables and over an existing trust_level line.
const std::string TRUSTED_LINE = "trust_level = \"trusted\"";

// How many times an edit is made again when another writer changed the file
// between our read and our move.
constexpr int EDIT_ATTEMPTS = 5;

// The code point at byte i of s and its length in bytes; a byte that does not
// start a well-formed sequence reads as U+FFFD of one byte.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& length) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    length = 1;
    if (lead < 0x80) return lead;
    // The lead byte fixes the length: 0xF0 and up gives 4, 0xE0 gives 3, 0xC0 gives 2, and a
    // continuation byte 0x80–0xBF gives 0, which reads as U+FFFD; for example "é" is C3 A9, so n =
    // 2.
    std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // A sequence cut off by the end of s also reads as one replacement byte, so callers step
    // forward one byte and never read past the end.
    if (n == 0 || i + n > s.size()) return 0xFFFD;
    std::string_view piece = s.substr(i, n);
    if (!text::valid_utf8(piece)) return 0xFFFD;
    std::u32string cps = text::decode(piece);
    // length is set only on success, so every failed case above keeps length 1.
    length = n;
    return cps.front();
}

// The index after the white space that starts at byte i.
std::size_t skip_space(std::string_view s, std::size_t i) {
    // Walks whole code points, so any white space text::is_space accepts is skipped, LF included;
    // the result may equal s.size().
    while (i < s.size()) {
        std::size_t length = 0;
        char32_t cp = code_point_at(s, i, length);
        if (!text::is_space(cp)) break;
        i += length;
    }
    return i;
}

std::string decimal(std::uint64_t n) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;
    return std::string(buf, end);
}

// Lines keep their own line ends, so this gives back the original text of lines [begin, end).
std::string join(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) out += lines[i];
    return out;
}

// An edit of the settings file: from the text as read, the new text and the
// data it must parse to, or nothing when there is nothing to change.
struct Plan {
    // The whole new file content.
    std::string text;
    // The table that text must parse to for write to accept it.
    toml::table expected;
};

// Reads the file, plans the edit and writes it; the edit is planned again
// from the new content when another writer changed the file meanwhile.  True
// when the file was written.
template <class Edit>
bool edit_settings(Edit&& edit) {
    fs::path settings = config_path();
    for (int attempt = 1;; ++attempt) {
        // A missing file gives nothing, and that nothing is passed on as the expected state, so a
        // file created meanwhile also counts as a change.
        std::optional<std::string> before = detail::read_bytes(settings);
        std::optional<Plan> plan = edit(text::unify_line_ends(before.value_or("")));
        // A plan of nothing means no change is needed; nothing is written and the result is false.
        if (!plan) return false;
        // False from write means the bytes differ from those read above, so the loop reads again
        // and plans again from the new content.
        if (detail::write(plan->text, plan->expected, std::make_optional(before))) return true;
        if (attempt == EDIT_ATTEMPTS)
            throw AdapterError(settings.string() +
                               " kept changing while zarv edited it, so the file is left as it is; try again.");
    }
}

}  // namespace

fs::path config_path() {
    // The variable named by CONFIG_ENV wins only when set and non-empty; an empty value falls back
    // to the home folder.
    if (const char* value = std::getenv(std::string(CONFIG_ENV).c_str()); value && *value) return value;
    return home_dir() / ".codex" / "config.toml";
}

namespace detail {

// ---- reading and parsing ---------------------------------------------------------------

std::optional<std::string> read_bytes(const fs::path& path) {
    try {
        // A missing file gives nothing; any other system error becomes an AdapterError whose
        // message names the path from config_path().
        return files::read_bytes(path);
    } catch (const std::system_error& e) {
        throw AdapterError("Could not read " + config_path().string() + ": " + e.code().message());
    }
}

std::string read() { return text::unify_line_ends(read_bytes(config_path()).value_or("")); }

toml::table parse(const std::string& text) {
    std::string shown = config_path().string();
    // toml++ would take some ill-formed bytes in comments; TOML is UTF-8.
    if (!text::valid_utf8(text)) throw AdapterError(shown + " is not valid TOML: it is not valid UTF-8 text");
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        // The error's begin position supplies the line and column put into the message.
        const toml::source_position& at = e.source().begin;
        throw AdapterError(shown + " is not valid TOML: " + std::string(e.description()) + " (at line " +
                           decimal(at.line) + ", column " + decimal(at.column) + ")");
    }
}

// ---- the three patterns -------------------------------------------------------------------

bool is_header(std::string_view line) {
    // Any line whose first non-space is '[' counts, including array-of-tables headers such as
    // "[[x]]".
    std::size_t i = skip_space(line, 0);
    return i < line.size() && line[i] == '[';
}

bool is_project_header(std::string_view line) {
    std::size_t i = skip_space(line, 0);
    if (i >= line.size() || line[i] != '[') return false;
    i = skip_space(line, i + 1);
    // Spaces are allowed around the parts, so "[ projects .\"/a\"]" matches, while "[projectsx.a]"
    // and "[[projects.a]]" do not.
    if (line.substr(i, 8) != "projects") return false;
    i = skip_space(line, i + 8);
    return i < line.size() && line[i] == '.';
}

std::optional<std::pair<std::size_t, std::size_t>> find_trust_line(std::string_view text) {
    constexpr std::string_view word = "trust_level";
    // A match may start only at the start of the text or right after an LF;
    // its leading white space may run over blank lines, LFs included.
    for (std::size_t start = 0; start <= text.size();) {
        // skip_space crosses LFs, so start stays at the first line tried and the span takes in
        // blank lines above the match; for "\n  trust_level = 1\nx" the span is (0, 18).
        std::size_t i = skip_space(text, start);
        if (text.substr(i, word.size()) == word) {
            std::size_t j = skip_space(text, i + word.size());
            // The '=' must follow the word after spaces, so "trust_levels = 1" is not a match.
            if (j < text.size() && text[j] == '=') {
                // end stops before the LF, so a replacement keeps the line's own line end.
                std::size_t end = text.find('\n', j + 1);
                if (end == std::string_view::npos) end = text.size();
                return std::make_pair(start, end);
            }
        }
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) break;
        // The loop condition allows start == size, so an empty last line after a final LF is still
        // tried.
        start = lf + 1;
    }
    return std::nullopt;
}

// ---- cutting the text into tables ---------------------------------------------------------

std::optional<std::string> project_key(std::string_view header) {
    // toml++ is never handed bytes that are not UTF-8 (it reads some of them
    // without complaint); such a line names no project.
    if (!is_project_header(header) || !text::valid_utf8(header)) return std::nullopt;
    toml::table parsed;
    try {
        // The header is parsed alone as a document, so any key form, bare, quoted or literal,
        // yields the same path string.
        parsed = toml::parse(header);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    const toml::table* projects = parsed["projects"].as_table();
    // Exactly one key must sit under projects; "[projects.\"/a\".sub]" still yields "/a", because
    // its only key under projects is "/a".
    if (!projects || projects->size() != 1) return std::nullopt;
    return std::string(projects->begin()->first.str());
}

std::vector<Chunk> chunks(std::string_view text) {
    std::vector<std::string> lines = text::splitlines(text, /*keep_ends=*/true);
    std::vector<std::size_t> cuts{0};
    // Starting at 1 means a header on the first line adds no second cut at 0.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!is_header(lines[i])) continue;
        std::size_t s = i;
        // Walks up over blank and comment lines, never past the previous cut. For example, ["a =
        // 1\n", "\n", "# p\n", "[x]\n"] gives cuts {0, 1, 4}, so the chunks are "a = 1\n" and "\n#
        // p\n[x]\n".
        while (s > cuts.back()) {
            std::string above = text::strip(lines[s - 1]);
            if (!above.empty() && above.front() != '#') break;
            --s;
        }
        cuts.push_back(s);
    }
    cuts.push_back(lines.size());
    std::vector<Chunk> out;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        Chunk chunk;
        chunk.text = join(lines, cuts[k], cuts[k + 1]);
        // The chunk's path comes from its first header only; the text before any header, and
        // non-project tables, get no path.
        for (std::size_t i = cuts[k]; i < cuts[k + 1]; ++i) {
            if (is_header(lines[i])) {
                chunk.path = project_key(lines[i]);
                break;
            }
        }
        out.push_back(std::move(chunk));
    }
    return out;
}

std::string trust_table(std::string_view key) {
    return "[projects." + toml_value(std::string(key)) + "]\n" + TRUSTED_LINE + "\n";
}

// ---- the proof ----------------------------------------------------------------------------------

toml::table comparable(const toml::table& data) {
    toml::table out = data;
    // Dropped so that removing the last project, which leaves an empty projects table in the
    // expected data but no projects table in the cut text, still compares equal.
    if (const toml::table* projects = out["projects"].as_table(); projects && projects->empty()) out.erase("projects");
    return out;
}

bool same_data(const toml::node& a, const toml::node& b) {
    // Types must match, so integer 1 and float 1.0 differ.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case toml::node_type::table: {
            const toml::table& ta = *a.as_table();
            const toml::table& tb = *b.as_table();
            // Equal sizes plus every key of ta found in tb prove the two key sets equal.
            if (ta.size() != tb.size()) return false;
            for (const auto& [key, value] : ta) {
                const toml::node* other = tb.get(key.str());
                if (!other || !same_data(value, *other)) return false;
            }
            return true;
        }
        case toml::node_type::array: {
            const toml::array& aa = *a.as_array();
            const toml::array& ab = *b.as_array();
            if (aa.size() != ab.size()) return false;
            for (std::size_t i = 0; i < aa.size(); ++i)
                if (!same_data(aa[i], ab[i])) return false;
            return true;
        }
        case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
        case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
        case toml::node_type::floating_point: {
            double x = a.as_floating_point()->get();
            double y = b.as_floating_point()->get();
            // NaN never equals itself, so it is matched here; a file holding nan would otherwise
            // fail every proof.
            return x == y || (std::isnan(x) && std::isnan(y));
        }
        case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
        case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
        case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
        case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
        // Any node type not listed never compares equal.
        default: return false;
    }
}

// ---- the proven write ----------------------------------------------------------------------------

fs::path write_target(const fs::path& settings) {
    std::error_code ec;
    // Replacing a link would cut the user's own file off from Codex: the file
    // it leads to is edited instead, and the link stays.
    if (fs::is_symlink(settings, ec)) return paths::resolve(settings).path;
    return settings;
}

bool write(const std::string& text, const toml::table& expected,
           const std::optional<std::optional<std::string>>& before) {
    fs::path settings = config_path();
    // The proof runs before any file is created; a mismatch throws and leaves the file untouched.
    if (!same_data(comparable(parse(text)), comparable(expected)))
        throw AdapterError(settings.string() +
                           ": zarv could not change only its trust entry there, so the file is left as it is; "
                           "edit that entry by hand.");
    fs::path target = write_target(settings);
    // The temporary file is made in the target's own folder with the target's mode, ready for the
    // replacement below.
    fs::path temp = files::write_temporary(files::folder_of(target), ".config-", text, target);
    try {
        // The outer optional empty skips this check; an inner empty means the file was missing
        // when planned, so any file now present counts as a change.
        if (before && read_bytes(settings) != *before) {
            ::unlink(temp.c_str());
            return false;
        }
        system::replace(temp, target);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    return true;
}

// ---- removal -----------------------------------------------------------------------------------

void remove(const std::function<bool(const std::string&)>& matches) {
    edit_settings([&](const std::string& text) -> std::optional<Plan> {
        std::string kept;
        for (const Chunk& chunk : chunks(text))
            if (!chunk.path || !matches(*chunk.path)) kept += chunk.text;
        toml::table data;
        try {
            data = parse(text);
        } catch (const AdapterError&) {
            // A file we cannot read as TOML is left alone unless we would
            // have to cut a table out of it.
            if (kept != text) throw;
            return std::nullopt;
        }
        std::vector<std::string> gone;
        // Matching keys are gathered from the parsed data first and erased afterwards, so the
        // table is not changed while being walked.
        if (const toml::table* projects = data["projects"].as_table())
            for (const auto& [key, value] : *projects)
                if (matches(std::string(key.str()))) gone.emplace_back(key.str());
        if (gone.empty()) return std::nullopt;
        toml::table expected = data;
        toml::table* projects = expected["projects"].as_table();
        // write then proves the kept text parses to exactly this; an entry written without its own
        // header stays in kept, so the proof fails with AdapterError.
        for (const std::string& key : gone) projects->erase(key);
        return Plan{std::move(kept), std::move(expected)};
    });
}

}  // namespace detail

// ---- the adapter's trust operations ------------------------------------------------------------

bool CodexAdapter::trust(const fs::path& root) const {
    // Entries are keyed by the resolved path string of root.
    const std::string key = paths::resolve(root).path.string();
    return edit_settings([&](const std::string& text) -> std::optional<Plan> {
        toml::table data = detail::parse(text);
        const toml::node* projects_node = data.get("projects");
        const toml::table* projects = projects_node ? projects_node->as_table() : nullptr;
        const toml::node* entry = projects ? projects->get(key) : nullptr;
        if (entry && entry->is_table()) {
            const toml::node* level = entry->as_table()->get("trust_level");
            // Already trusted: nothing is written and trust returns false.
            if (level && level->is_string() && level->as_string()->get() == "trusted") return std::nullopt;
        }
        if ((projects_node && !projects) || (entry && !entry->is_table()))
            throw AdapterError(config_path().string() + ": the entry of " + key + " is not one zarv can edit.");

        Plan plan{{}, data};
        if (!entry) {
            if (!plan.expected.contains("projects")) plan.expected.insert("projects", toml::table{});
            plan.expected["projects"].as_table()->insert_or_assign(key, toml::table{{"trust_level", "trusted"}});
            // Empty text gets no gap, text ending in LF gets one blank line, and other text gets
            // LF plus a blank line; for example, "a = 1" becomes "a = 1\n\n[projects...".
            std::string gap = text.empty() ? "" : text.back() == '\n' ? "\n" : "\n\n";
            plan.text = text + gap + detail::trust_table(key);
            return plan;
        }
        plan.expected["projects"][key].as_table()->insert_or_assign("trust_level", "trusted");
        for (detail::Chunk& chunk : detail::chunks(text)) {
            if (chunk.path == key) {
                if (auto span = detail::find_trust_line(chunk.text)) {
                    // The span runs up to but not including the LF, so the chunk's line structure
                    // after it is kept.
                    chunk.text.replace(span->first, span->second - span->first, TRUSTED_LINE);
                } else {
                    std::vector<std::string> lines = text::splitlines(chunk.text, /*keep_ends=*/true);
                    for (std::string& line : lines) {
                        if (!detail::is_header(line)) continue;
                        // The header's LF is stripped and put back, so a header that is the file's
                        // last line without an LF still gets the trust line on a line of its own.
                        line = text::rstrip_chars(line, "\n") + "\n" + TRUSTED_LINE + "\n";
                        break;
                    }
                    chunk.text = join(lines, 0, lines.size());
                }
            }
            // Every chunk is appended in order, so text outside the edited chunk comes back byte
            // for byte.
            plan.text += chunk.text;
        }
        return plan;
    });
}

void CodexAdapter::untrust_under(const fs::path& root) const {
    // Removes every entry that base::is_under places under root.
    detail::remove([&](const std::string& path) { return base::is_under(fs::path(path), root); });
}

// Trusts root before each spawn; whether a write happened is ignored.
void CodexAdapter::before_spawn(const fs::path& root, const fs::path&) const { (void)trust(root); }

}  // namespace zarv::adapters::codex
