// Read-only views of a project for the desktop app: folder listings and file
// texts of main's checkout, a task's changed files and diffs, and the reports
// list with one report's text.
//
// Every view stands on one rule: only paths that git itself lists (tracked
// files, and new files that git does not ignore) are served, never an
// arbitrary path from the app, and every read checks that the file really
// lies where git lists it.  Names are compared in NFC.  Every git command is
// a bounded read (git_read), so a view never takes git's index lock and is
// ended by the host's shut-down.  Nothing here writes anything.
#pragma once

#include "db/db.hpp"
#include "git/git_read.hpp"
#include "json_text.hpp"
#include "system/file_io.hpp"


#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarv::review {

using Json = json_text::Json;

// ---- limits and refusal texts ---------------------------------------------------

inline constexpr std::size_t LIST_BATCH = 200;         // folder entries per listing reply
inline constexpr std::size_t LIST_CAP = 16777216;      // bytes of git's file list (16 MiB)
inline constexpr std::size_t TEXT_BYTES = 524288;      // largest file shown as text
inline constexpr std::size_t TEXT_LINES = 10000;       // most lines shown as text
inline constexpr std::size_t BINARY_PROBE = 8192;      // leading bytes searched for a NUL
inline constexpr std::size_t REPLY_CAP = 2097152;      // largest JSON size of one reply's text
inline constexpr std::string_view NOT_A_FOLDER = "Not a folder of this project.";
inline constexpr std::string_view NOT_A_FILE = "Not a file of this project.";

// A read that the path rule refuses, or one that failed; the message is a
// whole sentence shown to the operator unchanged.
class ReviewError : public std::runtime_error {
public:
    explicit ReviewError(const std::string& message) : std::runtime_error(message) {}
    explicit ReviewError(std::string_view message) : std::runtime_error(std::string(message)) {}
    explicit ReviewError(const char* message) : std::runtime_error(message) {}
};

inline constexpr std::size_t CHANGED_CAP = 1048576;    // bytes of a diff's changed-files listing
inline constexpr std::size_t DIFF_BYTES = 524288;      // bytes of one file's diff
inline constexpr std::size_t DIFF_LINES = 10000;       // lines of one file's diff
// Flags of every diff read: no colour, no external diff, no text conversion,
// no rename detection (a move is a deletion and an addition).
inline const std::vector<std::string> DIFF_FLAGS = {"--no-color", "--no-ext-diff", "--no-textconv",
                                                    "--no-renames"};

// Where a task's diff comes from: `key` names it for the app, `base` is the
// old side (a commit, or a commit followed by "^1"), `tip` the new side.
struct Source {
    std::string key;
    std::string base;
    std::string tip;

    bool operator==(const Source&) const = default;
};

// A task's diff source, or the sentence saying why it has none.
using DiffSource = std::variant<Source, std::string>;

inline constexpr std::size_t REPORTS_CAP = 500;        // rows of the reports list
inline constexpr std::size_t HEADER_BYTES = 4096;      // bytes read of a report's header
inline constexpr std::string_view NOT_A_REPORT = "Not a report.";

// "main", or a task's number.
using SourceId = std::variant<std::string, std::int64_t>;

// One place where reports are read: main's checkout or a live task's worktree.
struct ReportSource {
    SourceId source;
    std::filesystem::path root;
    std::optional<db::Task> task;
    // What the task's reports are compared against: its fork point from main,
    // else its latest attempt's start commit.
    std::optional<std::string> start_commit;

    bool operator==(const ReportSource&) const = default;
};

// ---- views --------------------------------------------------------------------------

// The direct children of one folder of the checkout at `root` ("" is the
// root), sorted folders first, in batches of LIST_BATCH from `offset`:
// {"entries": [...], "more": bool}.
Json list_folder(const std::filesystem::path& root, std::string_view path, std::size_t offset = 0);

// One listed file of the checkout at `root`: its text, or a notice saying why
// no text is shown (binary, too large, missing, a link that leads elsewhere).
Json file_text(const std::filesystem::path& root, std::string_view path);

// Line-feed bytes, plus one for an unterminated last line.
std::size_t line_count(std::string_view data);

// The text rule: {"kind": "binary"|"too_large", "size"} or
// {"kind": "text", "text", "size", "lines"} for `data` (a file's first
// TEXT_BYTES + 1 bytes, or a whole report); `size` is reported as given.
Json text_reply(std::string_view data, std::int64_t size);

// Where the diff of task `task_id` comes from now, or why it has none.
DiffSource diff_source(const std::filesystem::path& root, std::int64_t task_id);

// The task's changed files: {"source", "files"}, {"source", "too_many"},
// {"unavailable"} or {"source_changed", "source"|"unavailable"}.
Json diff_list(const std::filesystem::path& root, std::int64_t task_id);

// One changed file's diff in the source named by `source_key`.
Json diff_file(const std::filesystem::path& root, std::int64_t task_id, std::string_view source_key,
               std::string_view path);

// main first, then every task that is not finished and has a worktree.
std::vector<ReportSource> report_sources(const std::filesystem::path& root);

// The reports of main and of the live tasks, newest first:
// {"reports": [...], "more": bool}.
Json reports(const std::filesystem::path& root);

// One report's text: the file_text reply of main's checkout or of a live
// task's worktree.
Json report_text(const std::filesystem::path& root, const SourceId& source, std::string_view path);

