// Whole-file helpers for the files other processes read (cards, reports,
// the ignore file, the backlog README): text read the way the project files
// are read, and a whole-file replacement that never leaves a half-written
// file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zarv::files {

// Throws std::filesystem::filesystem_error for `path` with `what` and the
// operating-system error number `error`.
[[noreturn]] void throw_os_error(const std::string& what, const std::filesystem::path& path, int error);

// Writes all of `content` to `fd`, going on after short and interrupted
// writes; a failure throws as throw_os_error("cannot write", path, errno).
void write_all(int fd, std::string_view content, const std::filesystem::path& path);

// The whole file as bytes.  An operating-system failure throws
// std::filesystem::filesystem_error.
std::string read_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text with every "\r\n" and lone "\r" made "\n".
// Text that is not valid UTF-8 throws std::invalid_argument.
std::string read_text(const std::filesystem::path& path);

// The folder beside a target that holds its temporary file; the project's
// ignore entries cover it at every depth.
inline constexpr std::string_view TEMP_DIRNAME = ".zarv";

// Writes `content` to `path` whole: a temporary file in the TEMP_DIRNAME
// folder beside the file (made for the write and removed after it when it
// was not there and is empty) is written, synced and renamed over it, so the file is always either the old
// one or the new one.  A final symbolic link is followed (the file it points
// to is replaced, the link stays).  An existing file keeps its mode; a new
// one gets the mode an ordinary create gives.  On failure the temporary file
// is removed and the operating-system error (a std::system_error) is thrown.
void replace_whole(const std::filesystem::path& path, std::string_view content);

}  // namespace zarv::files
