// Plain file calls of the POSIX implementation (system/file_io.hpp).
#include "system/file_io.hpp"
#include "system/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

extern char** environ;
#if defined(__APPLE__)
#include <stdlib.h>
#else
#include <sys/random.h>
#endif

namespace zarv::system {

namespace fs = std::filesystem;

namespace {

// A type that is not regular, folder or link leaves `kind` as `FileInfo` starts it. A link is only
// seen through `lstat`.
FileInfo info_of(const struct stat& st) {
    FileInfo info;
    if (S_ISREG(st.st_mode)) info.kind = FileInfo::Kind::regular;
    else if (S_ISDIR(st.st_mode)) info.kind = FileInfo::Kind::directory;
    else if (S_ISLNK(st.st_mode)) info.kind = FileInfo::Kind::link;
    // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file-type
    // bits.
    info.mode = static_cast<unsigned>(st.st_mode & 07777);
    info.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
    // Seconds plus a fraction from nanoseconds: 5 s and 500000000 ns give 5.5.
    info.mtime = static_cast<double>(st.st_mtimespec.tv_sec) + static_cast<double>(st.st_mtimespec.tv_nsec) / 1e9;
#else
    info.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
#endif
    return info;
}

}  // namespace

int open_file(const fs::path& path, int flags, unsigned mode) noexcept {
    // OPEN_NO_WAIT is this layer's own flag. It is cleared and replaced by O_NONBLOCK so `open`
    // never sees it, and close-on-exec is always added.
    if (flags & OPEN_NO_WAIT) flags = (flags & ~OPEN_NO_WAIT) | O_NONBLOCK;
    return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

// These wrappers return the system call's result unchanged: -1 with errno set on failure.
int sync_file(int fd) noexcept { return ::fsync(fd); }

int set_file_mode(int fd, unsigned mode) noexcept { return ::fchmod(fd, static_cast<mode_t>(mode)); }

int remove_file(const fs::path& path) noexcept { return ::unlink(path.c_str()); }

int hard_link(const fs::path& target, const fs::path& link) noexcept { return ::link(target.c_str(), link.c_str()); }

int make_folder(const fs::path& path, unsigned mode) noexcept { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); }

std::optional<fs::path> make_temp_folder(const fs::path& dir, const std::string& prefix) {
    std::string pattern = (dir / (prefix + "XXXXXX")).string();
    // `mkdtemp` rewrites the trailing six X characters in place, which is why the writable buffer
    // is passed. On failure errno stays set and nothing is returned.
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return fs::path(pattern);
}

std::optional<FileInfo> file_info(const fs::path& path, bool follow_links) {
    struct stat st {};
    // Without following links, `lstat` describes the link itself.
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    return info_of(st);
}

std::optional<FileInfo> file_info(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return info_of(st);
}

fs::path read_link(const fs::path& path, std::error_code& error) { return fs::read_symlink(path, error); }

fs::path user_home() {
    // An empty HOME counts as unset, then the password entry, then "/".
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

void secure_random(void* out, std::size_t n) {
#if defined(__APPLE__)
    ::arc4random_buf(out, n);
#else
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    // `getrandom` may fill less than asked or be interrupted, so it loops until all `n` bytes are
    // written.
    while (got < n) {
        ssize_t r = ::getrandom(bytes + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read random bytes");
        }
        got += static_cast<std::size_t>(r);
    }
#endif
}

bool is_path_separator(char c) noexcept { return c == '/'; }

std::string path_part_key(std::string_view name) { return std::string(name); }

void unset_environment(const std::string& name) { ::unsetenv(name.c_str()); }

Environment process_environment() {
    Environment env;
    // `environ` may be null. Each entry splits at its first '=', so "A=b=c" gives A with value
    // "b=c". An entry without '=' is skipped, and for a repeated name the later entry wins.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view item(*entry);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        env[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    }
    return env;
}

bool stdin_is_terminal() noexcept { return ::isatty(0) != 0; }

}  // namespace zarv::system
