#include "paths.hpp"

#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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
// loop.  So is a path that needs more than MAX_LINKS links read, as the
// system's own resolution has it: a chain of links that long stops where
// it passes the limit.  The links being resolved wait on a list of their
// own, never on the call stack, however long a chain is.
class Resolver {
public:
    // Resolves the parts of `text` one after the other, starting from the
    // absolute, already resolved `path`, and leaves the result in `path`.
    // False when a loop stopped it; `path` then holds the part resolved so
    // far, the looping link and the unresolved rest.
    bool resolve(std::string& path, std::string_view text) {
        // The links whose targets are being resolved, the innermost last,
        // each with the rest of the text that follows it.
        struct Pending {
            std::string link;
            std::string rest;
        };
        std::vector<Pending> pending;
        std::string current = start(path, text);
        std::string_view rest = current;
        for (;;) {
            if (rest.empty()) {
                if (pending.empty()) return true;
                // A link's target is resolved: go on after the link.
                Pending done = std::move(pending.back());
                pending.pop_back();
                seen_[done.link] = path;
                current = std::move(done.rest);
                rest = current;
                continue;
            }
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
            if (link->empty()) {
                path = std::move(next);
                continue;
            }
            auto known = seen_.find(next);
            if (known != seen_.end() && known->second) {
                path = *known->second;
                continue;
            }
            if (known != seen_.end() || followed_ >= MAX_LINKS) {
                // The rest after this link, and after each link whose
                // target led here, stays as written.
                path = rest.empty() ? next : joined(next, rest);
                for (auto outer = pending.rbegin(); outer != pending.rend(); ++outer) {
                    if (!outer->rest.empty()) path = joined(path, outer->rest);
                }
                return false;
            }
            ++followed_;
            seen_[next] = std::nullopt;
            pending.push_back({std::move(next), std::string(rest)});
            current = start(path, text_of(*link));
            rest = current;
        }
    }

private:
    // `text` in its usual form without its root; a rooted text starts
    // `path` again from its root: the whole root, or only a separator,
    // which keeps the drive or share of `path`.
    static std::string start(std::string& path, std::string_view text) {
        std::string written = usual_form(std::string(text));
        const fs::path as_path(written);
        if (as_path.has_root_name() || as_path.has_root_directory()) {
            std::string root = as_path.has_root_name() ? text_of(as_path.root_name()) : text_of(fs::path(path).root_name());
            if (as_path.has_root_directory()) root += SEPARATOR;
            path = root.empty() ? std::string(1, SEPARATOR) : root;
            written.erase(0, text_of(as_path.root_path()).size());
        }
        return written;
    }

    std::map<std::string, std::optional<std::string>> seen_;
    std::size_t followed_ = 0;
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
