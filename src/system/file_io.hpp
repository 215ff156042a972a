// Plain file calls by descriptor and by path, the same on every system: the
// modules that read and write their own files open, sync, link, examine and
// remove them through these, never through a system's own calls.  Each
// answers as the POSIX call of the same purpose does: -1 (or nothing) with
// errno set on failure.  Descriptors are read, written and closed with the
// C runtime's read, write and close (<unistd.h>), which every system has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zarv::system {

// A flag of open_file beside O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_TRUNC,
// O_EXCL and O_APPEND (<fcntl.h>): never wait while opening (a FIFO opens at
// once).  Where no file makes an open wait, it changes nothing.
inline constexpr int OPEN_NO_WAIT = 0x40000000;

// Opens path with `flags` and, for a new file, `mode`: the descriptor is
// never inherited by a child, and its bytes pass unchanged (no line-end
// translation).
int open_file(const std::filesystem::path& path, int flags, unsigned mode = 0666) noexcept;

// Writes the file's data through to the disk.
int sync_file(int fd) noexcept;

// Sets the permission bits of an open file (0 and nothing done where files
// have no such bits).
int set_file_mode(int fd, unsigned mode) noexcept;

// Removes a file (not a folder); ENOENT when it is gone already.
int remove_file(const std::filesystem::path& path) noexcept;

// Makes `link` a second name of the file `target`; EEXIST when `link` exists.
int hard_link(const std::filesystem::path& target, const std::filesystem::path& link) noexcept;

// Makes one folder with `mode` (its parent must exist); EEXIST when there.
int make_folder(const std::filesystem::path& path, unsigned mode = 0777) noexcept;

// Makes a new folder `prefix` + a random part in `dir`, for this user alone;
// nothing, with errno set, when none could be made.
std::optional<std::filesystem::path> make_temp_folder(const std::filesystem::path& dir, const std::string& prefix);

// What a file is, as far as the modules ask.
struct FileInfo {
    enum class Kind { regular, directory, link, other };
    Kind kind = Kind::other;
    unsigned mode = 0;        // permission bits
    std::uint64_t size = 0;   // bytes
    double mtime = 0;         // last modification, seconds since 1970 with the fraction
};

// The entry at path: with follow_links its final link is followed, else a
// link (or Windows junction) is reported as Kind::link.  Nothing, with
// errno set, when it cannot be examined.
std::optional<FileInfo> file_info(const std::filesystem::path& path, bool follow_links);
// The file open as fd.
std::optional<FileInfo> file_info(int fd);

// The text a link (or Windows junction) at path holds, as the system reads
// it; `error` set when path is no link or cannot be read.
std::filesystem::path read_link(const std::filesystem::path& path, std::error_code& error);

// The current user's home folder as the system's user database has it
// (empty when it has none).
std::filesystem::path user_home();

// Fills `out` from the system's cryptographically secure random source.
void secure_random(void* out, std::size_t n);

// Path texts as the system reads them: whether `c` separates parts ("/";
// on Windows "\\" too), and the form in which two names of one part are
// the same (the name itself; on Windows letter case does not count).
bool is_path_separator(char c) noexcept;
std::string path_part_key(std::string_view name);

// Removes a variable from this process's environment, which the children
// started afterwards inherit.
void unset_environment(const std::string& name);

// Whether descriptor 0 is a terminal.
bool stdin_is_terminal() noexcept;

}  // namespace zarv::system
