// Task cards: the Markdown file docs/TASKS/TASK-<id>.md that describes one
// task to the agents, with a frontmatter block of one-line "key: value"
// fields.  The block is read by a small line grammar of our own (not YAML);
// the same grammar reads the headers of plan files.
#pragma once

#include "db/db.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::task_card {

// The cards' folder, relative to a project root or a task's worktree.
inline constexpr std::string_view TASKS_DIRNAME = "docs/TASKS";

// A card file is missing or malformed; the message is shown unchanged.
class TaskCardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A status as a card writes it: a task state's text value, or any text.
class StatusText {
public:
    StatusText(std::string_view text) : text_(text) {}
    StatusText(const char* text) : text_(text) {}
    StatusText(const std::string& text) : text_(text) {}
    StatusText(db::TaskStatus status) : text_(db::to_text(status)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Field name to raw value unquoted, and the rest of the text after the block.
struct Frontmatter {
    std::map<std::string, std::string> fields;
    std::string body;
};

// <root>/docs/TASKS/TASK-007.md for task 7.
std::filesystem::path card_path(const std::filesystem::path& project_root, std::int64_t task_id);

// "docs/TASKS/TASK-007.md", always with "/": the form git takes.
std::string card_relpath(std::int64_t task_id);

// The whole card.  An absent or empty complexity and empty lists write no
// line of their own.
std::string render_card(std::string_view name, std::string_view assigned_agent, std::string_view body,
                        const StatusText& status = StatusText("pending"),
                        const std::optional<std::string>& complexity = std::nullopt,
                        const std::vector<std::string>& plan_refs = {},
                        const std::vector<std::int64_t>& depends_on = {});

// Renders the card and writes it to `path`, creating its folders.  The card
// is replaced whole, so a write that fails part-way leaves the old card.
// Returns `path`.
std::filesystem::path write_card(const std::filesystem::path& path, std::string_view name,
                                 std::string_view assigned_agent, std::string_view body, const StatusText& status,
                                 const std::optional<std::string>& complexity = std::nullopt,
                                 const std::vector<std::string>& plan_refs = {},
                                 const std::vector<std::int64_t>& depends_on = {});

// Parses the frontmatter block at the start of `text`.  Throws TaskCardError
// without a block or for a block line outside the grammar.
Frontmatter parse_frontmatter(std::string_view text);

// parse_frontmatter of the card file (line breaks read as "\n").
Frontmatter read_card(const std::filesystem::path& path);

// Rewrites the card's first status line to `status`.  False, and nothing
// written, when the card already holds that status.
bool update_status(const std::filesystem::path& path, const StatusText& status);

namespace detail {

// The quoted form of a value: backslashes doubled, double quotes escaped,
// enclosed in double quotes.
std::string quote(std::string_view value);

// A raw value read back: double-quoted (with its two escapes), single-quoted
// (no escapes) or bare, white space around it removed.
std::string unquote(std::string_view value);

// The frontmatter block found at the start of a text: the block's text and
// the body after the closing line.
struct Block {
    std::string_view fm;
    std::string_view body;
};
std::optional<Block> find_block(std::string_view text);

// A block line "key: value"; nothing when the line is outside the grammar.
struct Field {
    std::string_view key;
    std::string_view value;
};
std::optional<Field> match_field(std::string_view line);

}  // namespace detail

}  // namespace zarv::task_card
