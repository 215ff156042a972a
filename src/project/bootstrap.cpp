#include "project/project.hpp"

#include "project/main_lock.hpp"

#include "adapters/registry.hpp"
#include "db/db.hpp"
#include "git/git.hpp"
#include "files/files.hpp"
#include "project/report.hpp"
#include "project/task_card.hpp"
#include "text.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace zarv::project {

namespace fs = std::filesystem;

// ---- names that carry used numbers ---------------------------------------------------

namespace detail {

namespace {

// The value of a run of decimal digits (any script's), leading zeros
// allowed; nothing when the run is empty or too large to count.
std::optional<std::int64_t> number_of(std::u32string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char32_t cp : digits) {
        int d = text::digit_value(cp);
        if (d < 0) return std::nullopt;
        if (value > (INT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

bool starts(std::u32string_view s, std::u32string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends(std::u32string_view s, std::u32string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The length of the run of decimal digits at the start of `s`.
std::size_t digit_run(std::u32string_view s) {
    std::size_t n = 0;
    while (n < s.size() && text::is_decimal_digit(s[n])) ++n;
    return n;
}

}  // namespace

std::optional<std::int64_t> task_name(std::string_view name) {
    std::u32string s = text::decode(name);
    std::u32string_view v = s;
    if (!starts(v, U"TASK-")) return std::nullopt;
    v.remove_prefix(5);
    if (digit_run(v) != v.size()) return std::nullopt;
    return number_of(v);
}

std::optional<std::int64_t> card_name(std::string_view name) {
    if (!text::ends_with(name, ".md")) return std::nullopt;
    return task_name(name.substr(0, name.size() - 3));
}

std::optional<std::int64_t> task_branch(std::string_view name) {
    std::size_t slash = name.find('/');
    if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
    return task_name(name.substr(slash + 1));
}

std::optional<std::int64_t> report_name(std::string_view name) {
    std::u32string s = text::decode(name);
    std::u32string_view v = s;
    if (!starts(v, U"REPORT-")) return std::nullopt;
    v.remove_prefix(7);
    std::size_t n = digit_run(v);
    std::u32string_view digits = v.substr(0, n);
    std::u32string_view rest = v.substr(n);
    bool plain = rest == U".md";
    // "-" and any text on one line before ".md".
    bool slugged = rest.size() >= 4 && rest.front() == U'-' && ends(rest, U".md") &&
                   rest.substr(1, rest.size() - 4).find(U'\n') == std::u32string_view::npos;
    if (!plain && !slugged) return std::nullopt;
    return number_of(digits);
}

}  // namespace detail

// ---- used numbers ----------------------------------------------------------------------

namespace {

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The largest number that `match` finds among the entry names of `folder`.
template <class Match>
std::int64_t highest_in(const fs::path& folder, Match match) {
    std::int64_t highest = 0;
    if (!is_dir(folder)) return 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (auto n = match(entry.path().filename().string())) highest = std::max(highest, *n);
    }
    return highest;
}

}  // namespace

std::int64_t highest_task_number(const fs::path& project_root) {
    std::int64_t highest = 0;
    highest = std::max(highest, highest_in(project_root / std::string(task_card::TASKS_DIRNAME), detail::card_name));
    highest = std::max(highest, highest_in(project_root / std::string(report::SESSIONS_DIRNAME), detail::task_name));
    git::RunOptions options;
    options.cwd = project_root;
    options.check = false;
    // A repository without commits, or a failing listing, prints no names.
    git::CompletedRun listing = git::run({"for-each-ref", "--format=%(refname:short)", "refs/heads/"}, options);
    for (const std::string& branch : text::split_whitespace(listing.out)) {
        if (auto n = detail::task_branch(branch)) highest = std::max(highest, *n);
    }
    return highest;
}

std::int64_t highest_report_number(const fs::path& project_root) {
    return highest_in(project_root / std::string(REPORTS_DIRNAME), detail::report_name);
}

// ---- ignore entries ----------------------------------------------------------------------

bool ensure_gitignore(const fs::path& project_root) {
    fs::path path = project_root / ".gitignore";
    std::error_code ec;
    std::string text = fs::is_regular_file(path, ec) ? files::read_text(path) : std::string();

    std::set<std::string> present;
    for (const std::string& line : text::splitlines(text)) present.insert(text::rstrip_chars(text::strip(line), "/"));
    std::string added;
    for (std::string_view entry : GITIGNORE_ENTRIES) {
        if (!present.count(text::rstrip_chars(entry, "/"))) added += std::string(entry) + "\n";
    }
    if (added.empty()) return false;
    std::string separator = (text.empty() || text.back() == '\n') ? "" : "\n";
    files::replace_whole(path, text + separator + added);
    return true;
}

// ---- bootstrap ---------------------------------------------------------------------------

namespace {

// The one branch tasks are merged into.
constexpr std::string_view MAIN_BRANCH = "main";

void add_and_commit(const std::string& relpath, const std::string& message, const fs::path& root) {
    git::RunOptions options;
    options.cwd = root;
    git::run({"add", "--", relpath}, options);
    // Only this path goes into the commit; whatever else is staged stays staged.
    git::commit_paths(message, {relpath}, root);
}

// The branch an unborn HEAD names (a repository without commits).
std::string unborn_branch(const fs::path& root) {
    git::RunOptions options;
    options.cwd = root;
    return text::strip(git::run({"symbolic-ref", "--short", "HEAD"}, options).out);
}

// A repository with commits must have the branch that tasks are merged
// into, and its checkout must be on it: bootstrap commits onto the current
// branch.  Nothing is changed for one that is refused.
void require_main(const fs::path& root) {
    const std::string current = git::current_branch(root);
    if (git::branch_exists(std::string(MAIN_BRANCH), root)) {
        if (current == MAIN_BRANCH) return;
        const std::string where = current == "HEAD" ? "its HEAD is detached" : "it is on " + current;
        throw ProjectError("zarv works on the branch main, and this checkout is not on it (" + where +
                           "). Switch to it with 'git switch main' and run zarv start again.");
    }
    if (current == "HEAD") {
        throw ProjectError("zarv works on a branch named main, and this repository has none (its HEAD is detached). "
                           "Make one with 'git switch -c main' and run zarv start again.");
    }
    throw ProjectError("zarv works on a branch named main, and this repository has none (it is on " + current +
                       "). Rename it with 'git branch -m " + current + " main' and run zarv start again.");
}

}  // namespace

std::optional<fs::path> worktree_owner(const fs::path& folder) {
    // The names alone: <project>/.zarv/worktrees/<task>/...
    std::vector<fs::path> parts;
    for (const fs::path& part : fs::absolute(folder).lexically_normal()) {
        if (!part.empty()) parts.push_back(part);
    }
    std::optional<fs::path> owner;
    for (std::size_t i = 1; i + 2 < parts.size(); ++i) {
        if (parts[i].string() != ZARV_DIRNAME || parts[i + 1].string() != WORKTREES_DIRNAME) continue;
        fs::path project;
        for (std::size_t j = 0; j < i; ++j) project /= parts[j];
        owner = project;
    }
    return owner;
}

BootstrapResult bootstrap(const std::optional<fs::path>& cwd) {
    return bootstrap(cwd, adapters::ADAPTERS.adapters());
}

BootstrapResult bootstrap(const std::optional<fs::path>& cwd, const std::vector<const adapters::base::Adapter*>& programs) {
    fs::path start = cwd ? *cwd : fs::current_path();
    BootstrapResult result;

    // A task's worktree is part of its project: a second project inside it
    // would be merged into the first.
    auto refuse_in_worktree = [&start](const fs::path& folder) {
        if (std::optional<fs::path> owner = worktree_owner(folder)) {
            throw ProjectError(fs::absolute(start).string() + " lies in a task's worktree of the zarv project at " +
                               owner->string() + "; run zarv start in " + owner->string() + " instead.");
        }
    };
    refuse_in_worktree(start);

    // Repository.  Everything that would refuse is checked before the first
    // change, so a refused start leaves the folder as it was.
    const bool new_repository = !git::is_repo(start);
    bool has_commits = false;
    if (new_repository) {
        if (!git::has_identity()) throw ProjectError(git::NO_IDENTITY);
        git::init_repo(start, std::string(MAIN_BRANCH));
        result.project_root = git::repo_root(start);
        result.steps.push_back("Initialized a git repository at " + result.project_root.string());
    } else {
        result.project_root = git::repo_root(start);
        refuse_in_worktree(result.project_root);
        has_commits = git::has_commits(result.project_root);
        if (has_commits) require_main(result.project_root);
        std::error_code ec;
        const bool commits_ahead =
            !has_commits || !fs::exists(result.project_root / std::string(BACKLOG_DONE_README), ec);
        if (commits_ahead && !git::has_identity_in(result.project_root)) throw ProjectError(git::NO_IDENTITY);
        // A repository without commits loses nothing when its unborn branch
        // is renamed: the first commit is made on main.
        if (!has_commits && unborn_branch(result.project_root) != MAIN_BRANCH) {
            git::RunOptions options;
            options.cwd = result.project_root;
            git::run({"symbolic-ref", "HEAD", "refs/heads/" + std::string(MAIN_BRANCH)}, options);
        }
    }
    const fs::path& root = result.project_root;

    // Ignore entries and the first commit.
    if (has_commits) {
        if (ensure_gitignore(root)) result.steps.push_back("Updated .gitignore with the default ignore entries");
    } else {
        ensure_gitignore(root);
        add_and_commit(".gitignore", "chore: initialize zarv project", root);
        result.steps.push_back("Created the initial commit with .gitignore");
    }

    // Database.  An existing one is only upgraded; a new one never hands out
    // numbers that the project's files and branches already use.
    std::error_code ec;
    if (fs::is_regular_file(db::db_path(root), ec)) {
        db::init_db(root, 0, highest_report_number(root));
    } else {
        std::int64_t tasks = highest_task_number(root);
        std::int64_t reports = highest_report_number(root);
        db::init_db(root, tasks, reports);
        db::set_first_start(root);
        result.steps.push_back("Created " + std::string(ZARV_DIRNAME) + "/" + std::string(db::DB_FILENAME));
    }

    // Backlog.
    fs::path readme = root / std::string(BACKLOG_DONE_README);
    if (!fs::exists(readme, ec)) {
        if (auto message = link_error(root, readme)) throw ProjectError(*message);
        // A host of the project may be publishing into main meanwhile, and
        // another start may have written the file while this one waited.
        MainLock lock(root);
        if (!lock.acquire()) throw ProjectError(std::string(MAIN_BUSY));
        if (!fs::exists(readme, ec)) {
            fs::create_directories(readme.parent_path());
            files::replace_whole(readme, BACKLOG_DONE_TEXT);
            add_and_commit(std::string(BACKLOG_DONE_README), "chore: add the ZUZ backlog", root);
            result.steps.push_back("Created docs/BACKLOG/");
        }
    }

    // Agent programs.
    for (const adapters::base::Adapter* program : programs) {
        if (!program->available()) continue;
        for (std::string& line : program->connect()) result.steps.push_back(std::move(line));
        std::string label(program->label());
        try {
            if (program->trust(root)) result.steps.push_back("Trusted the project workspace for " + label);
        } catch (const adapters::base::AdapterError& error) {
            result.steps.push_back("Could not trust the project workspace for " + label + ": " + error.what());
        }
    }
    return result;
}

}  // namespace zarv::project
