#include "projects/load.hpp"

#include "adapters/registry.hpp"
#include "db/db.hpp"
#include "paths.hpp"
#include "project/project.hpp"
#include "projects/projects.hpp"
#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

namespace zarv::load {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using project::ProjectError;

namespace {

// The arrow between a link's path and its target in a link description.
constexpr std::string_view ARROW = " \xE2\x86\x92 ";

fs::path home_folder() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value && *value) return fs::path(value);
    }
    return fs::current_path();
}

// `source` with a leading "~" (alone or before a separator) standing for
// the home folder.
std::string expand_home(const std::string& source) {
    if (source == "~") return home_folder().string();
    if (text::starts_with(source, "~/")) {
        std::string home = home_folder().string();
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        return home + source.substr(1);
    }
    return source;
}

// The type of the entry itself (links not followed); not_found when it
// cannot be read.
fs::file_type own_type(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return fs::file_type::not_found;
    return st.type();
}

bool exists_followed(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool folder_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Whether `path` is `base` or lies below it, compared part by part.
bool at_or_below(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// A path text normalised by its text alone: repeated separators and "."
// parts go, ".." takes away the part before it; no link is looked at.
std::string normalise_text(const std::string& path) {
    if (path.empty()) return ".";
    bool absolute = path.front() == '/';
    int leading = 0;
    if (absolute) {
        leading = 1;
        if (path.size() > 1 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) leading = 2;
    }
    std::vector<std::string> parts;
    for (const std::string& part : text::split(path, "/")) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if ((!absolute && parts.empty()) || (!parts.empty() && parts.back() == "..")) parts.push_back(part);
            else if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out(static_cast<std::size_t>(leading), '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

// Whether the folder holds a ".git" entry, links followed; a link loop
// there counts as none, any other failure to look is raised.
bool has_git_entry(const fs::path& folder) {
    std::error_code ec;
    bool found = fs::exists(folder / ".git", ec);
    if (ec && ec != std::errc::too_many_symbolic_link_levels)
        throw fs::filesystem_error("cannot examine", folder / ".git", ec);
    return found;
}

std::string relative_text(const fs::path& path, const fs::path& root) {
    return path.lexically_relative(root).string();
}

std::int64_t parse_count(const std::string& value, const std::vector<std::string>& args) {
    std::string trimmed = text::strip(value);
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), out);
    if (ec != std::errc() || end != trimmed.data() + trimmed.size())
        throw git::GitError(args, 0, "not a count: " + trimmed);
    return out;
}

std::string int_text(std::int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return std::string(buf, end);
}

std::vector<std::string> with_source_config(const std::vector<std::string>& args) {
    std::vector<std::string> out = SOURCE_CONFIG;
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

git::Env source_env(const git::Env& extra) {
    git::Env env = SOURCE_ENV;
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
}

// The words of `git status` on the source: never into submodules, whose
// own configuration the filter neutralisation does not reach.
std::vector<std::string> status_args(std::vector<std::string> args) {
    args.push_back("--ignore-submodules=all");
    return args;
}

}  // namespace

// ---- git on the source ---------------------------------------------------------

namespace detail {

std::string source_git(const std::vector<std::string>& args, const fs::path& cwd, bool check, const git::Env& env) {
    git::RunOptions options;
    options.cwd = cwd;
    options.check = check;
    options.env = source_env(env);
    return git::run(with_source_config(args), options).out;
}

git::Env no_filters_env(const fs::path& cwd) {
    std::string listing = source_git({"config", "-z", "--name-only", "--get-regexp", "^filter\\."}, cwd, false);
    std::vector<std::string> names;
    for (const std::string& field : text::split(listing, std::string_view("\0", 1))) {
        std::string key = field.substr(0, field.find('\n'));
        if (!text::starts_with(key, "filter.")) continue;
        auto dot = key.rfind('.');
        if (dot <= 7) continue;
        std::string name = key.substr(7, dot - 7);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    git::Env env;
    if (names.empty()) return env;
    // Entries given through the environment keep their key and value apart,
    // so any driver name is reached; entries the caller's environment
    // already passes this way stay in front.
    std::int64_t start = 0;
    if (const char* count = std::getenv("GIT_CONFIG_COUNT"))
        if (auto n = text::parse_int(count); n && *n > 0) start = *n;
    std::int64_t i = start;
    for (const std::string& name : names) {
        for (const auto& [var, value] :
             {std::pair<std::string, std::string>{"process", ""}, {"clean", ""}, {"required", "false"}}) {
            env["GIT_CONFIG_KEY_" + int_text(i)] = "filter." + name + "." + var;
            env["GIT_CONFIG_VALUE_" + int_text(i)] = value;
            ++i;
        }
    }
    env["GIT_CONFIG_COUNT"] = int_text(i);
    return env;
}

std::optional<std::string> outside(const fs::path& root, const fs::path& link) {
    std::string target = fs::read_symlink(link).string();
    if (!target.empty() && target.front() == '/') return target;
    std::string resolved = normalise_text(link.parent_path().string() + "/" + target);
    std::string base = root.string();
    if (resolved == base || text::starts_with(resolved, base + "/")) return std::nullopt;
    return target;
}

json examples(const std::vector<std::string>& items) {
    json out = json::object();
    out["count"] = items.size();
    json list = json::array();
    for (std::size_t i = 0; i < items.size() && i < EXAMPLES; ++i) list.push_back(items[i]);
    out["examples"] = std::move(list);
    return out;
}

void refuse_overlap(const fs::path& path) {
    fs::path base = paths::resolve(projects::projects_dir()).path;
    if (at_or_below(path, base))
        throw ProjectError(path.string() + " is inside " + base.string() + "; Load copies folders from elsewhere.");
    if (at_or_below(base, path))
        throw ProjectError(path.string() + " contains " + base.string() + "; the copy would copy itself.");
}

std::optional<fs::path> git_root(const fs::path& path) {
    if (text::strip(source_git({"rev-parse", "--is-inside-work-tree"}, path, false)) == "true") {
        std::string top = text::strip(source_git({"rev-parse", "--show-toplevel"}, path));
        return paths::resolve(fs::path(top)).path;
    }
    if (!text::strip(source_git({"rev-parse", "--git-dir"}, path, false)).empty())
        throw ProjectError(path.string() + " is a bare repository or a .git folder; pick the project folder.");
    return std::nullopt;
}

Facts git_facts(const fs::path& root) {
    std::string branch = text::strip(source_git({"symbolic-ref", "--short", "-q", "HEAD"}, root, false));
    bool has_commits = !source_git({"rev-parse", "--verify", "-q", "HEAD"}, root, false).empty();
    bool has_main = !source_git({"rev-parse", "--verify", "-q", "refs/heads/main"}, root, false).empty();
    std::size_t branches =
        text::split_whitespace(source_git({"for-each-ref", "--format=%(refname)", "refs/heads/"}, root)).size();
    std::int64_t commits = 0;
    if (has_commits) {
        std::vector<std::string> args = {"rev-list", "--count", "--all"};
        commits = parse_count(source_git(args, root), args);
    }
    std::string origin = text::strip(source_git({"config", "--get", "remote.origin.url"}, root, false));

    std::string status = source_git(status_args({"status", "--porcelain=v1", "-z", "--ignored"}), root, true,
                                    no_filters_env(root));
    std::int64_t uncommitted = 0, untracked = 0;
    std::vector<std::string> ignored;
    std::vector<std::string> fields = text::split(status, std::string_view("\0", 1));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& field = fields[i];
        if (field.empty()) continue;
        std::string code = field.substr(0, 2);
        std::string path = field.size() > 3 ? field.substr(3) : std::string();
        if (code == "??") {
            ++untracked;
        } else if (code == "!!") {
            ignored.push_back(path);
        } else {
            ++uncommitted;
            // A rename or copy names its old path in the next field.
            if (code.find('R') != std::string::npos || code.find('C') != std::string::npos) ++i;
        }
    }

    std::vector<std::string> links;
    if (has_commits) {
        std::string tree = has_main ? "refs/heads/main" : "HEAD";
        std::string listing = source_git({"ls-tree", "-r", "-z", tree}, root);
        for (const std::string& field : text::split(listing, std::string_view("\0", 1))) {
            if (!text::starts_with(field, "120000 ")) continue;
            auto tab = field.find('\t');
            if (tab == std::string::npos) continue;
            std::string relative = field.substr(tab + 1);
            fs::path path = root / relative;
            if (own_type(path) != fs::file_type::symlink) continue;
            if (auto target = outside(root, path))
                links.push_back(relative_text(path, root) + std::string(ARROW) + *target);
        }
    }

    std::error_code ec;
    bool submodules = fs::is_regular_file(root / ".gitmodules", ec);

    Facts facts = Facts::object();
    facts["kind"] = "git";
    facts["branch"] = branch.empty() ? json(nullptr) : json(branch);
    facts["detached"] = has_commits && branch.empty();
    facts["has_commits"] = has_commits;
    facts["has_main"] = has_main;
    facts["branches"] = branches;
    facts["commits"] = commits;
    facts["origin"] = origin.empty() ? json(nullptr) : json(origin);
    facts["uncommitted"] = uncommitted;
    facts["untracked"] = untracked;
    facts["ignored"] = examples(ignored);
    facts["submodules"] = submodules;
    facts["links_outside"] = examples(links);
    return facts;
}

Facts plain_facts(const fs::path& root) {
    std::int64_t files = 0, special = 0;
    std::vector<std::string> nested, links;
    std::vector<std::pair<std::string, std::int64_t>> top_sizes;  // in the order recorded

    std::function<std::int64_t(const fs::path&, const std::optional<std::string>&)> walk =
        [&](const fs::path& folder, const std::optional<std::string>& top) -> std::int64_t {
        std::int64_t total = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const fs::path& path = entry.path();
            std::string name = path.filename().string();
            if (!top && name == project::ZARV_DIRNAME) continue;
            fs::file_status st = fs::symlink_status(path);
            if (fs::is_symlink(st)) {
                ++files;
                if (auto target = outside(root, path)) links.push_back(relative_text(path, root) + std::string(ARROW) + *target);
            } else if (fs::is_directory(st)) {
                if (has_git_entry(path)) nested.push_back(relative_text(path, root));
                std::int64_t sub = walk(path, top ? top : std::optional<std::string>(name));
                total += sub;
                if (!top) top_sizes.emplace_back(name, sub);
            } else if (fs::is_regular_file(st)) {
                ++files;
                total += static_cast<std::int64_t>(fs::file_size(path));
            } else {
                ++special;
            }
        }
        return total;
    };

    std::int64_t size = walk(root, std::nullopt);
    json largest = nullptr;
    const std::pair<std::string, std::int64_t>* best = nullptr;
    for (const auto& entry : top_sizes)
        if (!best || entry.second > best->second) best = &entry;
    if (best) {
        largest = json::object();
        largest["name"] = best->first;
        largest["size"] = best->second;
    }

    Facts facts = Facts::object();
    facts["kind"] = "plain";
    facts["files"] = files;
    facts["size"] = size;
    facts["largest"] = std::move(largest);
    facts["nested_git"] = examples(nested);
    facts["special"] = special;
    facts["links_outside"] = examples(links);
    return facts;
}

}  // namespace detail

Facts check(const std::string& source) {
    fs::path picked(expand_home(source));
    if (!exists_followed(picked)) throw ProjectError("No folder at " + picked.string() + ".");
    if (!folder_followed(picked)) throw ProjectError(picked.string() + " is not a folder.");
    picked = fs::canonical(picked);
    detail::refuse_overlap(picked);

    fs::path root;
    Facts facts;
    if (auto top = detail::git_root(picked)) {
        root = *top;
        detail::refuse_overlap(root);
        facts = detail::git_facts(root);
    } else if (exists_followed(picked / ".git")) {
        git::RunOptions options;
        options.cwd = picked;
        options.check = false;
        options.env = source_env(detail::no_filters_env(picked));
        git::CompletedRun run = git::run(with_source_config(status_args({"status"})), options);
        throw ProjectError("git cannot read the repository at " + picked.string() + ": " + text::strip(run.err));
    } else {
        root = picked;
        facts = detail::plain_facts(root);
    }

    std::string name = text::nfc(root.filename().string());
    json name_problem = nullptr;
    try {
        projects::check_name(name);
        if (auto existing = projects::find_existing(name))
            name_problem = "'" + *existing + "' already exists in " + projects::projects_dir().string() + ".";
    } catch (const ProjectError& e) {
        name_problem = e.what();
    }

    Facts out = Facts::object();
    for (auto it = facts.begin(); it != facts.end(); ++it) out[it.key()] = it.value();
    out["root"] = root.string();
    out["subfolder"] = root != picked;
    out["name"] = name;
    out["name_problem"] = std::move(name_problem);
    return out;
}

// ---- the Load ------------------------------------------------------------------

namespace {

using Programs = std::vector<const adapters::base::Adapter*>;

json step_line(std::string_view step) {
    json line = json::object();
    line["step"] = step;
    return line;
}

// Copies the mode bits and the modification time of the real folder or
// file `source` onto `target` (links are never passed here).
void copy_stat(const fs::path& source, const fs::path& target) {
    fs::permissions(target, fs::status(source).permissions(), fs::perm_options::replace);
    fs::last_write_time(target, fs::last_write_time(source));
}

void copy_regular(const fs::path& source, const fs::path& target) {
    fs::copy_file(source, target, fs::copy_options::none);
    copy_stat(source, target);
}

// Whether the link leads to a folder; a link that cannot be followed (a
// loop) does not.
bool to_a_folder(const fs::path& link) {
    std::error_code ec;
    return fs::is_directory(link, ec);
}

// Makes a link at `destination` with the same target text as the link
// `source`: relative stays relative, absolute stays absolute, dangling
// stays dangling.
void copy_link(const fs::path& source, const fs::path& destination) {
    fs::path target = fs::read_symlink(source);
    std::error_code ec;
    if (to_a_folder(source)) fs::create_directory_symlink(target, destination, ec);
    else fs::create_symlink(target, destination, ec);
    if (!ec) return;
    if (system::links_refused(ec))
        throw ProjectError("Windows did not let zarv copy the link " + source.string() +
                           ". To load a folder with links, turn on Developer Mode (Settings, then For "
                           "developers), then load again.");
    throw fs::filesystem_error("cannot create symlink", target, destination, ec);
}

// Removes the work folders that Loads which ended without their clean-up
// left in the projects folder.
void remove_leftovers(const fs::path& base) {
    std::vector<fs::path> leftovers;
    for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
        std::string name = entry.path().filename().string();
        if (text::starts_with(name, LOAD_PREFIX) && own_type(entry.path()) == fs::file_type::directory)
            leftovers.push_back(entry.path());
    }
    for (const fs::path& folder : leftovers) projects::detail::remove_tree(folder);
}

git::RunOptions in(const fs::path& cwd) {
    git::RunOptions options;
    options.cwd = cwd;
    return options;
}

void clone(const fs::path& root, const fs::path& target) {
    git::run({"clone", "-q", "--no-hardlinks", root.string(), target.string()}, in(target.parent_path()));
}

// Makes every branch of the source a local branch of the copy without
// upstream, puts the source's own origin in place of the clone's, and puts
// the copy on `main`.  Returns what `main` was made from, if anything.
std::optional<std::string> set_branches(const fs::path& target, const Facts& facts) {
    const std::string remote_prefix = "refs/remotes/origin/";
    std::string refs = git::run({"for-each-ref", "--format=%(refname)", remote_prefix}, in(target)).out;
    for (const std::string& ref : text::split_whitespace(refs)) {
        if (!text::starts_with(ref, remote_prefix)) continue;
        std::string name = ref.substr(remote_prefix.size());
        if (name == "HEAD") continue;
        if (!git::branch_exists(name, target)) git::run({"branch", "--no-track", name, ref}, in(target));
    }
    git::run({"remote", "remove", "origin"}, in(target));
    if (facts.contains("origin") && facts["origin"].is_string())
        // "--" keeps an address that starts with "-" from being read as an option.
        git::run({"remote", "add", "--", "origin", facts["origin"].get<std::string>()}, in(target));
    if (git::branch_exists("main", target)) {
        git::run({"checkout", "-q", "main"}, in(target));
        return std::nullopt;
    }
    if (!git::has_commits(target)) {
        git::run({"symbolic-ref", "HEAD", "refs/heads/main"}, in(target));
        return std::nullopt;
    }
    std::string kept = facts.contains("branch") && facts["branch"].is_string()
                           ? facts["branch"].get<std::string>()
                           : git::rev_parse("HEAD", target).substr(0, 12);
    git::run({"checkout", "-q", "-b", "main"}, in(target));
    return kept;
}

void commit_load(const fs::path& target, const std::string& name, bool plain) {
    project::ensure_gitignore(target);
    if (plain) git::run({"add", "-A"}, in(target));
    else git::run({"add", "--", ".gitignore"}, in(target));
    if (git::has_staged_changes(target))
        git::run({"commit", "-q", "-m", "chore: load " + name + " into zarv"}, in(target));
}

// Removes a folder the Load made, through the guarded removal, and drops the
// trust that the bootstrap may have given it.
void discard(const fs::path& path, const Programs& programs) {
    if (own_type(path) == fs::file_type::not_found) return;
    projects::detail::remove_tree(path);
    for (const adapters::base::Adapter* program : programs) {
        try {
            program->untrust_under(path);
        } catch (const adapters::base::AdapterError&) {
        }
    }
}

// Steps 4 to 20: what the Load made is kept in `created` for the clean-up.
json run_steps(const std::string& source, const std::optional<std::string>& name, const Emit& emit,
               const Programs& programs, std::optional<fs::path>& created,
               std::optional<system::FileLock>& load_lock) {
    detail::check_cancel();
    emit(step_line("check"));
    Facts facts = check(source);
    detail::check_cancel();
    fs::path root = facts["root"].get<std::string>();
    bool plain = facts["kind"] == "plain";
    std::string normal = projects::check_name(name ? *name : facts["name"].get<std::string>());
    projects::detail::refuse_clash(normal);
    if (!git::has_identity()) throw ProjectError(git::NO_IDENTITY);
    fs::create_directories(projects::projects_dir());
    fs::path base = paths::resolve(projects::projects_dir()).path;

    // One Load at a time: a second one would take the first one's work
    // folder for a leftover.
    load_lock.emplace(base / LOAD_LOCK_NAME);
    if (!load_lock->acquire(false)) {
        load_lock.reset();
        throw ProjectError("Another Load is running; wait for it to end, then load again.");
    }
    remove_leftovers(base);
    fs::path work = base / (std::string(LOAD_PREFIX) + normal);
    fs::path final_folder = base / normal;

    detail::check_cancel();
    emit(step_line("copy"));
    created = work;
    std::optional<std::string> branch_from;
    if (!plain) {
        clone(root, work);
        detail::check_cancel();
        emit(step_line("remote"));
        branch_from = set_branches(work, facts);
    } else {
        detail::copy_plain(root, work);
        detail::check_cancel();
        git::init_repo(work, "main");
    }

    detail::check_cancel();
    emit(step_line("commit"));
    commit_load(work, normal, plain);
    detail::check_cancel();
    projects::detail::refuse_clash(normal);
    fs::rename(work, final_folder);
    created = final_folder;

    detail::check_cancel();
    emit(step_line("setup"));
    project::bootstrap(final_folder, programs);
    db::set_load_review(final_folder);

    // From here the Load has finished: a SIGTERM that comes now is not
    // honoured, so a complete project is never reported as cancelled.
    std::signal(SIGTERM, SIG_IGN);
    detail::check_cancel();
    created.reset();

    json result = json::object();
    result["path"] = final_folder.string();
    if (branch_from) result["branch_from"] = *branch_from;
    return result;
}

}  // namespace

