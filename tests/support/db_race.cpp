/*
 * Runs test code in forked children linked to the test by three pipes: two carry single bytes, one
 * each way, and the third carries the result the child writes before _exit. The constructor forks
 * and runs the body in the child; the test talks with say and listen, and result reads the result
 * pipe to its end, reaps the child and keeps the text. kill and the destructor end a child with
 * SIGKILL and reap it. race starts its parties together with a ready byte from every child and
 * then a gate byte to each.
 */
#include "support/db_race.hpp"

#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace zarv::testing {

namespace {

// 60 s, applied to each poll in await.
constexpr int WAIT_MS = 60000;

void make_pipe(int fds[2]) {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Loops over partial writes and retries EINTR; any other failure or a zero-byte write ends it
// silently.
void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Waits until `fd` is readable; std::runtime_error after the wait limit.
void await(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, WAIT_MS);
        if (r > 0) return;
        if (r < 0 && errno == EINTR) continue;
        throw std::runtime_error("child process did not answer in time");
    }
}

// Only the test side is bounded; a child waiting in hear blocks until the byte comes or the pipe
// closes, which raises an error.
char read_byte(int fd, bool bounded) {
    if (bounded) await(fd);
    char c = 0;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        throw std::runtime_error("pipe closed");
    }
}

}  // namespace

Forked::Forked(Body body) {
    int down[2], up[2], res[2];
    make_pipe(down);
    make_pipe(up);
    make_pipe(res);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        in_child_ = true;
        ::close(down[1]);
        ::close(up[0]);
        ::close(res[0]);
        // The child keeps the read end of down and the write ends of up and res.
        to_child_ = down[0];
        from_child_ = up[1];
        result_ = res[1];
        std::string out;
        try {
            out = body(*this);
        } catch (const std::exception& e) {
            out = std::string("error: ") + e.what();
        } catch (...) {
            out = "error: unknown";
        }
        write_all(result_, out);
        // No destructors, no atexit handlers of the test process.
        ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    ::close(res[1]);
    to_child_ = down[1];
    from_child_ = up[0];
    result_ = res[0];
}

Forked::~Forked() {
    if (in_child_) return;
    kill();
    close_fd(to_child_);
    close_fd(from_child_);
    close_fd(result_);
}

void Forked::tell(char c) { write_all(from_child_, std::string(1, c)); }
char Forked::hear() { return read_byte(to_child_, false); }
void Forked::say(char c) { write_all(to_child_, std::string(1, c)); }
char Forked::listen() { return read_byte(from_child_, true); }

// After the first call, or after kill, the stored text comes back; a nonzero exit or a signal
// replaces whatever was read with the abnormal-end error.
std::string Forked::result() {
    if (reaped_) return result_text_;
    std::string out;
    char buf[4096];
    for (;;) {
        await(result_);
        ssize_t n = ::read(result_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    // Retried on EINTR so that an interrupted wait still reaps the child.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out = "error: child ended abnormally";
    result_text_ = out;
    return out;
}

void Forked::own_group() { ::setpgid(0, 0); }

void Forked::kill() {
    if (in_child_ || reaped_ || pid_ <= 0) return;
    // Only the child can lead a group of its id while it is not reaped.
    ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // result() returns this from now on instead of reading the pipe.
    result_text_ = "error: killed";
}

std::vector<std::string> race(const std::vector<std::function<std::string()>>& parties) {
    std::vector<std::unique_ptr<Forked>> children;
    for (const auto& party : parties) {
        children.push_back(std::make_unique<Forked>([party](Forked& self) {
            self.tell('r');  // ready
            self.hear();     // the gate
            return party();
        }));
    }
    // All ready bytes are read before any gate byte is sent, so no party starts until every child
    // is waiting in hear.
    for (auto& child : children) child->listen();
    for (auto& child : children) child->say('g');
    std::vector<std::string> results;
    for (auto& child : children) results.push_back(child->result());
    return results;
}

}  // namespace zarv::testing
