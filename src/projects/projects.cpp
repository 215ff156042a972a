#include "projects/projects.hpp"

#include "adapters/registry.hpp"
#include "git/git.hpp"
#include "paths.hpp"
#include "project/project.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace zarv::projects {

namespace fs = std::filesystem;
using project::ProjectError;

namespace {

// The user's home folder.
fs::path home_folder() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value && *value) return fs::path(value);
    }
    return fs::current_path();
}

// The projects folder with every link followed.
fs::path resolved_projects_dir() { return paths::resolve(projects_dir()).path; }

// `base` joined with `name` the way a path library joins a relative text:
// empty parts and "." parts add nothing, so an empty name gives `base`
// itself (no trailing separator), and a name starting with "/" starts over
// at the root.
fs::path join_name(const fs::path& base, std::string_view name) {
    fs::path out = base;
    if (!name.empty() && name.front() == '/') out = fs::path("/");
    for (const std::string& part : text::split(name, "/")) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

std::string int_text(std::size_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return std::string(buf, end);
}

bool is_letter_or_digit(char32_t cp) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
            return true;
        default:
            return false;
    }
}

// The type of the entry at `p` without following a final link; not_found
// when it cannot be read.
fs::file_type own_type(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return fs::file_type::not_found;
    return st.type();
}

bool is_real_folder(const fs::path& p) { return own_type(p) == fs::file_type::directory; }

// Whether `p` is a folder, links followed; false when it cannot be read.
bool leads_to_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

nlohmann::ordered_json ProjectItem::json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = name;
    out["path"] = path;
    return out;
}

fs::path projects_dir() {
    const char* value = std::getenv(std::string(PROJECTS_DIR_ENV).c_str());
    if (value && *value) return fs::path(value);
    return home_folder() / "zarv";
}

std::string check_name(std::string_view name) {
    std::string normal = text::strip(text::nfc(name));
    if (normal.empty()) throw ProjectError("A project name is required.");
    if (text::length(normal) > NAME_MAX_LENGTH)
        throw ProjectError("A project name is at most " + int_text(NAME_MAX_LENGTH) + " characters.");
    if (normal.front() == '.') throw ProjectError("A project name cannot start with '.'.");
    for (char32_t cp : text::decode(normal)) {
        if (is_letter_or_digit(cp)) continue;
        if (cp < 0x80 && NAME_PUNCTUATION.find(static_cast<char>(cp)) != std::string_view::npos) continue;
        std::string shown;
        text::append_utf8(shown, cp);
        throw ProjectError("A project name uses letters, digits, spaces, '-', '_' and '.' only; not '" + shown +
                           "'.");
    }
    return normal;
}

namespace detail {

std::string key(std::string_view name) { return text::nfc(text::casefold(text::nfc(name))); }

void refuse_clash(std::string_view name) {
    if (auto existing = find_existing(name))
        throw ProjectError("'" + *existing + "' already exists in " + projects_dir().string() + ".");
}

}  // namespace detail

std::optional<std::string> find_existing(std::string_view name) {
    fs::path folder = projects_dir();
    if (!leads_to_folder(folder)) return std::nullopt;
    std::string wanted = detail::key(name);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string entry_name = entry.path().filename().string();
        if (detail::key(entry_name) == wanted) return entry_name;
    }
    return std::nullopt;
}

fs::path project_path(std::string_view name) { return join_name(resolved_projects_dir(), name); }

fs::path guard(const fs::path& given) {
    // Taken as a path library reads it: "path/" and "path/." are the entry
    // "path" itself, so a trailing separator cannot make the link test
    // look through a link.
    fs::path path = join_name(fs::path(), given.string());
    if (path.empty()) path = ".";
    fs::path base = resolved_projects_dir();
    if (own_type(path) == fs::file_type::symlink)
        throw ProjectError(path.string() + " is a link, not a project folder in " + base.string() + ".");
    fs::path resolved = paths::resolve(path).path;
    if (resolved == base || resolved.parent_path() != base)
        throw ProjectError(path.string() + " is not a project folder in " + base.string() + ".");
    return resolved;
}

std::vector<ProjectItem> list_projects() {
    fs::path base = resolved_projects_dir();
    std::vector<ProjectItem> items;
    if (!leads_to_folder(base)) return items;
    for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (!is_real_folder(entry.path())) continue;
        if (!leads_to_folder(entry.path() / project::ZARV_DIRNAME)) continue;
        items.push_back({name, (base / name).string()});
    }
    std::vector<std::pair<std::string, ProjectItem>> keyed;
    keyed.reserve(items.size());
    for (ProjectItem& item : items) keyed.emplace_back(detail::key(item.name), std::move(item));
    // The keys are valid UTF-8, whose byte order is the code-point order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ProjectItem> out;
    out.reserve(keyed.size());
    for (auto& [k, item] : keyed) out.push_back(std::move(item));
    return out;
}

