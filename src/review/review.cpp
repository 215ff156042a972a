// The path rule, git's file list and the folder listing.
#include "review/review.hpp"

#include "git/git_read.hpp"
#include "paths.hpp"
#include "text.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <unordered_map>

namespace zarv::review {

namespace fs = std::filesystem;

namespace detail {

std::string nfc(std::string_view text) { return text::nfc(text); }

// Refuses a NUL or leading "/" before any splitting, then requires every "/"-separated part to be
// a real name. For example, "a//b" fails on its empty middle part, "a/" on its empty last part,
// and "a/../b" on "..". The result is converted to NFC so it compares equal to the names that
// git_names returns.
std::string checked(std::string_view path, std::string_view refusal) {
    if (path.find('\0') != std::string_view::npos || (!path.empty() && path.front() == '/'))
        throw ReviewError(refusal);
    // The root is the empty path. Without this early return, the loop below would see one empty
    // part and refuse it.
    if (path.empty()) return std::string();
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (part.empty() || part == "." || part == "..") throw ReviewError(refusal);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return nfc(path);
}

std::string git_form(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    // The test is "<=" so that a trailing "/" still produces a final empty part, which is then
    // dropped. Traced: "./a//b/" gives "a/b", and "" gives ".". ".." parts are kept as they are.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out.empty() ? std::string(".") : out;
}

std::vector<std::string> nul_fields(std::string_view output) {
    // Empty fields are kept, so output ending in a NUL, such as "a\0b\0", yields "a", "b" and a
    // last "".
    return text::split(text::to_valid_utf8(output), std::string_view("\0", 1));
}

git_read::Output read_git(const std::vector<std::string>& args, const fs::path& cwd, std::size_t limit_bytes,
                          const git_read::ReadOptions& options) {
    try {
        return git_read::read(args, cwd, limit_bytes, options);
    } catch (const std::system_error& e) {
        // The system_error stays reachable as the nested exception, while callers only need to
        // catch ReviewError.
        std::throw_with_nested(ReviewError(e.what()));
    }
}

std::vector<std::string> git_names(const fs::path& root, const std::vector<std::string>& args,
                                   std::string_view overflow) {
    git_read::Output out;
    try {
        out = read_git(args, root, LIST_CAP);
    } catch (const git_read::ReadError& e) {
        std::throw_with_nested(ReviewError(e.what()));
    }
    // A cut-off list is refused as a whole rather than shown in part, so a listing is never
    // silently incomplete.
    if (out.truncated) throw ReviewError(overflow);
    std::vector<std::string> names;
    for (auto& name : nul_fields(out.data)) {
        // Drops the empty field that follows git's final NUL.
        if (!name.empty()) names.push_back(nfc(name));
    }
    return names;
}

std::vector<std::string> listed(const fs::path& root, std::string_view path) {
    std::vector<std::string> args = {"ls-files", "-z", "--cached", "--others", "--exclude-standard"};
    if (!path.empty()) {
        args.emplace_back("--");
        args.emplace_back(path);
    }
    // LIST_CAP >> 20 converts bytes to MiB: 16777216 >> 20 is 16.
    return git_names(root, args,
                     "This folder lists more than " + std::to_string(LIST_CAP >> 20) +
                         " MiB of paths; it cannot be shown.");
}

bool is_listed_file(const fs::path& root, std::string_view path) {
    auto names = listed(root, path);
    // The comparison is exact, so a folder gives false: git lists its files, not the folder
    // itself.
    return std::find(names.begin(), names.end(), path) != names.end();
}

std::optional<std::string> inside(const fs::path& real_root, const fs::path& path) {
    // A loop of links is judged by the part resolved before it.
    std::string resolved = paths::resolve(path).path.string();
    // Trailing slashes are trimmed so that the prefix test below sees a bare folder, but "/"
    // itself is kept.
    std::string base = real_root.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string relative;
    if (resolved == base) {
        relative = ".";
    } else if (base == "/") {
        relative = resolved.substr(1);
    } else if (resolved.size() > base.size() && resolved.compare(0, base.size(), base) == 0 &&
               resolved[base.size()] == '/') {
        relative = resolved.substr(base.size() + 1);
    } else {
        return std::nullopt;  // the relative path would begin with ".."
    }
    return nfc(git_form(relative));
}

std::optional<system::FileInfo> lstat_inside(const fs::path& root, std::string_view rel) {
    fs::path full = root / fs::path(std::string(rel));
    auto slash = rel.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    // Only the parent folder is resolved, and it must land exactly where rel names it. For
    // example, if "reports" is a link to "docs", inside returns "docs", which differs from
    // "reports", so the read is refused. A name without a slash compares "." with ".".
    if (inside(paths::resolve(root).path, full.parent_path()) != nfc(git_form(folder)))
        throw ReviewError(NOT_A_FILE);
    return system::file_info(full, false);
}

Json entry(const fs::path& root, std::string_view path, std::string_view name, std::string_view kind) {
    Json item = Json::object();
    item["name"] = std::string(name);
    item["path"] = std::string(path);
    item["kind"] = std::string(kind);
    // Only "entry" children are looked at on disk; "dir" and "repo" are returned with the kind
    // they were given.
    if (kind != "entry") return item;
    fs::path full = root / fs::path(std::string(path));
    std::optional<system::FileInfo> st = system::file_info(full, false);
    if (!st) {
        item["kind"] = "file";
        item["size"] = nullptr;
    } else if (st->kind == system::FileInfo::Kind::link) {
        std::error_code ec;
        fs::path target = system::read_link(full, ec);
        // A link that cannot be read escapes as std::system_error, not as ReviewError.
        if (ec) throw std::system_error(ec, full.string());
        item["kind"] = "link";
        item["target"] = text::to_valid_utf8(target.string());
    } else if (st->kind == system::FileInfo::Kind::directory) {
        // A listed name that is a directory on disk is shown as a repository.
        item["kind"] = "repo";
    } else {
        item["kind"] = "file";
        item["size"] = static_cast<std::int64_t>(st->size);
    }
    return item;
}

}  // namespace detail

Json list_folder(const fs::path& root, std::string_view path, std::size_t offset) {
    std::string folder = detail::checked(path, NOT_A_FOLDER);
    std::string prefix = folder.empty() ? std::string() : folder + "/";

    // Children in the order their names are first seen; the first kind stays,
    // except that a name git lists with a trailing "/" (a nested repository)
    // is always a repository.
    std::vector<std::pair<std::string, std::string>> children;
    std::unordered_map<std::string, std::size_t> index;
    // A later sighting changes the kind only when replace is set, which only the "repo" case
    // passes.
    auto record = [&](const std::string& name, const char* kind, bool replace) {
        auto found = index.find(name);
        if (found == index.end()) {
            index.emplace(name, children.size());
            children.emplace_back(name, kind);
        } else if (replace) {
            children[found->second].second = kind;
        }
    };
    for (const auto& listed_name : detail::listed(root, folder)) {
        // If folder is itself a file "a", git lists "a", which lacks the "a/" prefix and is
        // skipped. Children then stays empty and the check below refuses the folder.
        if (listed_name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view rest(listed_name);
        rest.remove_prefix(prefix.size());
        auto slash = rest.find('/');
        std::string name(rest.substr(0, slash));
        if (name.empty()) continue;
        if (slash == std::string_view::npos) {
            record(name, "entry", false);
        } else if (slash + 1 < rest.size()) {
            record(name, "dir", false);
        } else {
            record(name, "repo", true);
        }
    }
    // An empty root is a valid empty listing; only a named folder with no children is refused.
    if (!folder.empty() && children.empty()) throw ReviewError(NOT_A_FOLDER);

    struct Sorted {
        bool not_folder;
        std::string folded;
        std::string name;
        Json item;
    };
    std::vector<Sorted> entries;
    entries.reserve(children.size());
    for (const auto& [name, kind] : children) {
        Json item = detail::entry(root, prefix + name, name, kind);
        std::string shown = item["kind"].get<std::string>();
        // Folder-ness is taken from the kind shown after entry(), so an "entry" found to be a
        // directory sorts with the folders.
        entries.push_back({shown != "dir" && shown != "repo", text::casefold(name), name, std::move(item)});
    }
    std::sort(entries.begin(), entries.end(), [](const Sorted& a, const Sorted& b) {
        if (a.not_folder != b.not_folder) return !a.not_folder;
        if (a.folded != b.folded) return a.folded < b.folded;
        // The raw name breaks ties between names that fold alike, such as "A" and "a", so the
        // order is total.
        return a.name < b.name;
    });

    Json batch = Json::array();
    // An offset past the end yields an empty batch. With 450 entries and offset 200, items 200 to
    // 399 are sent.
    for (std::size_t i = offset; i < entries.size() && i - offset < LIST_BATCH; ++i)
        batch.push_back(std::move(entries[i].item));
    Json reply = Json::object();
    reply["entries"] = std::move(batch);
    // The first test keeps the unsigned subtraction from wrapping. With 450 entries and offset
    // 200, the 250 remaining exceed 200, so "more" is true.
    reply["more"] = offset < entries.size() && entries.size() - offset > LIST_BATCH;
    return reply;
}

}  // namespace zarv::review
