// The reports list over main and the live task worktrees, and one report's
// text.
#include "review/review.hpp"

#include "project/project.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>
#include <system_error>

namespace zarv::review {

namespace fs = std::filesystem;

namespace {

std::string reports_prefix() { return std::string(project::REPORTS_DIRNAME) + "/"; }

bool is_main(const SourceId& source) {
    const std::string* name = std::get_if<std::string>(&source);
    return name != nullptr && *name == "main";
}

Json source_json(const SourceId& source) {
    if (const std::string* name = std::get_if<std::string>(&source)) return *name;
    return std::get<std::int64_t>(source);
}

std::string source_text(const SourceId& source) {
    if (const std::string* name = std::get_if<std::string>(&source)) return *name;
    return std::to_string(std::get<std::int64_t>(source));
}


}  // namespace

namespace detail {

bool is_report(std::string_view path) {
    return text::starts_with(path, reports_prefix()) && text::ends_with(path, ".md");
}

std::string stamp(double seconds) {
    // Follow the time zone as the environment says it now.
    ::tzset();
    time_t whole = static_cast<time_t>(std::floor(seconds));
    struct tm local {};
    if (::localtime_r(&whole, &local) == nullptr) throw std::system_error(errno, std::generic_category(), "localtime");
    char buffer[64];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
    return std::string(buffer, n);
}

std::optional<std::string> heading(std::string_view header) {
    for (const auto& line : text::splitlines(header)) {
        if (!text::starts_with(line, "# ")) continue;
        std::string title = text::strip(std::string_view(line).substr(2));
        if (title.empty()) return std::nullopt;
        return title;
    }
    return std::nullopt;
}

// The first match, in any line, of
//   ^author:\s*(.*?)\s*·\s*date:\s*(.*?)\s*$
// in multi-line mode: "^" and "$" at line feeds, "." anything but a line
// feed, "\s" any Unicode white space (line breaks included).  The search is
// written out by hand; its choices are those a backtracking matcher makes:
//  - the first "\s*" takes all the white space it can (taking less never
//    helps, since the group would then start with that white space and every
//    later test would look at the same next character);
//  - group 1 is the shortest run, not crossing a line feed, after which
//    white space, "·", white space and "date:" follow;
//  - after "date:" the white space is taken whole (line feeds too) and
//    group 2 runs to the end of its line, without trailing white space.
std::optional<AuthorLine> author_line(std::string_view header) {
    const std::u32string h = text::decode(header);
    const std::size_t n = h.size();
    const std::u32string author = U"author:";
    const std::u32string date = U"date:";
    auto skip_space = [&](std::size_t i) {
        while (i < n && text::is_space(h[i])) ++i;
        return i;
    };
    auto at = [&](std::size_t i, const std::u32string& word) { return h.compare(i, word.size(), word) == 0; };

    for (std::size_t line = 0; line <= n;) {
        if (at(line, author)) {
            std::size_t start = skip_space(line + author.size());
            for (std::size_t q = start;; ++q) {
                std::size_t dot = skip_space(q);
                if (dot < n && h[dot] == U'\u00b7') {
                    std::size_t word = skip_space(dot + 1);
                    if (at(word, date)) {
                        std::size_t from = skip_space(word + date.size());
                        std::size_t end = h.find(U'\n', from);
                        if (end == std::u32string::npos) end = n;
                        std::size_t last = end;
                        while (last > from && text::is_space(h[last - 1])) --last;
                        return AuthorLine{text::encode(h.substr(start, q - start)),
                                          text::encode(h.substr(from, last - from))};
                    }
                }
                if (q >= n || h[q] == U'\n') break;
            }
        }
        std::size_t next = h.find(U'\n', line);
        if (next == std::u32string::npos) break;
        line = next + 1;
    }
    return std::nullopt;
}

std::vector<std::string> task_reports(const ReportSource& source) {
    if (!source.start_commit || !commit_exists(source.root, *source.start_commit)) return {};
    const std::string folder(project::REPORTS_DIRNAME);

    std::vector<std::string> paths;
    std::vector<std::string> args = {"diff", "-z", "--name-status"};
    args.insert(args.end(), DIFF_FLAGS.begin(), DIFF_FLAGS.end());
    args.insert(args.end(), {"--end-of-options", *source.start_commit, "--", folder});
    // Reaching the byte limit is no error: the list is built from what came.
    git_read::Output changes = git(source.root, args, CHANGED_CAP);
    std::vector<std::string> fields = detail::nul_fields(changes.data);
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (!fields[i + 1].empty() && fields[i] != "D") paths.push_back(fields[i + 1]);
    }
    git_read::Output added =
        git(source.root, {"ls-files", "-z", "--others", "--exclude-standard", "--", folder}, CHANGED_CAP);
    for (auto& field : detail::nul_fields(added.data)) paths.push_back(std::move(field));

