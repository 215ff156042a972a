// A stand-in agent for the terminal-session tests.  The first argument picks
// what it does; files named on the command line receive what it observed.
//
//   env FILE          writes its environment, one entry a line
//   fds FILE          writes its open descriptors ("0 1 2")
//   terminal FILE     writes "rows cols leader group foreground" about its terminal
//   exit CODE         prints "bye" and exits with CODE
//   signal SIG        prints "bye" and ends by signal SIG
//   probe             reports "working", sends the status probe, checks the
//                     answer it reads ("answer-ok"/"answer-bad"), reports "done"
//   echo              prints "got:<line> <rows>x<cols>" for every input line
//   tree FILE         starts a child in a group of its own and a grandchild in
//                     a session of its own, writes "agent child grandchild"
//                     pids, prints "ready" and waits
//   ignore-term       ignores SIGTERM, prints "ready" and waits
//   hold              leaves a child that keeps the terminal open and prints
//                     "tick" every 50 ms, and exits after the first tick
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

void say(const std::string& text) {
    std::string line = text + "\n";
    ssize_t unused = ::write(1, line.data(), line.size());
    (void)unused;
}

void put(const char* path, const std::string& text) {
    std::string tmp = std::string(path) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) std::exit(90);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path);  // complete when it appears
}

[[noreturn]] void wait_forever() {
    for (;;) ::pause();
}

void report_state(const char* state) {
    std::string seq = std::string("\x1b]7501;state=") + state + ":app=fake\x07";
    ssize_t unused = ::write(1, seq.data(), seq.size());
    (void)unused;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    std::string mode = argv[1];
    if (mode == "env" && argc > 2) {
        std::string out;
        for (char** e = environ; *e; ++e) out += std::string(*e) + "\n";
        put(argv[2], out);
        return 0;
    }
    if (mode == "fds" && argc > 2) {
        std::string out;
        for (int fd = 0; fd < 65536; ++fd) {
            if (::fcntl(fd, F_GETFD) == -1) continue;
            if (!out.empty()) out += " ";
            out += std::to_string(fd);
        }
        put(argv[2], out);
        return 0;
    }
    if (mode == "terminal" && argc > 2) {
        struct winsize size {};
        if (::ioctl(0, TIOCGWINSZ, &size) < 0) return 91;
        bool leader = ::getsid(0) == ::getpid();
        bool group = ::getpgrp() == ::getpid();
        bool foreground = ::tcgetpgrp(0) == ::getpgrp();
        put(argv[2], std::to_string(size.ws_row) + " " + std::to_string(size.ws_col) + " " + (leader ? "1" : "0") +
                         " " + (group ? "1" : "0") + " " + (foreground ? "1" : "0"));
        return 0;
    }
    if (mode == "exit" && argc > 2) {
        say("bye");
        return std::atoi(argv[2]);
    }
    if (mode == "signal" && argc > 2) {
        say("bye");
        int sig = std::atoi(argv[2]);
        std::signal(sig, SIG_DFL);
        ::raise(sig);
        wait_forever();
    }
    if (mode == "probe") {
        struct termios raw {};
        ::tcgetattr(0, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(0, TCSANOW, &raw);
        report_state("working");
        const char probe[] = "\x1b]7501;?\x07";
        ssize_t unused = ::write(1, probe, sizeof probe - 1);
        (void)unused;
        const std::string expected = "\x1b]7501;?\x1b\\";
        std::string got;
        char c;
        while (got.size() < expected.size() && ::read(0, &c, 1) == 1) got += c;
        say(got == expected ? "answer-ok" : "answer-bad");
        report_state("done");
        wait_forever();
    }
    if (mode == "echo") {
        std::string line;
        char c;
        while (::read(0, &c, 1) == 1) {
            if (c == '\n') {
                struct winsize size {};
                ::ioctl(0, TIOCGWINSZ, &size);
                say("got:" + line + " " + std::to_string(size.ws_row) + "x" + std::to_string(size.ws_col));
                line.clear();
            } else {
                line += c;
            }
        }
        return 0;
    }
    if (mode == "tree" && argc > 2) {
        int ready[2];
        if (::pipe(ready) < 0) return 92;
        pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            pid_t grandchild = ::fork();
            if (grandchild == 0) {
                ::setsid();
                char byte = 'g';
                ssize_t unused = ::write(ready[1], &byte, 1);
                (void)unused;
                wait_forever();
            }
            std::string pid_text = std::to_string(grandchild);
            ssize_t unused = ::write(ready[1], pid_text.data(), pid_text.size());
            (void)unused;
            wait_forever();
        }
        ::close(ready[1]);
        // The grandchild's byte and the child's note of the grandchild's pid.
        std::string got;
        char buf[64];
        ssize_t n;
        while (got.find('g') == std::string::npos || got.find_first_of("0123456789") == std::string::npos) {
            n = ::read(ready[0], buf, sizeof buf);
            if (n <= 0) return 93;
            got.append(buf, static_cast<std::size_t>(n));
        }
        std::string grandchild;
        for (char ch : got)
            if (ch >= '0' && ch <= '9') grandchild += ch;
        put(argv[2], std::to_string(::getpid()) + " " + std::to_string(child) + " " + grandchild);
        say("ready");
        wait_forever();
    }
    if (mode == "ignore-term") {
        std::signal(SIGTERM, SIG_IGN);
        say("ready");
        wait_forever();
    }
    if (mode == "hold") {
        int first[2];
        if (::pipe(first) < 0) return 92;
        pid_t child = ::fork();
        if (child == 0) {
            std::signal(SIGHUP, SIG_IGN);  // outlives the terminal's hang-up
            for (bool told = false;; told = true) {
                say("tick");
                if (!told) ::close(first[1]);
                ::usleep(50000);
            }
        }
        ::close(first[1]);
        char byte;
        while (::read(first[0], &byte, 1) > 0) {
        }
        say("bye");
        return 0;
    }
    return 64;
}
