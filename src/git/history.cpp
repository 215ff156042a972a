// Merge checks, history and path queries, the version check and the two
// clean-up steps that put a worktree back to a commit.

#include "git/git.hpp"

#include "files/files.hpp"
#include "text.hpp"

#include <array>
#include <cctype>
#include <climits>
#include <mutex>
#include <system_error>

namespace zarv::git {

namespace fs = std::filesystem;

namespace {

bool answer(const std::vector<std::string>& args, const fs::path& cwd) {
    return run(args, {.cwd = cwd, .check = false}).returncode == 0;
}

// git's NUL-separated path output as a list, without empty entries.
std::vector<std::string> path_list(const std::string& output) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\0', start);
        if (end == std::string::npos) end = output.size();
        if (end > start) paths.emplace_back(output.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

std::vector<std::string> listed(const std::vector<std::string>& args, const fs::path& cwd) {
    return path_list(run(args, {.cwd = cwd}).out);
}

// The unfinished operations and the marker that git leaves for each, in the
// order they are looked for: an unfinished merge wins over a rebase.
constexpr std::array<std::pair<const char*, const char*>, 3> UNFINISHED{{
    {"merge", "MERGE_HEAD"},
    {"rebase", "rebase-merge"},
    {"rebase", "rebase-apply"},
}};

std::mutex version_mutex;
std::optional<Version> cached_version;

std::string version_text(Version v) {
    return std::to_string(v.first) + "." + std::to_string(v.second);
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the digits at `pos`, saturating at INT_MAX; moves `pos` past them.
int read_number(std::string_view s, std::size_t& pos) {
    long long value = 0;
    while (pos < s.size() && is_ascii_digit(s[pos])) {
        if (value < INT_MAX) value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// A character that can be part of a branch name in running text: ASCII
// letters and digits, "_" and "-", and any non-ASCII character but white
// space.  "." and "/" join such characters into one name.
bool name_char_at(std::string_view s, std::size_t pos) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) return std::isalnum(c) || c == '_' || c == '-';
    // Find the code point that this byte belongs to.
    std::size_t start = pos;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    while (start + len < s.size() && (static_cast<unsigned char>(s[start + len]) & 0xC0) == 0x80) ++len;
    std::u32string cps = text::decode(s.substr(start, len));
    return cps.empty() || !text::is_space(cps.front());
}

bool joiner(char c) {
    return c == '.' || c == '/';
}

}  // namespace

std::vector<std::string> unmerged(const fs::path& cwd) {
    return listed({"diff", "--name-only", "-z", "--diff-filter=U"}, cwd);
}

bool is_ancestor(const std::string& ref, const std::string& base, const fs::path& cwd) {
    return answer({"merge-base", "--is-ancestor", "--end-of-options", ref, base}, cwd);
}

bool object_exists(const std::string& spec, const fs::path& cwd) {
    return answer({"cat-file", "-e", "--end-of-options", spec}, cwd);
}

std::vector<std::string> diff_names(const std::string& base, const fs::path& cwd, const std::optional<std::string>& head) {
    std::vector<std::string> args{"diff", "--name-only", "--no-renames", "-z", "--end-of-options", base};
    if (head) args.push_back(*head);
    return listed(args, cwd);
}

std::string diff_shortstat(const std::string& base, const std::string& head, const fs::path& cwd) {
    return detail::out({"diff", "--shortstat", "--end-of-options", base, head}, cwd);
}

std::vector<std::string> untracked(const fs::path& cwd) {
    return listed({"ls-files", "--others", "--exclude-standard", "-z"}, cwd);
}

void reset_branch(const std::string& branch, const std::string& ref, const fs::path& cwd) {
    // checkout reads a name after "--end-of-options" as a path, so the
    // commit's name is checked instead; the branch is the value of -B.
    std::vector<std::string> args{"checkout", "-f", "-B", branch, ref};
    detail::refuse_option_like(args, ref);
    run(args, {.cwd = cwd});
}

void clean_untracked(const fs::path& cwd) {
    run({"clean", "-fd"}, {.cwd = cwd});
}

std::string show_file(const std::string& ref, const std::string& path, const fs::path& cwd) {
    return run({"show", "--end-of-options", ref + ":" + path}, {.cwd = cwd}).out;
}

namespace detail {

Version parse_version(std::string_view output) {
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (!is_ascii_digit(output[i]) || (i > 0 && is_ascii_digit(output[i - 1]))) continue;
        std::size_t pos = i;
        int first = read_number(output, pos);
        if (pos + 1 < output.size() && output[pos] == '.' && is_ascii_digit(output[pos + 1])) {
            ++pos;
            return {first, read_number(output, pos)};
        }
    }
    return {0, 0};
}

void clear_version_cache() {
    std::lock_guard<std::mutex> lock(version_mutex);
    cached_version.reset();
}

bool names_branch(std::string_view message, std::string_view branch) {
    if (branch.empty()) return false;
    for (std::size_t pos = message.find(branch); pos != std::string_view::npos;
         pos = message.find(branch, pos + 1)) {
        const std::size_t end = pos + branch.size();
        bool joined_before = pos > 0 && (name_char_at(message, pos - 1) ||
                                         (joiner(message[pos - 1]) && pos > 1 && name_char_at(message, pos - 2)));
        bool joined_after = end < message.size() &&
                            (name_char_at(message, end) ||
                             (joiner(message[end]) && end + 1 < message.size() && name_char_at(message, end + 1)));
        if (!joined_before && !joined_after) return true;
    }
    return false;
}

}  // namespace detail

Version version() {
    {
        std::lock_guard<std::mutex> lock(version_mutex);
        if (cached_version) return *cached_version;
    }
    // Asked directly, not through run(): no hooks option, no limit, the exit
    // code unread.  Two threads asking at once may both run git.
    system::RunOptions options;
    options.capture = true;
    options.text = true;
    system::CompletedRun answer = system::run_bounded({"git", "--version"}, std::nullopt, std::nullopt, options);
    Version found = detail::parse_version(answer.out);
    std::lock_guard<std::mutex> lock(version_mutex);
    cached_version = found;
    return found;
}

void require_version(Version minimum) {
    Version installed = version();
    if (installed < minimum)
        throw GitError({"--version"}, 1,
                       "git " + version_text(minimum) + " or newer is required; found " + version_text(installed) + ".");
}

std::vector<std::string> merge_check(const std::string& branch, const fs::path& cwd, const std::string& base) {
    require_version();
    // The merge is computed in the object store alone; -z gives each
    // conflicted path as it is, not in git's quoted form.
    std::vector<std::string> args{"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z",
                                  "--end-of-options", base, branch};
    CompletedRun result = run(args, {.cwd = cwd, .check = false});
    if (result.returncode == 0) return {};
    // git also exits 1 when it cannot resolve a name; it then writes no
    // tree, and that is a failure, not a clean merge.
    const std::string& output = result.out;
    std::size_t start = output.find('\0');
    if (result.returncode != 1 || start == std::string::npos || start == 0)
        throw GitError(args, result.returncode, result.err);
    // The tree's name, then one conflicted path per NUL; an empty entry
    // would start the informational messages.
    std::vector<std::string> paths;
    ++start;
    while (start < output.size()) {
        std::size_t end = output.find('\0', start);
        if (end == std::string::npos) end = output.size();
        if (end == start) break;
        paths.emplace_back(output.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

bool has_staged_changes(const fs::path& cwd, std::optional<double> timeout, const std::vector<std::string>& paths) {
    std::vector<std::string> args{"diff", "--cached", "--quiet"};
    if (!paths.empty()) {
        args.push_back("--");
        args.insert(args.end(), paths.begin(), paths.end());
    }
    CompletedRun result = run(args, {.cwd = cwd, .check = false, .timeout = timeout});
    if (result.returncode == 1) return true;
    if (result.returncode == 0) return false;
    throw GitError(args, result.returncode, result.err);
}

std::optional<std::string> operation_in_progress(const fs::path& cwd) {
    for (const auto& [name, marker] : UNFINISHED) {
        fs::path where = cwd / fs::path(detail::out({"rev-parse", "--git-path", marker}, cwd));
        std::error_code ec;
        if (fs::exists(fs::symlink_status(where, ec))) return std::string(name);
    }
    return std::nullopt;
}

std::optional<MergeState> merge_state(const fs::path& cwd) {
    // git's own file names, wherever this checkout keeps them (a linked
    // worktree has its own).
    auto file = [&](const char* name) { return cwd / fs::path(detail::out({"rev-parse", "--git-path", name}, cwd)); };
    auto read = [](const fs::path& path) -> std::optional<std::string> {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return std::nullopt;
        return files::read_bytes(path);
    };
    const std::optional<std::string> heads = read(file("MERGE_HEAD"));
    if (!heads) return std::nullopt;
    MergeState state;
    state.heads = text::split_whitespace(*heads);
    state.message = read(file("MERGE_MSG"));
    return state;
}

std::vector<fs::path> lock_files(const fs::path& cwd) {
    const std::string listed = detail::out(
        {"rev-parse", "--git-path", "index.lock", "--git-path", "HEAD.lock", "--git-path", "refs/heads/main.lock"}, cwd);
    std::vector<fs::path> found;
    for (const std::string& line : text::splitlines(listed)) {
        if (line.empty()) continue;
        const fs::path path = (cwd / fs::path(line)).lexically_normal();
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec))) found.push_back(path);
    }
    return found;
}

void merge_quit(const fs::path& cwd) { run({"merge", "--quit"}, {.cwd = cwd}); }

void merge_abort(const fs::path& cwd) { run({"merge", "--abort"}, {.cwd = cwd}); }

std::string fork_point(const std::string& head, const fs::path& cwd) {
    if (operation_in_progress(cwd) == "merge") return rev_parse("MERGE_HEAD", cwd);
    return detail::out({"merge-base", "--end-of-options", "main", head}, cwd);
}

std::optional<std::string> find_merge_commit(const std::string& branch, const std::string& base, const fs::path& cwd) {
    // The branch's tip; a branch that is gone gives no tip and no error.
    std::string tip = text::strip(
        run({"rev-parse", "--verify", "--quiet", "--end-of-options", branch}, {.cwd = cwd, .check = false}).out);

    // By ancestry first: a merge made by hand may carry any message.  The
    // oldest merge on base's first-parent line that descends from the tip is
    // the one that brought the tip in.
    if (!tip.empty()) {
        std::string listed_merges = run({"log", "--merges", "--first-parent", "--ancestry-path", "--format=%H",
                                         "--end-of-options", tip + ".." + base},
                                        {.cwd = cwd})
                                        .out;
        std::vector<std::string> hashes = text::split_whitespace(listed_merges);
        if (!hashes.empty()) return hashes.back();
    }

    // By message: the newest merge whose subject or body names the branch as
    // a whole word.
    std::string log = run({"log", "--merges", "--first-parent", "--format=%H%x1f%s%x1f%b%x1e", "--end-of-options", base},
                          {.cwd = cwd})
                          .out;
    for (const std::string& raw : text::split(log, "\x1e")) {
        std::string piece = text::strip_chars(raw, "\n");
        if (piece.empty()) continue;
        std::size_t sep = piece.find('\x1f');
        if (sep == std::string::npos) continue;
        if (detail::names_branch(std::string_view(piece).substr(sep + 1), branch)) return piece.substr(0, sep);
    }
    return std::nullopt;
}

}  // namespace zarv::git
