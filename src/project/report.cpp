/*
 * Builds a task's Markdown completion report and writes files atomically. render_report assembles
 * the worker's summary and the telemetry, using format_duration for the time and submission_marker
 * for the optional submission line. Both writers put the content into a temporary file held by
 * Temp, sync it and close it with a checked close. write_report_atomic then hands the file to
 * system::replace over the target; create_atomic hard-links it to a name that must still be free.
 * On any failure the temporary is closed and removed before the error passes on.
 */
#include "project/report.hpp"

#include "files/files.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <cerrno>
#include <cmath>
#include <system_error>
#include <unistd.h>

namespace zarv::report {

namespace fs = std::filesystem;

fs::path report_path(const fs::path& root, std::string_view task_id_text) {
    return root / std::string(SESSIONS_DIRNAME) / std::string(task_id_text) / std::string(REPORT_FILENAME);
}

std::string report_relpath(std::string_view task_id_text) {
    return std::string(SESSIONS_DIRNAME) + "/" + std::string(task_id_text) + "/" + std::string(REPORT_FILENAME);
}

// Works on whole seconds: 5025.7 is cut to 5025, giving 5025/3600 = 1 hour, 1425/60 = 23 minutes
// and 45 seconds, so "1h 23m 45s". When hours are shown, zero minutes still appear, as in "1h 0m
// 5s".
std::string format_duration(std::optional<double> seconds) {
    if (!seconds || std::isnan(*seconds)) return "unknown";
    double whole = std::trunc(*seconds);
    std::int64_t value = 0;
    // A negative value or negative infinity leaves value at 0, so the result is "0s". Anything at
    // or above 9.2e18, positive infinity included, is clamped before the cast so the conversion
    // stays within int64.
    if (whole > 0) value = whole >= 9.2e18 ? INT64_C(9200000000000000000) : static_cast<std::int64_t>(whole);
    std::int64_t hours = value / 3600;
    std::int64_t minutes = value % 3600 / 60;
    std::int64_t secs = value % 60;
    if (hours > 0)
        return std::to_string(hours) + "h " + std::to_string(minutes) + "m " + std::to_string(secs) + "s";
    if (minutes > 0) return std::to_string(minutes) + "m " + std::to_string(secs) + "s";
    return std::to_string(secs) + "s";
}

std::string submission_marker(std::string_view submission) {
    return "- **Submission:** `" + std::string(submission) + "`";
}

std::string render_report(std::string_view task_id_text, std::string_view changes_applied,
                          const std::optional<std::string>& notes, std::optional<double> duration,
                          const std::vector<std::string>& files, std::string_view diff_stat, std::int64_t attempts,
                          const std::optional<std::string>& submission) {
    std::string submission_line;
    // An absent or empty submission leaves out the whole line, not just its text.
    if (submission && !submission->empty()) submission_line = submission_marker(*submission) + "\n";

    std::string path_lines;
    if (files.empty()) {
        path_lines = "  - _(no files changed)_";
    } else {
        for (std::size_t i = 0; i < files.size(); ++i) path_lines += (i ? "\n" : "") + ("  - `" + files[i] + "`");
    }

    // Notes and the diff stat are stripped, and a placeholder stands in when nothing remains. The
    // changes text gets no placeholder, so empty input gives a bare "- **Changes:** ".
    std::string notes_text = text::strip(notes.value_or(""));
    if (notes_text.empty()) notes_text = "_(none)_";
    std::string diff_summary = text::strip(diff_stat);
    if (diff_summary.empty()) diff_summary = "_(no changes)_";

    std::string out;
    out += "# Task Completion Report: " + std::string(task_id_text) + "\n\n";
    out += "## Worker Summary\n";
    out += "- **Changes:** " + text::strip(changes_applied) + "\n";
    out += "- **Notes:** " + notes_text + "\n\n";
    out += "## Orchestrator Telemetry\n";
    out += submission_line;
    out += "- **Attempts:** " + std::to_string(attempts) + "\n";
    out += "- **Duration:** " + format_duration(duration) + "\n";
    out += "- **Files Changed:**\n";
    out += path_lines + "\n";
    out += "- **Diff Summary:** " + diff_summary + "\n";
    return out;
}

namespace {

using files::throw_os_error;
using files::write_all;

void create_parent(const fs::path& path) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

// A bare file name gets ".", which keeps the temporary file in the target's folder.
fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// The temporary file of one write: its descriptor is closed and its name
// removed unless the write took it over.
struct Temp {
    system::TempFile file;
    explicit Temp(system::TempFile f) : file(std::move(f)) {}
    ~Temp() { close(); }
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    // Closes the descriptor; a failing close is reported.
    void close_checked() {
        int fd = file.fd;
        file.fd = -1;
        if (fd >= 0 && ::close(fd) != 0) throw_os_error("cannot close", file.path, errno);
    }
    void close() {
        if (file.fd >= 0) ::close(file.fd);
        file.fd = -1;
    }
};

}  // namespace

// The steps run in order: write, sync, checked close, replace. The target is replaced only after
// its new content has been fully written and synced.
fs::path write_report_atomic(const fs::path& path, std::string_view content) {
    create_parent(path);
    Temp temp(system::mkstemp(folder_of(path), std::string(TEMP_PREFIX), std::string(TEMP_SUFFIX)));
    try {
        write_all(temp.file.fd, content, temp.file.path);
        if (system::sync_file(temp.file.fd) != 0) throw_os_error("cannot sync", temp.file.path, errno);
        temp.close_checked();
        system::replace(temp.file.path, path);
    } catch (...) {
        // After close_checked has run, the descriptor is already -1 and this does nothing.
        temp.close();
        system::remove_file(temp.file.path);  // already gone is fine
        throw;
    }
    return path;
}

fs::path create_atomic(const fs::path& path, std::string_view content, const fs::path& temp_dir) {
    create_parent(path);
    Temp temp(system::mkstemp(temp_dir, std::string(TEMP_PREFIX), std::string(TEMP_SUFFIX)));
    try {
        write_all(temp.file.fd, content, temp.file.path);
        system::readable_by_all(temp.file.fd);
        if (system::sync_file(temp.file.fd) != 0) throw_os_error("cannot sync", temp.file.path, errno);
        temp.close_checked();
        // The link makes the name in one step and never replaces a file.
        if (system::hard_link(temp.file.path, path) != 0) {
            // errno is saved first and wrapped in the generic category, so a taken name reaches
            // the caller as EEXIST, as the header promises.
            int error = errno;
            throw fs::filesystem_error("cannot create", path, temp.file.path,
                                       std::error_code(error, std::generic_category()));
        }
    } catch (...) {
        temp.close();
        system::remove_file(temp.file.path);
        throw;
    }
    // Once linked, the report exists under its name: a temporary name that
    // cannot be removed must not turn the write into a failure, or the caller
    // would retry into "file exists".
    system::remove_file(temp.file.path);
    return path;
}

}  // namespace zarv::report
