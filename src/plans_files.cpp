// Reading the plan files: git's two lists, the classification of their paths,
// the headers, and the nodes and plans they make.
#include "plans.hpp"

#include "git_read.hpp"
#include "review.hpp"
#include "system.hpp"
#include "task_card.hpp"
#include "text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <map>
#include <system_error>

namespace zarv::plans {

namespace detail {

namespace {

namespace fs = std::filesystem;

// Output of a NUL-separated git list: decoded with replacement, empty entries
// dropped, each name in NFC.
std::vector<std::string> nul_list(std::string_view data) {
    std::vector<std::string> out;
    // The separator is built with an explicit length of one because a string_view made from a
    // plain "\0" literal stops at the NUL and would be empty.
    for (const auto& entry : text::split(text::to_valid_utf8(data), std::string_view("\0", 1))) {
        if (!entry.empty()) out.push_back(text::nfc(entry));
    }
    return out;
}

// Runs git in `root` with output capped at LIST_CAP. A read failure is rethrown as a ReviewError
// with the same message. Output that hit the cap is refused with the caller's `overflow` text
// rather than returned as a partial list.
std::vector<std::string> git_list(const fs::path& root, std::vector<std::string> args,
                                  const std::string& overflow) {
    git_read::Output out;
    try {
        out = git_read::read(args, root, review::LIST_CAP);
    } catch (const git_read::ReadError& e) {
        throw review::ReviewError(e.what());
    }
    if (out.truncated) throw review::ReviewError(overflow);
    return nul_list(out.data);
}

// The parts of a path in git's form ("/" only).
std::vector<std::string> parts_of(std::string_view path) { return text::split(path, "/"); }

// `path` with every symbolic link on the way resolved, its last part included;
// parts that do not exist stay as written, and a link whose target does not
// exist is still followed.  A loop of links leaves the rest unresolved.
fs::path lenient_real_path(const fs::path& path) {
    // Parts still to walk, front first. A link's target parts are pushed onto the front, so they
    // are walked before whatever followed the link.
    std::deque<std::string> rest;
    // Root parts are skipped because `resolved` already starts at "/".
    for (const auto& part : fs::absolute(path)) {
        if (part != part.root_path() && part != part.root_directory()) rest.push_back(part.string());
    }
    fs::path resolved = "/";
    int links_followed = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name.empty() || name == ".") continue;
        // ".." climbs from what is resolved so far, so after a link it leaves the link's target,
        // not the link's name. At "/" it stays "/".
        if (name == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        fs::path next = resolved / name;
        struct stat st {};
        // A part that is missing, is not a link, or comes after 40 links have been followed is
        // appended as written. Once the count reaches 40, every remaining part is kept unresolved,
        // which is how a loop of links ends.
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || links_followed >= 40) {
            resolved = std::move(next);
            continue;
        }
        std::error_code ec;
        const fs::path target = fs::read_symlink(next, ec);
        // A link whose target cannot be read is kept under its own name.
        if (ec) {
            resolved = std::move(next);
            continue;
        }
        ++links_followed;
        std::vector<std::string> parts;
        for (const auto& part : target) {
            if (part != part.root_path() && part != part.root_directory()) parts.push_back(part.string());
        }
        // Example: resolved "/a", rest ["b","c"], and "/a/b" links to "../x". Rest becomes
        // ["..","x","c"], so `resolved` goes from "/a" to "/", then "/x", then "/x/c". A relative
        // target is read from the link's own folder.
        rest.insert(rest.begin(), parts.begin(), parts.end());
        // An absolute target restarts the walk from "/".
        if (target.is_absolute()) resolved = "/";
    }
    return resolved;
}

// A relative path with empty and "." parts dropped, joined by "/"; "." when
// nothing is left.
std::string git_form(const fs::path& rel) {
    std::string out;
    // Example: "a/./b/" iterates as "a", ".", "b", "" and gives "a/b". A root part "/" is skipped
    // as well.
    for (const auto& part : rel) {
        const std::string s = part.string();
        if (s.empty() || s == "." || s == "/") continue;
        if (!out.empty()) out += '/';
        out += s;
    }
    return out.empty() ? "." : out;
}

// Where `path` really lies relative to `real_root` in git's form, or nothing
// when it lies outside.
std::optional<std::string> inside(const fs::path& real_root, const fs::path& path) {
    // `real_root` must already be resolved, as callers pass it. The same folder gives "." and a
    // different root gives an empty result. Example: real_root "/p" with a path resolving to
    // "/q/x" gives "../q/x", which is outside.
    const fs::path rel = lenient_real_path(path).lexically_relative(real_root);
    if (rel.empty() || rel.is_absolute()) return std::nullopt;
    if (*rel.begin() == "..") return std::nullopt;
    return text::nfc(git_form(rel));
}

// Puts a comma before each digit, except the first, whose count of remaining digits is a multiple
// of three. Example: 1234567 gets commas before i=1 (6 left) and i=4 (3 left), giving "1,234,567".
std::string thousands(std::size_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// A missing or empty title becomes nullopt, and the title is not stripped. A missing or blank
// status takes statuses[0] as its default. An unknown status is still stored, but an error lists
// the allowed values joined by " or ".
template <std::size_t N>
void apply_common(std::optional<std::string>& title, std::string& status,
                  std::vector<std::string>& errors, const Fields& fields,
                  const std::array<std::string_view, N>& statuses) {
    auto t = fields.find("title");
    title = (t == fields.end() || t->second.empty()) ? std::nullopt
                                                      : std::optional<std::string>(t->second);
    auto s = fields.find("status");
    std::string value = s == fields.end() ? std::string() : text::strip(s->second);
    status = value.empty() ? std::string(statuses[0]) : value;
    for (auto allowed : statuses) {
        if (status == allowed) return;
    }
    std::string allowed_text;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) allowed_text += " or ";
        allowed_text += statuses[i];
    }
    errors.push_back("Unknown status '" + status + "' (use " + allowed_text + ").");
}

}  // namespace