    std::set<std::string> reports;
    for (const auto& path : paths) {
        std::string name = nfc(path);
        if (is_report(name)) reports.insert(std::move(name));
    }
    return {reports.begin(), reports.end()};
}

std::optional<Json> report_entry(const ReportSource& source, std::string_view rel) {
    std::optional<system::FileInfo> info;
    try {
        info = lstat_inside(source.root, rel);
    } catch (const ReviewError&) {
        return std::nullopt;  // its folder no longer lies where the path says
    }
    if (!info) return std::nullopt;
    const bool link = info->kind == system::FileInfo::Kind::link;
    if (!link && info->kind != system::FileInfo::Kind::regular) return std::nullopt;

    auto slash = rel.rfind('/');
    std::string title(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    Json author = nullptr;
    std::string date = stamp(info->mtime);

    // A link is shown by name only; it is never opened or followed.
    if (!link) {
        int fd;
        try {
            fd = system::open_regular(source.root / fs::path(std::string(rel)));
        } catch (const std::system_error&) {
            return std::nullopt;  // replaced by a link, gone, or unreadable
        }
        std::optional<std::string> data = read_descriptor(fd, HEADER_BYTES);
        if (!data) return std::nullopt;  // not a regular file any more
        std::string header = text::to_valid_utf8(*data);
        if (auto title_text = heading(header)) title = *title_text;
        if (auto line = author_line(header)) {
            if (!line->author.empty()) author = line->author;
            if (!line->date.empty()) date = line->date;
        }
    }

    Json row = Json::object();
    row["source"] = source_json(source.source);
    row["task_id"] = source.task ? Json(source.task->task_id()) : Json(nullptr);
    row["status"] = source.task ? Json(std::string(db::to_text(source.task->status))) : Json(nullptr);
    row["path"] = std::string(rel);
    row["title"] = title;
    row["author"] = author;
    row["date"] = date;
    row["size"] = link ? Json(nullptr) : Json(static_cast<std::int64_t>(info->size));
    return row;
}

}  // namespace detail

std::vector<ReportSource> report_sources(const fs::path& root) {
    std::vector<ReportSource> sources;
    sources.push_back(ReportSource{std::string("main"), root, std::nullopt, std::nullopt});
    for (const auto& task : db::list_tasks(root)) {
        if (std::find(detail::FINISHED.begin(), detail::FINISHED.end(), task.status) != detail::FINISHED.end())
            continue;
        fs::path worktree = project::worktree_path(root, task.task_id());
        std::error_code ec;
        if (!fs::is_directory(worktree, ec)) continue;
        std::optional<db::Session> session = db::latest_session_for_task(root, task.id);
        std::optional<std::string> start;
        if (session && session->start_commit && !session->start_commit->empty()) start = session->start_commit;
        if (start) {
            if (auto fork = detail::fork_point(worktree, "HEAD", true)) start = fork;
        }
        sources.push_back(ReportSource{task.id, worktree, task, start});
    }
    return sources;
}

Json reports(const fs::path& root) {
    struct Row {
        std::string path;
        bool not_main;
        std::string source;
        std::string date;
        Json row;
    };
    std::vector<Row> rows;
    for (const auto& source : report_sources(root)) {
        std::vector<std::string> paths;
        if (is_main(source.source)) {
            for (auto& name : detail::listed(source.root, project::REPORTS_DIRNAME)) {
                if (detail::is_report(name)) paths.push_back(std::move(name));
            }
        } else {
            paths = detail::task_reports(source);
        }
        for (const auto& path : paths) {
            std::optional<Json> row = detail::report_entry(source, path);
            if (!row) continue;
            std::string date = (*row)["date"].get<std::string>();
            rows.push_back({path, !is_main(source.source), source_text(source.source), std::move(date),
                            std::move(*row)});
        }
    }
    // Newest first; equal dates by path; the same path at the same date:
    // main's row, then the tasks in the text order of their numbers.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.path != b.path) return a.path < b.path;
        if (a.not_main != b.not_main) return !a.not_main;
        return a.source < b.source;
    });
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.date > b.date; });

    Json list = Json::array();
    for (std::size_t i = 0; i < rows.size() && i < REPORTS_CAP; ++i) list.push_back(std::move(rows[i].row));
    Json reply = Json::object();
    reply["reports"] = std::move(list);
    reply["more"] = rows.size() > REPORTS_CAP;
    return reply;
}

Json report_text(const fs::path& root, const SourceId& source, std::string_view path) {
    if (!text::starts_with(path, reports_prefix())) throw ReviewError(NOT_A_REPORT);
    if (is_main(source)) return file_text(root, path);
    for (const auto& candidate : report_sources(root)) {
        if (is_main(candidate.source)) continue;
        if (candidate.source == source) return file_text(candidate.root, path);
    }
    throw ReviewError("That task has no worktree.");
}

}  // namespace zarv::review