namespace detail {

void check_cancel() {
    if (auto signal_number = system::stop_signal()) {
        if (*signal_number == SIGTERM) throw LoadCancelled();
        throw system::Interrupted(*signal_number);
    }
}

std::size_t copy_plain(const fs::path& source, const fs::path& target, bool top) {
    std::error_code ec;
    if (!fs::create_directory(target, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (ec) throw fs::filesystem_error("cannot create directory", target, ec);
    std::size_t skipped = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
        check_cancel();
        const fs::path& path = entry.path();
        fs::path destination = target / path.filename();
        // A project's own state never comes along.
        if (top && path.filename() == project::ZARV_DIRNAME) continue;
        fs::file_status st = fs::symlink_status(path);
        if (fs::is_symlink(st)) copy_link(path, destination);
        else if (fs::is_directory(st)) skipped += copy_plain(path, destination, false);
        else if (fs::is_regular_file(st)) copy_regular(path, destination);
        else ++skipped;  // a FIFO, socket or device: never opened
    }
    // After the contents, so a read-only folder is filled before it becomes
    // read-only and keeps the source's times.
    copy_stat(source, target);
    if (top) {
        // The work folder, and its ignore file, must take git's own files
        // and the default ignore entries even when the source is read-only.
        fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
        fs::path gitignore = target / ".gitignore";
        if (own_type(gitignore) == fs::file_type::regular)
            fs::permissions(gitignore, fs::perms::owner_write, fs::perm_options::add);
    }
    return skipped;
}

}  // namespace detail

nlohmann::ordered_json load(const std::string& source, const std::optional<std::string>& name, const Emit& emit,
                            bool cancel_on_stdin_end) {
    return load(source, name, emit, cancel_on_stdin_end, adapters::ADAPTERS.adapters());
}

nlohmann::ordered_json load(const std::string& source, const std::optional<std::string>& name, const Emit& emit,
                            bool cancel_on_stdin_end, const Programs& programs) {
    // SIGTERM (and Ctrl+C) now only mark the stop; the Load's own checks and
    // every git command it waits for react to the mark.  The handlers in
    // place before are kept to be put back.
    auto previous_term = std::signal(SIGTERM, SIG_IGN);
    auto previous_int = std::signal(SIGINT, SIG_IGN);
    system::catch_stop_signals();
    if (cancel_on_stdin_end) system::watch_load_cancel();

    std::optional<fs::path> created;
    std::optional<system::FileLock> load_lock;
    json result;
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        result = run_steps(source, name, emit, programs, created, load_lock);
    } catch (const system::Interrupted& e) {
        if (e.signal_number() == SIGTERM) cancelled = true;
        else failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }

    // The clean-up is not interrupted by a further SIGTERM.  A failure in it
    // is raised in place of the result and leaves the rest undone.
    std::signal(SIGTERM, SIG_IGN);
    if (created) discard(*created, programs);
    load_lock.reset();
    std::signal(SIGTERM, previous_term);
    std::signal(SIGINT, previous_int);

    if (failure) std::rethrow_exception(failure);
    if (cancelled) {
        json out = json::object();
        out["cancelled"] = true;
        return out;
    }
    return result;
}

}  // namespace zarv::load