// Tracked files plus untracked files that the standard ignore rules do not exclude. "--" keeps
// `path` from being read as an option. LIST_CAP >> 20 turns bytes into MiB.
std::vector<std::string> listed(const fs::path& root, std::string_view path) {
    std::vector<std::string> args = {"ls-files", "-z", "--cached", "--others", "--exclude-standard"};
    if (!path.empty()) {
        args.emplace_back("--");
        args.emplace_back(path);
    }
    return git_list(root, std::move(args),
                    "This folder lists more than " + std::to_string(review::LIST_CAP >> 20) +
                        " MiB of paths; it cannot be shown.");
}

// Only untracked files that the standard rules exclude, under PLANS_DIRNAME. Tracked files that
// match an ignore rule come through `listed` instead.
std::vector<std::string> ignored(const fs::path& root) {
    return git_list(root,
                    {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--",
                     std::string(PLANS_DIRNAME)},
                    std::string(PLANS_DIRNAME) + " lists more than " +
                        std::to_string(review::LIST_CAP / 1048576) + " MiB of ignored paths.");
}

// The folder part of `rel`, with its links resolved, must land on that same folder under the
// resolved root. Otherwise NOT_A_FILE is thrown. A top-level `rel` has folder "" and must resolve
// to ".". The last part itself is lstat'd without being followed, so a link is reported as a link.
// A missing file gives nullopt.
std::optional<FileInfo> lstat_inside(const fs::path& root, std::string_view rel) {
    const fs::path full = root / fs::path(std::string(rel));
    const auto slash = rel.rfind('/');
    const std::string rel_folder = slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash));
    const std::optional<std::string> where = inside(lenient_real_path(root), full.parent_path());
    if (where != text::nfc(git_form(fs::path(rel_folder)))) {
        throw review::ReviewError(std::string(review::NOT_A_FILE));
    }
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
    return FileInfo{S_ISLNK(st.st_mode), S_ISREG(st.st_mode)};
}

