// Completion reports (agent-sessions/TASK-<id>/report.md) and the two atomic
// file writers: replace a file whole, or create a file under a name that must
// still be free.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::report {

// The folder that holds one folder per task with its completion report.
inline constexpr std::string_view SESSIONS_DIRNAME = "agent-sessions";
inline constexpr std::string_view REPORT_FILENAME = "report.md";
// Names of the writers' temporary files: ".report-<unique>.tmp".
inline constexpr std::string_view TEMP_PREFIX = ".report-";
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";
// The title line's start, by which an earlier report is recognised.
inline constexpr std::string_view TITLE_PREFIX = "# Task Completion Report:";

// <root>/agent-sessions/<task id text>/report.md
std::filesystem::path report_path(const std::filesystem::path& root, std::string_view task_id_text);

// "agent-sessions/<task id text>/report.md", always with "/".
std::string report_relpath(std::string_view task_id_text);

// "1h 1m 1s", "1m 24s", "45s"; "unknown" for no value.  A fraction is cut
// off toward zero and a negative value counts as 0.
std::string format_duration(std::optional<double> seconds);

// The submission line of a report, without a line end.
std::string submission_marker(std::string_view submission);

// The whole completion report.
std::string render_report(std::string_view task_id_text, std::string_view changes_applied,
                          const std::optional<std::string>& notes, std::optional<double> duration,
                          const std::vector<std::string>& files, std::string_view diff_stat,
                          std::int64_t attempts = 1, const std::optional<std::string>& submission = std::nullopt);

// Replaces `path` whole with `content` through a synced temporary file in the
// target's folder (mode 0600).  On failure the target is as it was and no
// temporary file remains.  Returns `path` unchanged.
std::filesystem::path write_report_atomic(const std::filesystem::path& path, std::string_view content);

// Creates `path` with `content` (mode 0644) without ever replacing a file:
// the content is written and synced in a temporary file in `temp_dir` (same
// file system as the target) and hard-linked to the name.  A taken name
// throws std::system_error with EEXIST and leaves the existing file alone.
// No temporary file remains.  Returns `path` unchanged.
std::filesystem::path create_atomic(const std::filesystem::path& path, std::string_view content,
                                    const std::filesystem::path& temp_dir);

}  // namespace zarv::report
