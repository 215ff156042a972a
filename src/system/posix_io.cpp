// Files and locks of the POSIX implementation: FileLock and its probe,
// atomic replace, temporary files, and the safe read-only open.
#include "system/posix.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::system::posix {

namespace fs = std::filesystem;

namespace detail {
void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}
}  // namespace detail

namespace {

// The lock is on the open file description, never on the process: two
// FileLock objects of one process exclude each other, and the lock goes with
// the last close of the descriptor.  Linux: open-file-description record
// locks, which the probe can see (there F_GETLK does not report flock).
// macOS: flock, which its F_GETLK reports.
#if defined(__APPLE__)

int try_lock(int fd, bool wait) { return ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)); }
bool lock_refused(int err) { return err == EWOULDBLOCK || err == EAGAIN; }
int unlock(int fd) { return ::flock(fd, LOCK_UN); }
int probe(int fd, struct flock& fl) { return ::fcntl(fd, F_GETLK, &fl); }

#else

struct flock whole_file(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end of the file, however long it grows
    fl.l_pid = 0;  // required by open-file-description locks
    return fl;
}
int try_lock(int fd, bool wait) {
    struct flock fl = whole_file(F_WRLCK);
    return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
}
bool lock_refused(int err) { return err == EAGAIN || err == EACCES || err == EWOULDBLOCK; }
int unlock(int fd) {
    struct flock fl = whole_file(F_UNLCK);
    return ::fcntl(fd, F_OFD_SETLK, &fl);
}
int probe(int fd, struct flock& fl) { return ::fcntl(fd, F_OFD_GETLK, &fl); }

#endif

}  // namespace

// ---- FileLock ---------------------------------------------------------------------

FileLock::FileLock(fs::path path) : path_(std::move(path)) {}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        unlock(fd_);
        ::close(fd_);
    }
}

FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            unlock(fd_);
            ::close(fd_);
        }
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool FileLock::acquire(bool wait) {
    // Refused before any locking call: a waiting acquire would otherwise
    // wait for ever on this holder's own lock.
    if (fd_ >= 0) throw std::runtime_error(path_.string() + " is already locked by this holder.");
    int fd;
    do fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) detail::throw_errno(errno, path_.string());
    int rc;
    do rc = try_lock(fd, wait);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int err = errno;
        ::close(fd);
        if (!wait && lock_refused(err)) return false;
        detail::throw_errno(err, path_.string());
    }
    fd_ = fd;
    return true;
}

void FileLock::release() {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;  // not held whatever follows
    int rc = unlock(fd);
    int err = errno;
    ::close(fd);
    if (rc < 0) detail::throw_errno(err, path_.string());
}

bool lock_held(const fs::path& path) {
    // Read-only open: the probe never creates the file and never takes the
    // lock, so a taker at the same moment never sees it as held by us.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        detail::throw_errno(errno, path.string());
    }
    struct flock fl {};
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = 0;
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc = probe(fd, fl);
    int err = errno;
    ::close(fd);
    if (rc < 0) detail::throw_errno(err, path.string());
    return fl.l_type != F_UNLCK;
}

// ---- files ------------------------------------------------------------------------

void replace(const fs::path& source, const fs::path& target) {
    if (::rename(source.c_str(), target.c_str()) < 0)
        detail::throw_errno(errno, source.string() + " -> " + target.string());
}

TempFile mkstemp(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    static constexpr int TRIES = 10000;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, sizeof(LETTERS) - 2);
    fs::path base = fs::absolute(dir);
    for (int attempt = 0; attempt < TRIES; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 8; ++i) name += LETTERS[pick(rng)];
        name += suffix;
        fs::path path = base / name;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) return TempFile{fd, path};
        if (errno == EEXIST || errno == EINTR) continue;
        detail::throw_errno(errno, path.string());
    }
    throw std::system_error(EEXIST, std::generic_category(), "No usable temporary file name found");
}

void readable_by_all(int fd) {
    if (::fchmod(fd, 0644) < 0) detail::throw_errno(errno, "fchmod");
}

int open_regular(const fs::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) detail::throw_errno(errno, path.string());
    return fd;
}

void remove_read_only(const std::function<void(const fs::path&)>& /*function*/, const fs::path& /*path*/,
                      std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
    throw std::invalid_argument("remove_read_only needs the error of the failed removal");
}

bool links_refused(const std::error_code& /*error*/) { return false; }
bool links_refused(const std::system_error& /*error*/) { return false; }

}  // namespace zarv::system::posix