std::optional<Place> place(std::string_view path) {
    const std::vector<std::string> parts = parts_of(path);
    // Four parts ending in NODE_FILENAME name the node file of folder parts[2]. The first two
    // parts are not checked here.
    if (parts.size() == 4 && parts[3] == NODE_FILENAME) return Place{parts[2], std::nullopt};
    // Five parts with "plans" as the fourth and a ".md" name other than any casing of readme.md
    // name a plan file. The ".md" test is case-sensitive.
    if (parts.size() == 5 && parts[3] == "plans" && text::ends_with(parts[4], ".md") &&
        text::casefold(parts[4]) != "readme.md") {
        return Place{parts[2], parts[4]};
    }
    return std::nullopt;
}

std::vector<std::string> depends_on(std::string_view value) {
    // Example: " [a, b,,a] " loses one pair of brackets and gives ["a","b"]. Empty and repeated
    // entries are dropped, and first-seen order is kept.
    std::string v = text::strip(value);
    if (text::starts_with(v, "[") && text::ends_with(v, "]")) v = v.substr(1, v.size() - 2);
    std::vector<std::string> out;
    for (const auto& part : text::split(v, ",")) {
        std::string entry = text::strip(part);
        if (entry.empty()) continue;
        if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
    }
    return out;
}

void apply(Node& node, const Fields& fields) {
    apply_common(node.title, node.status, node.errors, fields, NODE_STATUSES);
    auto d = fields.find("depends_on");
    // A missing depends_on gives an empty list.
    node.depends_on = depends_on(d == fields.end() ? std::string_view() : std::string_view(d->second));
}

void apply(Plan& plan, const Fields& fields) {
    apply_common(plan.title, plan.status, plan.errors, fields, PLAN_STATUSES);
}

