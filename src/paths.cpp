#include "paths.hpp"

#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace zarv::paths {

namespace fs = std::filesystem;

namespace {

// The path texts below are in the system's own form: "/" alone separates
// parts where that is the path library's separator; where it is a
// backslash, both separate parts, and a root is a drive (C:\) or a share
// (\\server\share\).
constexpr char SEPARATOR = static_cast<char>(fs::path::preferred_separator);

bool is_separator(char c) { return c == '/' || c == SEPARATOR; }

std::string text_of(const fs::path& path) { return path.string(); }

// The root of the absolute path `path`: /, C:\ or \\server\share\.
std::string root_of(const std::string& path) { return text_of(fs::path(path).root_path()); }

// `name` below the absolute path `path`.
std::string joined(const std::string& path, std::string_view name) {
    std::string out = path;
    if (!is_separator(out.back())) out += SEPARATOR;
    out += name;
    return out;
}

// The absolute path `path` without its last part; the root stays the root.
std::string parent_of(const std::string& path) {
    const std::string root = root_of(path);
    if (path.size() <= root.size()) return root;
    std::size_t end = path.size();
    while (end > root.size() && !is_separator(path[end - 1])) --end;
    while (end > root.size() && is_separator(path[end - 1])) --end;
    return end <= root.size() ? root : path.substr(0, end);
}

// A path in the form that bypasses the system's name rules (\\?\C:\x,
// \\?\UNC\server\share, and \??\C:\x as links store it) in its usual
// form: C:\x, \\server\share.  Only where a backslash separates parts.
std::string usual_form(std::string path) {
    if (SEPARATOR != '\\') return path;
    if (path.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + path.substr(8);
    if (path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\??\\", 0) == 0) return path.substr(4);
    return path;
}

// The link reader in force: the path library's own unless the operating
// system's layer registered its reader (one that also knows its system's
// other kinds of link).
std::optional<fs::path> library_link(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::symlink || ec) return std::nullopt;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return fs::path();  // a link whose text cannot be read: kept as written
    return target;
}

detail::LinkReader& link_reader() {
    static detail::LinkReader reader = library_link;
    return reader;
}

// Follows the links of a path part by part.  Every link's resolution is
// remembered by the link's own path: a link met again is not read again,
// and a link met again while its own target is still being resolved is a
// loop.
class Resolver {
public:
    // Resolves the parts of `rest` one after the other, starting from the
    // absolute, already resolved `path`, and leaves the result in `path`.
    // False when a loop stopped it; `path` then holds the part resolved so
    // far, the looping link and the unresolved rest.
    bool resolve(std::string& path, std::string_view rest_text) {
        // A rooted part starts again from its root: the whole root, or
        // only a separator, which keeps the drive or share of `path`.
        const std::string written = usual_form(std::string(rest_text));
        std::string_view rest = written;
        const fs::path as_path(written);
        if (as_path.has_root_name() || as_path.has_root_directory()) {
            std::string root = as_path.has_root_name() ? text_of(as_path.root_name()) : text_of(fs::path(path).root_name());
            if (as_path.has_root_directory()) root += SEPARATOR;
            path = root.empty() ? std::string(1, SEPARATOR) : root;
            rest.remove_prefix(text_of(as_path.root_path()).size());
        }
        while (!rest.empty()) {
            std::size_t slash = 0;
            while (slash < rest.size() && !is_separator(rest[slash])) ++slash;
            std::string name(rest.substr(0, slash));
            rest = slash >= rest.size() ? std::string_view() : rest.substr(slash + 1);
            if (name.empty() || name == ".") continue;
            if (name == "..") {
                path = parent_of(path);
                continue;
            }
            std::string next = joined(path, name);
            const std::optional<fs::path> link = link_reader()(fs::path(next));
            if (!link) {
                // No link, or nothing there (yet): the part stays as written.
                path = std::move(next);
                continue;
            }
            auto known = seen_.find(next);
            if (known != seen_.end()) {
                if (known->second) {
                    path = *known->second;
                    continue;
                }
                path = rest.empty() ? next : joined(next, rest);
                return false;
            }
            if (link->empty()) {
                path = std::move(next);
                continue;
            }
            const fs::path target = *link;
            seen_[next] = std::nullopt;
            if (!resolve(path, text_of(target))) {
                if (!rest.empty()) path = joined(path, rest);
                return false;
            }
            seen_[next] = path;
        }
        return true;
    }

private:
    std::map<std::string, std::optional<std::string>> seen_;
};

}  // namespace

Resolution resolve(const fs::path& path) {
    std::string resolved(1, SEPARATOR);
    // The current folder is a real path already: the system keeps it so.
    std::error_code ec;
    std::string cwd = fs::current_path(ec).string();
    if (!ec && !cwd.empty()) {
        // A path without a root starts at the current folder; one with a
        // separator alone at the current folder's drive or share.
        if (!path.is_absolute()) resolved = std::move(cwd);
    }
    Resolver resolver;
    bool complete = resolver.resolve(resolved, text_of(path));
    // Only a loop's unresolved rest can hold "." and ".." parts still.
    fs::path out = fs::path(resolved).lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return {std::move(out), !complete};
}

namespace detail {
void set_link_reader(LinkReader reader) { link_reader() = reader ? reader : library_link; }
}  // namespace detail

std::optional<fs::path> real_path(const fs::path& path) {
    Resolution resolution = resolve(path);
    if (resolution.looped) return std::nullopt;
    return std::move(resolution.path);
}

}  // namespace zarv::paths