namespace detail {

// Why a task in each state without a diff has none; "{}" stands for its id.
inline constexpr std::array<std::pair<db::TaskStatus, std::string_view>, 5> NO_DIFF = {{
    {db::TaskStatus::PENDING, "{} has not been summoned; it has no changes yet."},
    {db::TaskStatus::RUNNING, "{} is running; its work is not submitted yet."},
    {db::TaskStatus::REJECTED, "{} was rejected; its submission is no longer under review."},
    {db::TaskStatus::SUSPENDED, "{} is suspended; nothing is submitted."},
    {db::TaskStatus::CANCELLED, "{} was cancelled; it has no diff."},
}};

// Tasks whose reports are no longer read from a worktree.
inline constexpr std::array<db::TaskStatus, 2> FINISHED = {db::TaskStatus::DONE, db::TaskStatus::CANCELLED};

// ---- path rule --------------------------------------------------------------------

std::string nfc(std::string_view text);

// The path rule: `path` in NFC ("" for the root), or ReviewError(refusal)
// for a NUL, a leading "/", or an empty, "." or ".." part.
std::string checked(std::string_view path, std::string_view refusal);

// The parts of a relative path joined by "/" (empty and "." parts dropped);
// "." when none is left.
std::string git_form(std::string_view path);

// The output of a git command run with -z: decoded as UTF-8 with
// replacement and split at every NUL (empty fields kept).
std::vector<std::string> nul_fields(std::string_view output);

// git_read::read of `args` in `cwd`, where git that cannot be started (an
// argument longer than the system passes to a program, git missing) is
// ReviewError with the system's message: a view refuses it as it refuses a
// failed read, never as an internal error.  git_read's own errors pass.
git_read::Output read_git(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                          std::size_t limit_bytes, const git_read::ReadOptions& options = {});

// The names a git list command (`args`, with -z) prints in `root`, read
// within LIST_CAP bytes: in git's order, each in NFC, empty ones dropped.
// ReviewError with git's message when git fails, with `overflow` when the
// list is longer than LIST_CAP.
std::vector<std::string> git_names(const std::filesystem::path& root, const std::vector<std::string>& args,
                                   std::string_view overflow);

// Git's list of tracked and not-ignored untracked paths at and below `path`
// ("" for the whole project), in git's order, each in NFC.
std::vector<std::string> listed(const std::filesystem::path& root, std::string_view path = "");

// True when git lists exactly `path`.
bool is_listed_file(const std::filesystem::path& root, std::string_view path);

// Where `path` really lies relative to `real_root`, in git's form and NFC
// ("." for the root itself); std::nullopt when outside.
std::optional<std::string> inside(const std::filesystem::path& real_root, const std::filesystem::path& path);

// lstat of root/rel (a final link described, not followed); std::nullopt
// when it is gone.  ReviewError(NOT_A_FILE) when its folder no longer
// resolves to the folder the path names.
std::optional<system::FileInfo> lstat_inside(const std::filesystem::path& root, std::string_view rel);

// One folder-listing entry; `kind` is "dir", "repo" or "entry" (look on disk).
Json entry(const std::filesystem::path& root, std::string_view path, std::string_view name,
           std::string_view kind);

// ---- file text ----------------------------------------------------------------------

// The characters of `text` written as JSON with everything outside printable
// ASCII escaped (U+007F and U+FFFD count 6, tab, quote and backslash 2).
std::size_t json_text_size(std::string_view text);
// The same measure for any value, written with ", " and ": " separators.
std::size_t json_size(const Json& value);

// Takes over `fd` (from system::open_regular), checks on the descriptor that
// it is a regular file and reads at most `max_bytes` from its start;
// std::nullopt when it is not a regular file (a named pipe, a folder, a
// device).  A failing fstat or read throws std::system_error.  The descriptor
// is closed in every case.
std::optional<std::string> read_descriptor(int fd, std::size_t max_bytes);

// The text rule's reply for a file at a full path, or {"kind": "missing"}
// when it cannot be examined; ReviewError(NOT_A_FILE) when it is not a
// regular file.
Json read_text(const std::filesystem::path& resolved);

// ---- task diffs -----------------------------------------------------------------------

Json current(const DiffSource& source);

// The source's changed files [{"path", "change"}] sorted by path, or
// std::nullopt when the listing passed CHANGED_CAP.
std::optional<Json> changed(const std::filesystem::path& root, const Source& source);

// A bounded git read whose failure becomes ReviewError with its message.
git_read::Output git(const std::filesystem::path& root, const std::vector<std::string>& args,
                      std::size_t limit = 65536);

bool commit_exists(const std::filesystem::path& root, const std::string& commit);

// The commit the work at `head` forked from main (in live mode an unfinished
// merge's MERGE_HEAD first); std::nullopt when none is found.
std::optional<std::string> fork_point(const std::filesystem::path& cwd, const std::string& head, bool live = false);

// Size in bytes of the blob `path` at `commit`.
std::int64_t size(const std::filesystem::path& root, const std::string& commit, const std::string& path);

// ---- reports -------------------------------------------------------------------------

bool is_report(std::string_view path);
std::vector<std::string> task_reports(const ReportSource& source);
std::string stamp(double seconds);

// The author and date of a report header's first author line; each part is
// the text as written (possibly empty).
struct AuthorLine {
    std::string author;
    std::string date;
};
std::optional<AuthorLine> author_line(std::string_view header);

// The title, else std::nullopt: the text of the header's first "# " line.
std::optional<std::string> heading(std::string_view header);

std::optional<Json> report_entry(const ReportSource& source, std::string_view rel);

}  // namespace detail

}  // namespace zarv::review