Header header(const fs::path& root, std::string_view rel) {
    // Each problem a maintainer can fix comes back as a reason. Failures of fstat or read still
    // throw.
    std::optional<FileInfo> info;
    try {
        info = lstat_inside(root, rel);
    } catch (const review::ReviewError&) {
        return {std::nullopt, "Its folder leads outside the project."};
    }
    if (!info) return {std::nullopt, "Missing on disk."};
    if (info->is_link) return {std::nullopt, "A link, not a file."};
    if (!info->is_regular) return {std::nullopt, "Not a regular file."};

    int fd = -1;
    try {
        // The file may change between the lstat above and this open, so the opened descriptor is
        // checked again below.
        fd = system::open_regular(root / fs::path(std::string(rel)));
    } catch (const std::system_error& e) {
        return {std::nullopt, "Cannot be opened: " + e.code().message() + "."};
    }
    // From here the descriptor is closed on every path.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    // Replaced between the check and the open.
    if (!S_ISREG(st.st_mode)) return {std::nullopt, "Not a regular file."};
    std::string bytes(review::HEADER_BYTES, '\0');
    ssize_t got;
    // A single read, retried only when interrupted. The buffer is cut down to what it returned, so
    // at most HEADER_BYTES are parsed.
    do {
        got = ::read(fd, bytes.data(), bytes.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
    bytes.resize(static_cast<std::size_t>(got));

    try {
        // A parse failure becomes a reason that carries the parser's own message.
        return {task_card::parse_frontmatter(text::to_valid_utf8(bytes)).fields, std::nullopt};
    } catch (const task_card::TaskCardError& e) {
        return {std::nullopt,
                "Unreadable header: it must open the file between two '---' lines within the first " +
                    std::to_string(review::HEADER_BYTES / 1024) + " KiB, one 'key: value' per line (" +
                    e.what() + ")"};
    }
}

Collected collect(const fs::path& root) {
    struct Entry {
        std::string path;
        bool ignored;
    };
    struct Files {
        std::optional<Entry> node_file;
        std::map<std::string, Entry> plan_files;  // by file name, in code-point order
    };
    // Folder names in code-point order: release-10 sorts before release-9.
    std::map<std::string, Files> folders;
    // Paths that `place` does not recognise are skipped. Each folder collects at most one node
    // file and one entry per plan file name.
    auto record = [&](const std::vector<std::string>& paths, bool is_ignored) {
        for (const auto& path : paths) {
            std::optional<Place> where = place(path);
            if (!where) continue;
            Files& files = folders[where->folder];
            // The first record wins: a path on both lists counts as listed.
            if (!where->plan_file) {
                if (!files.node_file) files.node_file = Entry{path, is_ignored};
            } else {
                files.plan_files.try_emplace(*where->plan_file, Entry{path, is_ignored});
            }
        }
    };
    const std::vector<std::string> on_list = listed(root, PLANS_DIRNAME);
    const std::vector<std::string> off_list = ignored(root);
    // The listed paths are recorded first, so they win over ignored ones.
    record(on_list, false);
    record(off_list, true);

    Collected out;
    if (folders.size() > MAX_NODES) {
        out.errors.push_back({std::string(PLANS_DIRNAME),
                              std::to_string(folders.size() - MAX_NODES) +
                                  " more node folders not read (at most " +
                                  std::to_string(MAX_NODES) + ")."});
    }
    std::size_t plans_read = 0;
    std::size_t plans_skipped = 0;
    std::size_t kept = 0;
    for (const auto& [folder, files] : folders) {
        // Only the first MAX_NODES folders in name order are read. Example: with MAX_NODES 2 and
        // three folders, the third sees kept == 2, stops the loop, and the error above reports "1
        // more".
        if (kept++ == MAX_NODES) break;
        Node node;
        node.id = folder;
        // A node counts as listed when any of its files, node or plan, is not ignored.
        node.any_listed = files.node_file && !files.node_file->ignored;
        for (const auto& [name, entry] : files.plan_files) node.any_listed = node.any_listed || !entry.ignored;
        if (!valid_id(node.id)) node.errors.emplace_back(BAD_ID);
        const std::string prefix = std::string(NODE_FILENAME) + ": ";
        if (!files.node_file) {
            node.errors.push_back("The folder has no " + std::string(NODE_FILENAME) + ".");
        } else {
            node.node_file = files.node_file->path;
            node.node_ignored = files.node_file->ignored;
            // The header of an ignored file is never read.
            if (node.node_ignored) {
                node.errors.push_back(prefix + std::string(IGNORED));
            } else {
                Header h = header(root, *node.node_file);
                if (h.reason) {
                    node.errors.push_back(prefix + *h.reason);
                } else {
                    detail::apply(node, *h.fields);
                }
            }
        }
        for (const auto& [name, entry] : files.plan_files) {
            // MAX_PLANS is counted across all nodes. Later plans are skipped but still counted,
            // while their folders' nodes are still read.
            if (plans_read >= MAX_PLANS) {
                ++plans_skipped;
                continue;
            }
            ++plans_read;
            Plan plan;
            // `place` only accepts names ending in ".md", so dropping three characters leaves the
            // id.
            plan.id = name.substr(0, name.size() - 3);
            plan.path = entry.path;
            plan.ignored = entry.ignored;
            if (!valid_id(plan.id)) plan.errors.emplace_back(BAD_ID);
            if (plan.ignored) {
                plan.errors.emplace_back(IGNORED);
            } else {
                Header h = header(root, plan.path);
                if (h.reason) {
                    plan.errors.push_back(*h.reason);
                } else {
                    detail::apply(plan, *h.fields);
                }
            }
            node.plans.push_back(std::move(plan));
        }
        out.nodes.push_back(std::move(node));
    }
    if (plans_skipped) {
        out.errors.push_back({std::string(PLANS_DIRNAME),
                              std::to_string(plans_skipped) + " more plan files not read (at most " +
                                  thousands(MAX_PLANS) + ")."});
    }
    return out;
}

}  // namespace detail

}  // namespace zarv::plans
