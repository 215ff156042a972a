// Numbered reports: docs/REPORTS/REPORT-<NNN>-<slug>.md under the project
// root or a worker's worktree, never committed here, never replacing a file,
// and always a text the reports view can open.
#include "tools/internal.hpp"

#include "git/git.hpp"
#include "project/project.hpp"
#include "project/report.hpp"
#include "review/review.hpp"
#include "text.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <system_error>

namespace zarv::tools {

namespace {

// The machine's local wall-clock time, "%Y-%m-%d %H:%M", no zone.
std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
    return std::string(buffer, n);
}

// The compatibility decomposition of valid UTF-8 text.
std::string nfkd(const std::string& value) {
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(value.data()), static_cast<utf8proc_ssize_t>(value.size()),
                     &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
    if (n < 0) return value;
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

std::string report_slug(const std::string& title) {
    std::string value = text::to_valid_utf8(title);
    // The dotless i has no decomposition; it would be dropped as non-ASCII.
    for (std::size_t at = value.find("\xC4\xB1"); at != std::string::npos; at = value.find("\xC4\xB1", at))
        value.replace(at, 2, "i");
    const std::string decomposed = nfkd(value);
    std::string slug;
    bool gap = false;
    for (unsigned char c : decomposed) {
        if (c >= 0x80) continue;  // no ASCII form: dropped, not a separator
        const char lowered = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if ((lowered >= 'a' && lowered <= 'z') || (lowered >= '0' && lowered <= '9')) {
            if (gap && !slug.empty()) slug += '-';
            gap = false;
            slug += lowered;
        } else {
            gap = true;
        }
    }
    if (slug.size() > REPORT_SLUG_CHARS) slug.resize(REPORT_SLUG_CHARS);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug.empty() ? "report" : slug;
}

namespace detail {

std::string write_report(const fs::path& root, const fs::path& base, const std::string& title,
                         const std::string& body, const std::string& author) {
    const std::string content =
        "# " + title + "\n" + "author: " + author + " \u00B7 date: " + local_stamp() + "\n\n" + body + "\n";

    const std::string kind = review::text_reply(content, static_cast<std::int64_t>(content.size()))["kind"];
    if (kind == "binary") throw ToolError("A report cannot hold a NUL character; nothing was written.");
    if (kind == "too_large")
        throw ToolError("A report opens up to " + std::to_string(review::TEXT_BYTES / 1024) + " KiB and " +
                        grouped(static_cast<std::int64_t>(review::TEXT_LINES)) + " lines; this one has " +
                        grouped(static_cast<std::int64_t>(content.size())) + " bytes and " +
                        grouped(static_cast<std::int64_t>(review::line_count(content))) +
                        " lines. Nothing was written: split it or shorten it.");

    // From here on a refusal leaves the drawn number without a report.
    const std::int64_t number = db::next_report_number(root);
    const std::string relpath = std::string(project::REPORTS_DIRNAME) + "/" + db::format_report_id(number) + "-" +
                                report_slug(title) + ".md";
    const fs::path target = base / relpath;
    if (auto link = project::link_error(base, target)) throw ToolError(*link);

    const git::CompletedRun ignore = git::run({"check-ignore", "-v", "--", relpath}, {.cwd = base, .check = false});
    if (ignore.returncode == 0) {
        const std::string rule = text::strip(ignore.out.substr(0, ignore.out.find('\t')));
        throw ToolError(relpath + " is ignored by git (" + rule +
                        "), so it would be lost on publish; nothing was written. Tell the user; do not edit "
                        ".gitignore yourself.");
    }

    try {
        report::create_atomic(target, content, root / project::ZARV_DIRNAME);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::file_exists) throw;
        throw ToolError(relpath + " already exists and was left unchanged; call write_report again for the next number.");
    }
    return relpath;
}

}  // namespace detail

std::string write_report(const fs::path& project_root, const std::string& title, const std::string& body,
                         const std::optional<Env>& env) {
    std::string clean_title;
    for (const std::string& word : text::split_whitespace(title)) clean_title += (clean_title.empty() ? "" : " ") + word;
    std::string clean_body = text::strip_chars(body, "\n");
    clean_body = text::rstrip(clean_body);
    if (clean_title.empty() || text::is_blank(clean_body))
        throw ToolError("A report needs a title and a body; nothing was written.");

    const std::string caller = role(env);
    if (caller == db::QA_ROLE) throw ToolError("QA writes no report: give your findings to qa_verdict.");
    for (std::string_view review_role : db::REVIEW_ROLES)
        if (caller == review_role) throw ToolError("Give your findings to finish_review.");

    const fs::path root(project_root);
    fs::path base = root;
    std::string author;
    if (detail::variable(env, TASK_ID_ENV)) {
        const std::string id = db::format_task_id(resolve_task_id(env));
        base = project::worktree_path(root, id);
        std::error_code ec;
        if (!fs::is_directory(base, ec)) throw ToolError("No worktree for " + id + "; the report was not written.");
        author = id + " worker";
    } else {
        author = caller == db::APM_ROLE ? "APM" : "ZUZ";
    }
    return detail::write_report(root, base, clean_title, clean_body, author);
}

}  // namespace zarv::tools
