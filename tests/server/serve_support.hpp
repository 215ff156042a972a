// Helpers for the host server's end-to-end tests: a `zarv-host serve` child
// with its standard streams in hand, and the independent WebSocket client
// (tests/fakes/ws_client.py on Debian's python3-websockets).
#pragma once

#include "support/testenv.hpp"
#include "system/system.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zarv::testing {

using ClientJson = nlohmann::json;

// Where the build put the program.
inline fs::path zarv_host() { return fakes_dir().parent_path() / "zarv-host"; }

// Debian's interpreter, which has python3-websockets (the one on PATH may
// be another).
inline std::string python() { return "/usr/bin/python3"; }

// The client's report of one scenario (an empty object when it failed).
inline ClientJson ws_client(const std::vector<std::string>& args, double timeout = 90.0) {
    std::vector<std::string> argv{python(), (fakes_dir() / "ws_client.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const system::CompletedRun done = system::run_bounded(argv, timeout, std::string());
    EXPECT_EQ(done.returncode, 0) << "ws_client " << args.front() << " failed:\n" << done.err;
    if (done.returncode != 0 || done.out.empty()) return ClientJson::object();
    return ClientJson::parse(done.out.substr(0, done.out.find('\n')));
}

// A `zarv-host serve` child: standard input a pipe held here, standard
// output a pipe read for the port line, standard error a file.  By default
// it is the built program given the project's folder; `program` runs another
// path to it (a link), and `in_folder` starts it in that folder without the
// folder's argument, as a person types `zarv serve` there.
class ServeProcess {
public:
    ServeProcess(const fs::path& cwd, const fs::path& err_file, const std::vector<std::string>& extra_env,
                 const fs::path& program_path = zarv_host(), bool in_folder = false) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        for (int fd : {in[1], out[0]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclose(&actions, in[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        // The extra entries replace the inherited ones of the same names.
        std::vector<std::string> env(extra_env.begin(), extra_env.end());
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& extra : extra_env) replaced = replaced || extra.rfind(name, 0) == 0;
            if (!replaced) env.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = program_path.string();
        std::string serve = "serve";
        std::string project = cwd.string();
        char* argv[] = {program.data(), serve.data(), in_folder ? nullptr : project.data(), nullptr};
        if (in_folder) posix_spawn_file_actions_addchdir_np(&actions, project.c_str());
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~ServeProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
    }

    // Standard output read until its end or `seconds`.
    std::string read_out(double seconds, bool first_line_only) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (first_line_only && out_.find('\n') != std::string::npos) break;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            if (n <= 0) break;
            out_.append(buffer, static_cast<std::size_t>(n));
        }
        return out_;
    }
    // The port of the first standard-output line; none when none came.
    std::optional<int> port(double seconds = 30.0) {
        std::string out = read_out(seconds, true);
        std::string::size_type nl = out.find('\n');
        if (nl == std::string::npos) return std::nullopt;
        ClientJson line = ClientJson::parse(out.substr(0, nl));
        return line["port"].get<int>();
    }
    void close_stdin() {
        ::close(stdin_);
        stdin_ = -1;
    }
    void signal(int signo) { ::kill(pid_, signo); }
    // The exit code, once the child ended within `seconds`; none otherwise.
    std::optional<int> wait(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string out_;
    std::optional<int> status_;
};

}  // namespace zarv::testing
