#include "paths.hpp"

#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace zarv::paths {

namespace fs = std::filesystem;

namespace {

// `name` below the absolute path `path`.
std::string joined(const std::string& path, std::string_view name) {
    std::string out = path;
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

// The absolute path `path` without its last part; the root stays the root.
std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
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
    bool resolve(std::string& path, std::string_view rest) {
        if (!rest.empty() && rest.front() == '/') path = "/";
        while (!rest.empty()) {
            auto slash = rest.find('/');
            std::string name(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (name.empty() || name == ".") continue;
            if (name == "..") {
                path = parent_of(path);
                continue;
            }
            std::string next = joined(path, name);
            struct stat st {};
            if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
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
            std::error_code ec;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) {
                path = std::move(next);
                continue;
            }
            seen_[next] = std::nullopt;
            if (!resolve(path, target.native())) {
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
    std::string resolved = "/";
    if (!path.is_absolute()) {
        // The current folder is a real path already: the system keeps it so.
        std::error_code ec;
        std::string cwd = fs::current_path(ec).string();
        if (!ec && !cwd.empty()) resolved = std::move(cwd);
    }
    Resolver resolver;
    bool complete = resolver.resolve(resolved, path.native());
    // Only a loop's unresolved rest can hold "." and ".." parts still.
    fs::path out = fs::path(resolved).lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return {std::move(out), !complete};
}

std::optional<fs::path> real_path(const fs::path& path) {
    Resolution resolution = resolve(path);
    if (resolution.looped) return std::nullopt;
    return std::move(resolution.path);
}

}  // namespace zarv::paths
