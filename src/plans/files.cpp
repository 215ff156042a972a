// Reading the plan files: git's two lists, the classification of their paths,
// the headers, and the nodes and plans they make.
#include "plans/plans.hpp"

#include "review/review.hpp"
#include "system/system.hpp"
#include "project/task_card.hpp"
#include "text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>

namespace zarv::plans {

namespace detail {

namespace {

namespace fs = std::filesystem;

// The parts of a path in git's form ("/" only).
std::vector<std::string> parts_of(std::string_view path) { return text::split(path, "/"); }

// Puts a comma before every group of three digits counted from the right, so the 2000 of MAX_PLANS
// becomes "2,000": with four digits the comma falls before index 1, where 4 - 1 is a multiple of
// three.
std::string thousands(std::size_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Shared by nodes and plans. An empty title counts as none, and the title is kept unstripped. The
// status is stripped, and when it is missing or blank it falls back to the first allowed status.
// An unknown status is still stored as written, and an error names every allowed status, e.g.
// "Unknown status 'wip' (use open or closed)."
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

// The third argument is the text for a list past review::LIST_CAP. Integer division shows that cap
// in whole MiB, rounded down.
std::vector<std::string> ignored(const fs::path& root) {
    return review::detail::git_names(root,
                                     {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--",
                                      std::string(PLANS_DIRNAME)},
                                     std::string(PLANS_DIRNAME) + " lists more than " +
                                         std::to_string(review::LIST_CAP / 1048576) + " MiB of ignored paths.");
}

// PLANS_DIRNAME adds two parts, so "docs/PLANS/v1-2/NODE.md" has four parts and
// "docs/PLANS/v1-2/plans/login-form.md" has five, giving Place{"v1-2", "login-form.md"}. The first
// two parts are not compared. The ".md" test is case-sensitive, while any casing of README.md is
// skipped. Deeper paths and other names are not counted.
std::optional<Place> place(std::string_view path) {
    const std::vector<std::string> parts = parts_of(path);
    if (parts.size() == 4 && parts[3] == NODE_FILENAME) return Place{parts[2], std::nullopt};
    if (parts.size() == 5 && parts[3] == "plans" && text::ends_with(parts[4], ".md") &&
        text::casefold(parts[4]) != "readme.md") {
        return Place{parts[2], parts[4]};
    }
    return std::nullopt;
}

// Outer brackets are removed only when both are present. Empty entries are skipped and repeats
// keep their first place, so "[a, , b, a]" gives {"a", "b"} and "[]" gives nothing.
std::vector<std::string> depends_on(std::string_view value) {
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
    // A missing depends_on becomes an empty view, so every apply replaces the node's list rather
    // than keeping an earlier one.
    node.depends_on = depends_on(d == fields.end() ? std::string_view() : std::string_view(d->second));
}

void apply(Plan& plan, const Fields& fields) {
    apply_common(plan.title, plan.status, plan.errors, fields, PLAN_STATUSES);
}

// The kind is checked with lstat inside the root before anything is opened, so a link or special
// file is reported and never read. Each failure returns its own reason instead of throwing.
Header header(const fs::path& root, std::string_view rel) {
    std::optional<system::FileInfo> info;
    try {
        info = review::detail::lstat_inside(root, rel);
    } catch (const review::ReviewError&) {
        return {std::nullopt, "Its folder leads outside the project."};
    }
    if (!info) return {std::nullopt, "Missing on disk."};
    if (info->kind == system::FileInfo::Kind::link) return {std::nullopt, "A link, not a file."};
    if (info->kind != system::FileInfo::Kind::regular) return {std::nullopt, "Not a regular file."};

    int fd = -1;
    try {
        fd = system::open_regular(root / fs::path(std::string(rel)));
    } catch (const std::system_error& e) {
        return {std::nullopt, "Cannot be opened: " + e.code().message() + "."};
    }
    // Only the first HEADER_BYTES bytes are read, so a header that runs past them fails to parse.
    std::optional<std::string> bytes = review::detail::read_descriptor(fd, review::HEADER_BYTES);
    // Replaced between the check and the open.
    if (!bytes) return {std::nullopt, "Not a regular file."};

    try {
        // The bytes are made valid UTF-8 before parsing, and the parser's own message is appended
        // to the reason.
        return {task_card::parse_frontmatter(text::to_valid_utf8(*bytes)).fields, std::nullopt};
    } catch (const task_card::TaskCardError& e) {
        return {std::nullopt,
                "Unreadable header: it must open the file between two '---' lines within the first " +
                    std::to_string(review::HEADER_BYTES / 1024) + " KiB, one 'key: value' per line (" +
                    e.what() + ")"};
    }
}

// Folders and plan files are gathered from both git lists into sorted maps. Folders are then read
// in code-point order, and plan files in name order within each folder. Two caps apply: MAX_NODES
// on folders and MAX_PLANS on plan files over all folders. Each overflow adds one project error
// instead of failing. Headers are read only for listed, non-ignored files.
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
    // The listed paths are recorded first, so try_emplace and the node_file test let them win over
    // the same path on the ignored list.
    const std::vector<std::string> on_list = review::detail::listed(root, PLANS_DIRNAME);
    const std::vector<std::string> off_list = ignored(root);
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
        // The post-increment lets exactly MAX_NODES folders through: the break happens on the
        // 201st, when kept is already 200.
        if (kept++ == MAX_NODES) break;
        Node node;
        node.id = folder;
        // True when any of the folder's files is on the listed list. ref_ids uses this to decide
        // whether the node can be referred to.
        node.any_listed = files.node_file && !files.node_file->ignored;
        for (const auto& [name, entry] : files.plan_files) node.any_listed = node.any_listed || !entry.ignored;
        // A node with a bad ID is still kept and read; only an error is added.
        if (!valid_id(node.id)) node.errors.emplace_back(BAD_ID);
        const std::string prefix = std::string(NODE_FILENAME) + ": ";
        if (!files.node_file) {
            node.errors.push_back("The folder has no " + std::string(NODE_FILENAME) + ".");
        } else {
            node.node_file = files.node_file->path;
            node.node_ignored = files.node_file->ignored;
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
            // The plan cap is shared by all folders, so folders later in code-point order lose
            // their plans first. The skipped files are only counted, and their node is still
            // added.
            if (plans_read >= MAX_PLANS) {
                ++plans_skipped;
                continue;
            }
            ++plans_read;
            Plan plan;
            // Drops the three characters of ".md", which place() guarantees are there:
            // "login-form.md" gives "login-form".
            plan.id = name.substr(0, name.size() - 3);
            plan.path = entry.path;
            plan.ignored = entry.ignored;
            if (!valid_id(plan.id)) plan.errors.emplace_back(BAD_ID);
            // An ignored file is never opened; its only error says it is ignored.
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
