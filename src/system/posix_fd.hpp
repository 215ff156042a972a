// Descriptor helpers shared by the POSIX process code and the terminal
// session: an owning descriptor, pipes and descriptors kept close-on-exec
// and above the standard streams, so that a child gets a descriptor only as
// one of its standard streams.
#pragma once

#include "system/posix.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zarv::system::posix::fd {

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

inline void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

inline void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Moves a descriptor above the standard ones (closing the original), so
// that making it a child's standard stream is always a fresh copy and it is
// never one of the streams a child's terminal replaces.
inline int above_std(int fd) {
    if (fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (moved < 0) detail::throw_errno(err, "fcntl");
    return moved;
}

struct Pipe {
    Fd read;
    Fd write;
};

// A close-on-exec pipe with both ends above the standard streams.
inline Pipe make_pipe() {
    int p[2];
#if defined(__APPLE__)
    if (::pipe(p) < 0) detail::throw_errno(errno, "pipe");
    set_cloexec(p[0]);
    set_cloexec(p[1]);
#else
    if (::pipe2(p, O_CLOEXEC) < 0) detail::throw_errno(errno, "pipe");
#endif
    Pipe pipe;
    pipe.read.reset(above_std(p[0]));
    pipe.write.reset(above_std(p[1]));
    return pipe;
}

}  // namespace zarv::system::posix::fd
