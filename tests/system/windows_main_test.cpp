// The Windows test program's entry.  The same program is also the child
// that the tests start: "child <mode> ..." runs one small behaviour instead
// of the tests.
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

namespace sys = zarv::system;

int child(int argc, char** argv) {
    // Bytes pass unchanged, as from any program that writes binary output.
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    std::string mode = argc > 0 ? argv[0] : "";
    auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
    if (mode == "exit") return std::stoi(arg(1));
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(arg(1))));
        return 0;
    }
    if (mode == "echo") {
        std::fputs(arg(1).c_str(), stdout);
        std::fputs(arg(2).c_str(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        return std::stoi(arg(3).empty() ? "0" : arg(3));
    }
    if (mode == "bytes") {
        std::fputs("a\r\nb\rc\xff", stdout);
        return 0;
    }
    if (mode == "cat") {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
        return 0;
    }
    if (mode == "grandchild") {
        // Leaves a child that holds this process's output pipes for `arg(1)`
        // seconds, then sleeps `arg(2)` seconds itself.
        sys::StartOptions options;
        auto tree = sys::windows::detail::start_child({sys::executable_path().string(), "child", "sleep", arg(1)},
                                                      options, 0);
        std::printf("%d\n", tree->pid());
        std::fflush(stdout);
        tree.release();  // left running on purpose
        std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(arg(2))));
        std::_Exit(0);
    }
    if (mode == "lock") {
        sys::FileLock lock(arg(1));
        if (!lock.acquire(false)) return 3;
        std::puts("locked");
        std::fflush(stdout);
        char c;
        while (std::fread(&c, 1, 1, stdin) == 1) {
        }
        std::_Exit(0);  // the system drops the lock with the process
    }
    if (mode == "stdin-eof") {
        // What a child started without its own standard input reads.
        char c;
        std::size_t n = std::fread(&c, 1, 1, stdin);
        std::fputs(n == 0 ? "eof" : "data", stdout);
        return 0;
    }
    if (mode == "private-stdin") {
        int fd = sys::private_stdin();
        auto run = sys::run_bounded({sys::executable_path().string(), "child", "stdin-eof"}, 30.0);
        std::fputs(run.out.c_str(), stdout);
        std::fflush(stdout);
        return fd >= 0 ? 0 : 1;
    }
    if (mode == "load-cancel") {
        // A Load: catches stops, watches its standard input, runs a long
        // child; the end of its input must end the child and interrupt.
        sys::catch_stop_signals();
        try {
            sys::watch_load_cancel();
        } catch (const std::exception& e) {
            std::printf("watch failed: %s\n", e.what());
            return 4;
        }
        std::puts("ready");
        std::fflush(stdout);
        try {
            sys::run_bounded({sys::executable_path().string(), "child", "sleep", "60"}, std::nullopt);
        } catch (const sys::Interrupted& e) {
            std::puts(e.what());
            std::fflush(stdout);
            return 130;
        }
        return 0;
    }
    if (mode == "start-after-stop") {
        // A stop is caught before a start that fails (`arg(1)` is no
        // program): the run reports the stop, in a plain and a bounded run.
        sys::catch_stop_signals();
        sys::windows::detail::raise_stop(SIGTERM);
        int interrupted = 0;
        for (std::optional<double> timeout : {std::optional<double>(), std::optional<double>(30.0)}) {
            try {
                sys::run_bounded({arg(1)}, timeout);
            } catch (const sys::Interrupted& e) {
                std::puts(e.what());
                ++interrupted;
            } catch (const std::exception& e) {
                std::printf("other: %s\n", e.what());
            }
        }
        std::fflush(stdout);
        return interrupted == 2 ? 130 : 5;
    }
    std::fprintf(stderr, "unknown child mode %s\n", mode.c_str());
    return 99;
}

}  // namespace

// The launcher's entry and the fake agent of the session tests
// (tests/terminal/conpty/launch_win_test.cpp).
int launch_entry(int argc, char** argv);
int agent_entry(int argc, char** argv);

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "child") return child(argc - 2, argv + 2);
    if (argc >= 2 && std::string(argv[1]) == "launch") return launch_entry(argc - 2, argv + 2);
    if (argc >= 2 && std::string(argv[1]) == "agent") return agent_entry(argc - 2, argv + 2);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
