// The text of Codex's settings file, cut into tables and edited one table
// at a time, never re-serialised: every edit is proven by parsing the result.
// Private to the Codex adapter (and its tests).
#pragma once

#include "adapters/codex.hpp"

#include <toml++/toml.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::adapters::codex::detail {

// ---- the settings file as text ----

// The settings file's text with CR LF and lone CR made LF; "" when it is
// missing.  AdapterError "Could not read <path>: <reason>" otherwise.
std::string read();

// TOML parse; AdapterError "<path> is not valid TOML: <description>".
toml::table parse(const std::string& text);

// Whether a line starts, after white space, with "[" (a table header when
// cutting) / with "[", "projects" and "." (a project table's header).
bool is_header(std::string_view line);
bool is_project_header(std::string_view line);

// The span [begin, end) of the first `trust_level = ...` line of `text`,
// with the white-space-only lines directly above it; nothing when none.
std::optional<std::pair<std::size_t, std::size_t>> find_trust_line(std::string_view text);

// The project path that a table header line names (its line end included),
// in any key form; nothing for any other line.
std::optional<std::string> project_key(std::string_view header);

// A piece of the file that holds at most one table header, with the blank
// and comment lines directly above that header.
struct Chunk {
    std::optional<std::string> path;
    std::string text;

    bool operator==(const Chunk&) const = default;
};
// Cuts `text` before every table header; the texts joined give it back.
std::vector<Chunk> chunks(std::string_view text);

// The table trust adds: [projects."<key>"] and trust_level = "trusted".
std::string trust_table(std::string_view key);

// `data` without a top-level `projects` that is an empty table.
toml::table comparable(const toml::table& data);

// Deep equality of parsed values (a NaN equals a NaN).
bool same_data(const toml::node& a, const toml::node& b);

// The file that an edit replaces: the settings path, or the file it links to.
std::filesystem::path write_target(const std::filesystem::path& settings);

// The file's bytes as they are now; nothing when it is missing.
std::optional<std::string> read_bytes(const std::filesystem::path& path);

// The proof, then the atomic replacement: `text` must parse to `expected`
// (AdapterError otherwise, nothing written).  When `before` is given and the
// file no longer holds those bytes just before the move, nothing is moved and
// the result is false.  Failures of the write itself are the system's errors.
bool write(const std::string& text, const toml::table& expected,
           const std::optional<std::optional<std::string>>& before = std::nullopt);

// Removes the entries whose project path `matches` holds for.
void remove(const std::function<bool(const std::string&)>& matches);

}  // namespace zarv::adapters::codex::detail
