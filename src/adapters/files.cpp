/*
 * Small POSIX file helpers: finding the home folder, reading whole files, and writing content to a
 * synced temporary file that a caller then moves into place. Reads go through read_all, which
 * retries interrupted reads. read_bytes reports a missing file as nothing and other failures as
 * std::system_error, while read_if_regular turns every failure into nothing. write_temporary
 * removes its temporary file on any failure, so it returns only a complete, synced file.
 */
#include "adapters/files.hpp"

#include "system/system.hpp"
#include "text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zarv::adapters::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Reads `fd` to its end into `data`; the errno of a failed read, else 0.
int read_all(int fd, std::string& data) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read is retried rather than reported.
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

fs::path home_dir() {
    // HOME first, then the password entry when HOME is unset or empty, and "/" last.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// A bare name such as "x" gives ".", the current folder.
fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

std::optional<std::string> read_bytes(const fs::path& path, bool regular_only) {
    // O_NONBLOCK keeps the open of a FIFO from blocking before the fstat check below rejects it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno, path.string());
    }
    if (regular_only) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            // A failed fstat leaves st zeroed, so it reports EINVAL like any other non-regular
            // file; only a directory gives EISDIR.
            int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            ::close(fd);
            fail(error, path.string());
        }
    }
    std::string data;
    int error = read_all(fd, data);
    ::close(fd);
    if (error != 0) fail(error, path.string());
    return data;
}

std::optional<std::string> read_if_regular(const fs::path& path) {
    // Unlike read_bytes this never throws: a missing file, a non-regular file or a failed read all
    // give nothing.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        data.emplace();
        if (read_all(fd, *data) != 0) data.reset();
    }
    ::close(fd);
    return data;
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    // Loops because write may accept fewer bytes than asked; the rest is written on the next pass.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write " + path.string());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

fs::path write_temporary(const fs::path& folder, const std::string& prefix, std::string_view content,
                         const std::optional<fs::path>& mode_of) {
    fs::create_directories(folder);
    system::TempFile temp = system::mkstemp(folder, prefix, ".tmp");
    try {
        write_all(temp.fd, content, temp.path);
        if (::fsync(temp.fd) != 0) fail(errno, "cannot sync " + temp.path.string());
        struct stat st {};
        // Only the permission bits are copied, and only when mode_of exists; otherwise the file
        // keeps the mode mkstemp gave it.
        if (mode_of && ::stat(mode_of->c_str(), &st) == 0 && ::fchmod(temp.fd, st.st_mode & 0777) != 0)
            fail(errno, "cannot change the mode of " + temp.path.string());
        int fd = temp.fd;
        // The fd is cleared before close, so the handler below does not close it a second time if
        // close fails.
        temp.fd = -1;
        if (::close(fd) != 0) fail(errno, "cannot close " + temp.path.string());
    } catch (...) {
        if (temp.fd >= 0) ::close(temp.fd);
        ::unlink(temp.path.c_str());
        throw;
    }
    return temp.path;
}

namespace detail {
bool blank_or_missing(const std::optional<std::string>& raw) { return !raw || text::is_blank(*raw); }
bool valid_utf8(const std::string& raw) { return text::valid_utf8(raw); }
}  // namespace detail

}  // namespace zarv::adapters::files