// ---- the guarded tree removal ------------------------------------------------

namespace {

// Gives every folder of the tree below and including `folder` its owner's
// read, write and search bits, top down, never entering a link.  A folder
// that cannot be listed is passed over and not repaired; a failure to read
// or change a mode stops everything before anything is removed.
void repair_modes(const fs::path& folder) {
    std::vector<fs::path> children;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        children.push_back(it->path());
    }
    if (ec) return;
    fs::perms mode = fs::status(folder).permissions();
    if ((mode & fs::perms::owner_all) != fs::perms::owner_all)
        fs::permissions(folder, mode | fs::perms::owner_all, fs::perm_options::replace);
    for (const fs::path& child : children)
        if (is_real_folder(child)) repair_modes(child);
}

// Removes one entry that is not a real folder (a file, a link, anything
// else), or an emptied folder; a failure goes to the system's handler of
// failed removals, which raises it or, where a read-only attribute is to
// blame, clears it and tries again.
void remove_one(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    if (!ec) return;
    auto error = std::make_exception_ptr(fs::filesystem_error("cannot remove", p, ec));
    system::remove_read_only([](const fs::path& again) { fs::remove(again); }, p, error);
}

void remove_entry(const fs::path& p);

// Removes everything in the real folder `folder`, the entries named in
// `last` after all the others, in that order.
void remove_contents(const fs::path& folder, const std::vector<std::string>& last = {}) {
    std::vector<fs::path> first, later(last.size());
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        auto at = std::find(last.begin(), last.end(), name);
        if (at == last.end()) first.push_back(entry.path());
        else later[static_cast<std::size_t>(at - last.begin())] = entry.path();
    }
    for (const fs::path& p : first) remove_entry(p);
    for (const fs::path& p : later)
        if (!p.empty()) remove_entry(p);
}

void remove_entry(const fs::path& p) {
    if (is_real_folder(p)) remove_contents(p);
    remove_one(p);
}

}  // namespace

void detail::remove_tree(const fs::path& path) {
    fs::path resolved = guard(path);
    repair_modes(resolved);
    if (is_real_folder(resolved)) remove_contents(resolved, {std::string(project::ZARV_DIRNAME)});
    remove_one(resolved);
}

// ---- creating and removing projects ----------------------------------------------

fs::path new_project(std::string_view name) { return new_project(name, adapters::ADAPTERS.adapters()); }

fs::path new_project(std::string_view name, const std::vector<const adapters::base::Adapter*>& programs) {
    std::string normal = check_name(name);
    detail::refuse_clash(normal);
    if (!git::has_identity()) throw ProjectError(git::NO_IDENTITY);
    fs::create_directories(projects_dir());
    fs::path folder = project_path(normal);
    std::error_code ec;
    bool made = fs::create_directory(folder, ec);
    if ((!ec && !made) || ec == std::errc::file_exists)
        throw ProjectError("'" + normal + "' already exists in " + projects_dir().string() + ".");
    if (ec) throw fs::filesystem_error("cannot create directory", folder, ec);
    try {
        git::init_repo(folder, "main");
        project::bootstrap(folder, programs);
    } catch (...) {
        // Whatever stopped the repository or the bootstrap, an interruption
        // included, leaves no half-made project; a failing removal is
        // reported in its place.
        detail::remove_tree(folder);
        throw;
    }
    return folder;
}

fs::path remove_project(std::string_view name) { return remove_project(name, adapters::ADAPTERS.adapters()); }

fs::path remove_project(std::string_view name, const std::vector<const adapters::base::Adapter*>& programs) {
    fs::path folder = guard(project_path(name));
    if (!leads_to_folder(folder))
        throw ProjectError("No project '" + std::string(name) + "' in " + projects_dir().string() + ".");
    if (!leads_to_folder(folder / project::ZARV_DIRNAME))
        throw ProjectError(folder.string() + " is not an zarv project; it is left as it is.");

    // The host's own lock, taken without waiting and held to the end, so no
    // host can start on the folder while it is being removed.  Where the
    // lock file cannot even be made, no host can take it either, and a
    // probe tells whether one holds it already.
    fs::path lock_path = folder / project::ZARV_DIRNAME / HOST_LOCK_NAME;
    system::FileLock host_lock(lock_path);
    bool open = false;
    try {
        open = !host_lock.acquire(false);
    } catch (const std::system_error&) {
        open = system::lock_held(lock_path);
    }
    if (open) throw ProjectError("'" + folder.filename().string() + "' is open; close it first.");

    for (const adapters::base::Adapter* program : programs) {
        try {
            program->untrust_under(folder);
        } catch (const adapters::base::AdapterError& e) {
            std::throw_with_nested(ProjectError(std::string(e.what()) + " The project was not removed."));
        }
    }
    detail::remove_tree(folder);
    return folder;
}

}  // namespace zarv::projects
