/*
 * Builds what the agent programs are handed besides their command lines. The running program's
 * real file comes from the started path resolved through paths::resolve, and that file anchors
 * everything else: argv for its own entries and the tool server, its install's bin folder, and the
 * prompt folder zarv/assets beside it. Prompt files are read whole at every call and must be
 * strict UTF-8; the worker's template then has its one {task_id} field filled by a small
 * format-spec parser. Start messages, conflict notes and retry prompts are line vectors joined
 * with "\n". Nothing is cached between calls.
 */
#include "adapters/agent_assets.hpp"

#include "paths.hpp"
#include "text.hpp"

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>


namespace zarv::agent_assets {

namespace fs = std::filesystem;

namespace {

// The path's UTF-8 bytes copied one for one into a std::string, so a non-ASCII path never goes
// through the narrow locale encoding.
std::string path_text(const fs::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// 24 bytes hold any int64 in decimal (at most 20 characters, sign included), so to_chars cannot
// run out of room; the text ends at result.ptr.
std::string number_text(std::int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// An em dash with a blank on each side, as the headers of the messages use it.
constexpr std::string_view DASH = " \xE2\x80\x94 ";

// The separator goes only between elements: an empty vector gives "", one element comes back
// unchanged, and {"a", "", "b"} with "\n" gives "a\n\nb".
std::string join(const std::vector<std::string>& lines, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += separator;
        out += lines[i];
    }
    return out;
}

}  // namespace

// ---- this program's own commands ------------------------------------------------

namespace detail {

// The path as system::executable_path reports it; own_program follows its links.
fs::path started_path() { return system::executable_path(); }

}  // namespace detail

bool bundled() { return true; }

// Only the resolved path of the Resolution is used, and it is resolved afresh at each call.
fs::path own_program() {
    fs::path started = detail::started_path();
    paths::Resolution resolved = paths::resolve(started);
    return resolved.path;
}

// Taken from the resolved program, so a link to the program elsewhere still yields the bin folder
// of the install that holds the real file.
fs::path own_bin_dir() { return system::bundle_bin_dir(own_program()); }

// Example: ("zarv.guard", {"x"}) gives {program, "guard", "x"}, while ("zarv.cli", {"x"}) gives
// {program, "x"}, since that entry has no word; the reserve of args + 2 covers both.
std::vector<std::string> own_command(std::string_view module, const std::vector<std::string>& args) {
    for (const EntryWords& entry : WORDS) {
        if (entry.module != module) continue;
        std::vector<std::string> argv;
        argv.reserve(args.size() + 2);
        argv.push_back(path_text(own_program()));
        if (entry.word) argv.emplace_back(*entry.word);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    throw std::out_of_range("No entry of this program is named " + text::quoted(module) + ".");
}

namespace detail {

// The name is passed through u8string so its bytes are read as UTF-8; the fallbacks mean the
// result is never empty.
std::string mcp_server_path(const fs::path& program, const Layout& layout, const system::Search& search) {
    fs::path name(std::u8string(layout.mcp_name.begin(), layout.mcp_name.end()));
    fs::path candidate = layout.bin_dir(program) / name;
    // A link counts only when it leads to an existing file; the link's own
    // path is what the agent program is given, so the tool server starts
    // under the name that selects it.
    std::error_code ec;
    // The error_code overload turns any failure to look at the entry into "absent" rather than an
    // exception, and fs::exists follows links, so a link to a missing file falls through to the
    // PATH search.
    if (fs::exists(candidate, ec)) return path_text(candidate);
    if (std::optional<std::string> found = system::find_cli("zarv-mcp", search)) return *found;
    return "zarv-mcp";
}

std::vector<std::string> mcp_server_command(const fs::path& program, const Layout& layout,
                                            const system::Search& search) {
    // With mcp_by_word the tool server is this same program selected by the word "mcp": two
    // elements; otherwise the single path below.
    if (layout.mcp_by_word) return {path_text(program), "mcp"};
    return {mcp_server_path(program, layout, search)};
}

}  // namespace detail

// The {} is a default Layout, so the system's own defaults for the word choice, bin folder and
// link name apply, with the default PATH search.
std::vector<std::string> mcp_server_command() { return detail::mcp_server_command(own_program(), {}); }

std::string mcp_server_path() { return detail::mcp_server_path(own_program(), {}); }

// ---- prompt files ---------------------------------------------------------------------

namespace detail {

// Beside the program, not inside its bin folder's parent: /opt/z/bin/zarv gives
// /opt/z/bin/zarv/assets.
fs::path prompt_folder(const fs::path& program) { return program.parent_path() / "zarv" / "assets"; }

// The steps run in order: open, read to end of file, close, check UTF-8, then unify line ends, so
// the check sees the raw bytes.
std::string read_prompt(const fs::path& file) {
    // The file is read whole at every call, so an edit takes effect at the
    // next session start without a restart.
    int fd = system::open_file(file, O_RDONLY);
    // errno still holds open's error here, since nothing has run since the call.
    if (fd < 0) {
        throw fs::filesystem_error("Cannot read the prompt file", file,
                                   std::error_code(errno, std::generic_category()));
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read cut short by a signal is retried, not reported.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved before close, which may set errno itself and would hide the read's error.
            int error = errno;
            ::close(fd);
            throw fs::filesystem_error("Cannot read the prompt file", file,
                                       std::error_code(error, std::generic_category()));
        }
        // A read of 0 is end of file; an empty file gives an empty string, which passes the UTF-8
        // check.
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!text::valid_utf8(bytes)) {
        // Never guessed or replaced: the agent would get a text nobody wrote.
        throw PromptFileError("The prompt file " + path_text(file) + " is not valid UTF-8.", file);
    }
    // CR LF and lone CR both become LF, so a file saved with Windows line ends gives the same
    // text.
    return text::unify_line_ends(bytes);
}

// The name goes through u8string so a non-ASCII file name is taken as UTF-8.
std::string asset(std::string_view name) {
    return read_prompt(prompt_folder(own_program()) / fs::path(std::u8string(name.begin(), name.end())));
}

}  // namespace detail

// Each accessor reads its file anew, so an edited prompt shows up at the next call.
std::string worker_prompt_template() { return detail::asset("worker_prompt.md"); }
std::string zuz_prompt() { return detail::asset("zuz_prompt.md"); }
std::string apm_prompt() { return detail::asset("apm_prompt.md"); }
std::string qa_prompt() { return detail::asset("qa_prompt.md"); }
std::string reviewer_prompt() { return detail::asset("reviewer_prompt.md"); }
std::string load_review() { return detail::asset("load_review.md"); }
std::string first_start() { return detail::asset("first_start.md"); }

// ---- rules ----------------------------------------------------------------------------

namespace {

// Never returns, so the fail lambda and the template checks may stop at it without a following
// return.
[[noreturn]] void template_error(const fs::path& file, const std::string& what) {
    throw PromptFileError("The worker prompt file " + path_text(file) + " cannot be filled in: " + what +
                              " Only {task_id} may stand in braces; write a literal brace as {{ or }}.",
                          file);
}

bool is_align(char32_t c) { return c == U'<' || c == U'>' || c == U'=' || c == U'^'; }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The format options `spec` of the template's one field (what follows its
// colon) applied to the id text `value`, by the rules of a text value in common format strings:
// [[fill]align][0][width][.precision][s].
std::string apply_spec(std::u32string value, std::u32string_view spec, const fs::path& file,
                       std::string_view field) {
    auto fail = [&](const std::string& why) {
        template_error(file, "the field " + std::string(field) + " " + why + ".");
    };
    // The spec is parsed left to right in the order [[fill]align][0][width][.precision][s];
    // anything left over is an unknown format.
    std::size_t i = 0;
    std::optional<char32_t> fill;
    char32_t align = U'<';
    // A fill is recognised only when the second character aligns: "*^9" gives fill '*' and align
    // '^', "^9" gives align only, and "<<5" gives fill '<' and align '<'.
    if (spec.size() >= 2 && is_align(spec[1])) {
        fill = spec[0];
        align = spec[1];
        i = 2;
    } else if (!spec.empty() && is_align(spec[0])) {
        align = spec[0];
        i = 1;
    }
    // Signs, the negative-zero flag and the alternate form apply only to numbers, so each one is
    // refused for this text field.
    if (i < spec.size() && (spec[i] == U'+' || spec[i] == U'-' || spec[i] == U' ')) fail("has a sign");
    if (i < spec.size() && spec[i] == U'z') fail("has a negative-zero flag");
    if (i < spec.size() && spec[i] == U'#') fail("has an alternate form");
    // The zero flag sets '0' as fill only when no explicit fill was given: "09" pads with zeros at
    // the default left alignment ("ab" becomes "ab0000000").
    if (i < spec.size() && spec[i] == U'0') {
        if (!fill) fill = U'0';
        ++i;
    }
    std::size_t width = 0;
    // The bound is checked before each further digit, so the loop stops long before size_t could
    // overflow.
    while (i < spec.size() && is_digit(spec[i])) {
        // Bounded, so a slip of the keyboard cannot ask for gigabytes.
        if (width > 100000) fail("has too large a width");
        width = width * 10 + static_cast<std::size_t>(spec[i] - U'0');
        ++i;
    }
    if (i < spec.size() && (spec[i] == U',' || spec[i] == U'_')) fail("has a digit grouping");
    std::optional<std::size_t> precision;
    // A '.' must be followed by at least one digit; "5." fails rather than meaning no precision.
    if (i < spec.size() && spec[i] == U'.') {
        ++i;
        std::size_t p = 0;
        bool any = false;
        while (i < spec.size() && is_digit(spec[i])) {
            if (p > 100000) fail("has too large a precision");
            p = p * 10 + static_cast<std::size_t>(spec[i] - U'0');
            any = true;
            ++i;
        }
        if (!any) fail("has a precision without digits");
        precision = p;
    }
    // Only "" or "s" may remain, the text presentation types.
    std::u32string_view type = spec.substr(i);
    if (!(type.empty() || type == U"s")) fail("has an unknown format");
    // Checked after the whole spec has parsed, so "=5" fails here even though its syntax was
    // accepted.
    if (align == U'=') fail("has an alignment that needs a number");

    // Precision cuts first, then width pads: "abcdef" with ">8.3" becomes "abc" and then "
    // abc"; with "^8" a pad of 5 puts 2 before and 3 after.
    if (precision && value.size() > *precision) value.resize(*precision);
    if (value.size() < width) {
        std::size_t pad = width - value.size();
        char32_t with = fill.value_or(U' ');
        if (align == U'>') {
            value.insert(0, pad, with);
        } else if (align == U'^') {
            value.insert(0, pad / 2, with);
            value.append(pad - pad / 2, with);
        } else {
            value.append(pad, with);
        }
    }
    // Padding counted code points, so a width of 8 means 8 characters whatever their byte lengths.
    return text::encode(value);
}

}  // namespace

namespace detail {

std::string fill_worker_template(std::string_view text_in, std::string_view task_id_text, const fs::path& file) {
    // Code points, so a fill character or a width counts characters, not bytes.
    std::u32string t = text::decode(text_in);
    std::string out;
    std::size_t literal_start = 0;
    // Copies the literal run from literal_start up to end; for a doubled brace end is i + 1, so
    // exactly one brace is kept: "a{{b" gives "a{b".
    auto flush = [&](std::size_t end) {
        out += text::encode(std::u32string_view(t).substr(literal_start, end - literal_start));
    };
    std::size_t i = 0;
    while (i < t.size()) {
        char32_t c = t[i];
        if (c == U'}') {
            if (i + 1 < t.size() && t[i + 1] == U'}') {
                flush(i + 1);
                i += 2;
                literal_start = i;
                continue;
            }
            // Reached only for a '}' not followed by another, since "}}" was handled above.
            template_error(file, "it holds a single '}'.");
        }
        if (c != U'{') {
            ++i;
            continue;
        }
        if (i + 1 < t.size() && t[i + 1] == U'{') {
            flush(i + 1);
            i += 2;
            literal_start = i;
            continue;
        }
        // A field: up to the brace that closes it, nested braces counted.
        std::size_t depth = 1;
        std::size_t j = i + 1;
        // On exit j is at the brace that closes the field, so "{task_id:{x}}" is taken as one
        // field and rejected below as holding another field, not as unpaired.
        while (j < t.size() && depth > 0) {
            if (t[j] == U'{') ++depth;
            if (t[j] == U'}') --depth;
            if (depth > 0) ++j;
        }
        // The text ended before depth returned to 0.
        if (j >= t.size()) template_error(file, "it holds a single '{'.");
        flush(i);
        std::u32string_view field = std::u32string_view(t).substr(i + 1, j - i - 1);
        std::string shown = "{" + text::encode(field) + "}";
        // The name runs to the first '!' or ':', or to the end when neither occurs; it must be
        // exactly task_id, so "{ task_id}" or "{0}" fails.
        std::size_t name_end = field.find_first_of(U"!:");
        std::u32string_view name = field.substr(0, name_end);
        if (name != U"task_id") {
            template_error(file, "it holds the field " + shown + ".");
        }
        std::u32string value = text::decode(task_id_text);
        std::u32string_view spec;
        if (name_end != std::u32string_view::npos) {
            std::size_t k = name_end;
            // 'r' and 'a' both replace the value with the quoted id text; 's' keeps it. After the
            // letter only ':' or the field's end may follow.
            if (field[k] == U'!') {
                if (k + 1 >= field.size()) template_error(file, "the field " + shown + " has no conversion.");
                char32_t conversion = field[k + 1];
                if (conversion == U'r' || conversion == U'a') {
                    value = text::decode(text::quoted(task_id_text));
                } else if (conversion != U's') {
                    template_error(file, "the field " + shown + " has an unknown conversion.");
                }
                k += 2;
                if (k < field.size() && field[k] != U':') {
                    template_error(file, "the field " + shown + " has more than one conversion letter.");
                }
            }
            // The spec is whatever follows the ':'; "{task_id}" and "{task_id!s}" leave it empty,
            // so apply_spec returns the value unchanged.
            if (k < field.size()) spec = field.substr(k + 1);
        }
        if (spec.find_first_of(U"{}") != std::u32string_view::npos) {
            template_error(file, "the field " + shown + " holds another field.");
        }
        out += apply_spec(std::move(value), spec, file, shown);
        // Scanning resumes after the closing brace, and the next literal run starts there.
        i = j + 1;
        literal_start = i;
    }
    // The text after the last brace or field is copied as it stands.
    flush(t.size());
    return out;
}

// Only exactly "sandbox" adds the line, framed by newlines, so a text that already ends in a
// newline gets a blank line before the rule; any other level or none leaves the text unchanged.
std::string zuz_rules_from(std::string text_in, std::optional<std::string_view> permission) {
    if (permission && *permission == "sandbox") {
        text_in += '\n';
        text_in += ZUZ_SANDBOX_RULE;
        text_in += '\n';
    }
    return text_in;
}

}  // namespace detail

std::string zuz_rules(std::optional<std::string_view> permission) {
    return detail::zuz_rules_from(zuz_prompt(), permission);
}

std::string worker_rules(std::int64_t task_id) {
    // The path is built here rather than through asset so the same file can be named in template
    // errors.
    fs::path file = detail::prompt_folder(own_program()) / "worker_prompt.md";
    std::string text_in = detail::read_prompt(file);
    return detail::fill_worker_template(text_in, db::format_task_id(task_id), file);
}

// ---- start messages -------------------------------------------------------------------

std::string qa_start(std::int64_t task_id, std::string_view start, std::string_view submission, std::int64_t round,
                     std::optional<std::string_view> round1_findings) {
    // Example: round 1 gives the header, a blank line, the card line and the diff line; findings
    // are added only from round 2 on and only when given and non-empty.
    std::string id = db::format_task_id(task_id);
    std::vector<std::string> lines{
        "## QA: " + id + std::string(DASH) + "round " + number_text(round),
        "",
        "The task card: `docs/TASKS/" + id + ".md`.",
        "The submission: `git diff " + std::string(start) + ".." + std::string(submission) + "`.",
    };
    if (round > 1 && round1_findings && !round1_findings->empty()) {
        lines.insert(lines.end(), {
                                      "",
                                      "Round-1 findings:",
                                      "",
                                      text::strip(*round1_findings),
                                      "",
                                      "Check their fixes and the code those fixes changed; do not report on unchanged code.",
                                      "",
                                      "Round 2: your verdict is pass, fix or operator; there is no round 3.",
                                  });
    }
    // A start message always ends in a newline.
    return join(lines, "\n") + "\n";
}

// The last row of REVIEW_HANDOFFS with this role is used; a role not in the table is an error, so
// only the roles listed there can ask for a review.
std::string review_start(std::string_view caller, std::string_view subject) {
    const Handoff* handoff = nullptr;
    for (const Handoff& h : REVIEW_HANDOFFS) {
        if (h.role == caller) handoff = &h;
    }
    if (handoff == nullptr) {
        throw std::out_of_range("No handoff file is known for the role " + text::quoted(caller) + ".");
    }
    std::vector<std::string> lines{
        "## Review for " + text::upper(caller),
        "",
        "The caller's handoff: `" + std::string(handoff->path) + "` (if it exists).",
        "",
        "What to review:",
        "",
        text::strip(subject),
    };
    return join(lines, "\n") + "\n";
}

// The brief is stripped, then framed by its header and one trailing newline.
std::string apm_start(std::string_view brief) { return "ZUZ's brief:\n\n" + text::strip(brief) + "\n"; }

// The card body is stripped, so blank lines around it in the record do not reach the worker.
std::string worker_task(std::int64_t task_id, std::string_view task_name, std::string_view task_body) {
    std::string id = db::format_task_id(task_id);
    std::vector<std::string> lines{
        "## Your Task: " + id + std::string(DASH) + std::string(task_name),
        "",
        "The full task card follows; `docs/TASKS/" + id + ".md` holds the same text, to read only after a lost context.",
        "",
        text::strip(task_body),
    };
    return join(lines, "\n") + "\n";
}

// ---- conflict notes and retry prompts ---------------------------------------------------

const std::array<RetrySource, 4> RETRY_SOURCES{{
    {"operator", "Operator note",
     "Your submission was rejected by the operator. Re-check the task card and its acceptance criteria, and fix "
     "what is missing or wrong."},
    {"qa", "QA findings",
     "zarv's QA agent checked your submission; its findings are below. Verify each one before you change code: "
     "read the cited file:line and its callers, and run what it names. Fix each finding you confirm with the "
     "smallest change that removes it, and check the neighbouring code for the same defect. A fix to a function "
     "other code uses: check its other callers and test one unchanged neighbour. A finding you cannot reproduce: "
     "leave it unchanged, and in complete_task's notes say which one and why, with the evidence. Re-run the "
     "tests, and submit again."},
    {"zuz", "ZUZ's note",
     "The operator, through ZUZ, sent your submission back. Do what the note says, re-run the tests, and submit "
     "again."},
    {"conflict", "Merge conflict", "Your submission no longer merged cleanly into main; the steps are below."},
}};

namespace detail {

// 0 gives "", so a list that shows every path has no tail; 3 gives " and 3 more" followed by
// FIND_THEM.
std::string more(std::int64_t count) {
    if (count == 0) return "";
    return " and " + number_text(count) + " more" + std::string(FIND_THEM);
}

// Without a cap, or when the whole list fits, the list is returned as it is.
std::string conflict_files(const std::vector<std::string>& paths, std::optional<std::int64_t> cap,
                           const std::function<std::int64_t(std::string_view)>& command_chars) {
    std::string full = join(paths, ", ");
    if (!cap || command_chars(full) <= *cap) return full;

    // Paths are taken from the front until the first one that does not fit
    // together with the tail that counts the rest; later, shorter paths are
    // not tried, so the list keeps git's order without gaps.
    const auto n = static_cast<std::int64_t>(paths.size());
    std::int64_t shown = 0;
    std::string shown_text;
    std::string fitted;
    // Example with paths a, b, c: "a and 2 more…" fits, "a, b and 1 more…" does not, so the loop
    // stops and the result is "a and 2 more…".
    for (const std::string& path : paths) {
        std::string joined = shown == 0 ? path : shown_text + ", " + path;
        std::string candidate = joined + more(n - shown - 1);
        if (command_chars(candidate) > *cap) break;
        shown_text = std::move(joined);
        fitted = std::move(candidate);
        ++shown;
    }
    std::int64_t hidden = n - shown;
    if (shown > 0) return fitted;
    // Not even the first path fits with its tail, so only the count is given: "3 files…", with
    // "file" singular for 1.
    return number_text(hidden) + " file" + (hidden == 1 ? "" : "s") + std::string(FIND_THEM);
}

}  // namespace detail

// The cap and the measure come from system::caps, so the list is sized to what a command line
// there may hold.
std::string conflict_files(const std::vector<std::string>& paths) {
    return detail::conflict_files(paths, system::caps::CONFLICT_PATHS_CHARS,
                                  [](std::string_view t) { return system::caps::command_chars(t); });
}

std::string conflict_note(const std::vector<std::string>& paths) {
    std::string head(db::CONFLICT_HEAD);
    // Empty paths means main merged in cleanly: a one-line note with no file list or conflict
    // steps.
    if (paths.empty()) return head + ": zarv merged main into your branch; run the tests and call complete_task.";
    return head + " in: " + conflict_files(paths) +
           ".\n"
           "Another task was published to main meanwhile; zarv merged main into your branch, and git marked the "
           "conflicting parts in those files (`<<<<<<<`, `=======`, `>>>>>>>`). Resolve each one, keeping both "
           "changes' intent, and remove every marker line. A file a tool writes (a lock file such as "
           "`package-lock.json`, a build output such as `dist/`) is not merged by hand: run that tool again "
           "(`npm install`, the build) and keep its result. Run the tests; then call `complete_task`, which "
           "concludes the merge. Do not run git.";
}

// The last row named `source` is used. Only the REJECTED state takes that row's why; any other
// state takes INTERRUPTED_LINE, though the note's heading still comes from the row.
std::string build_retry_prompt(const db::Task& task, db::TaskStatus from_state, std::int64_t attempt,
                               const std::optional<std::string>& note, std::string_view source) {
    const RetrySource* found = nullptr;
    for (const RetrySource& row : RETRY_SOURCES) {
        if (row.source == source) found = &row;
    }
    if (found == nullptr) throw std::out_of_range("No retry source is named " + text::quoted(source) + ".");
    std::string_view why = from_state == db::TaskStatus::REJECTED ? found->why : INTERRUPTED_LINE;

    std::string t = task.task_id();
    std::string n = number_text(attempt);
    std::vector<std::string> lines{
        "## Retry: " + t + std::string(DASH) + "attempt " + n,
        "",
        t + " has been reopened. Any earlier instruction to stop no longer applies: this is attempt " + n +
            " of the same task, in the same worktree, with your earlier work intact.",
        "",
        std::string(why),
    };
    // A note that is absent or empty adds no heading; the note is placed without being stripped.
    if (note && !note->empty()) {
        lines.insert(lines.end(), {"", "### " + std::string(found->heading), "", *note});
    }
    lines.insert(lines.end(), {"", "The task card is at `docs/TASKS/" + t +
                                       ".md`. Verify your work, then finish with `complete_task` as your final action."});
    // Unlike the start messages, no trailing newline is appended.
    return join(lines, "\n");
}

}  // namespace zarv::agent_assets
