#include "git/git_read.hpp"

#include "system/system.hpp"
#include "text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

extern char** environ;

namespace zarv::git_read {

namespace {

using Clock = std::chrono::steady_clock;
using Tree = system::ProcessTree;

// The trees of the reads in flight.  The registry shares ownership with the
// read, so kill_running can still reach a tree whose read is finishing at the
// same moment; kill_tree on a reaped tree does nothing.
std::mutex running_lock;
std::set<std::shared_ptr<Tree>>& running() {
    static std::set<std::shared_ptr<Tree>> trees;
    return trees;
}

void register_tree(const std::shared_ptr<Tree>& tree) {
    std::lock_guard<std::mutex> guard(running_lock);
    running().insert(tree);
}

void deregister_tree(const std::shared_ptr<Tree>& tree) {
    std::lock_guard<std::mutex> guard(running_lock);
    running().erase(tree);
}

// The calling process's environment, then ENV, then the caller's variables.
system::Environment read_environment(const std::optional<std::map<std::string, std::string>>& extra) {
    system::Environment env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view item(*entry);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        env[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    }
    for (const auto& [name, value] : ENV) env[name] = value;
    if (extra) {
        for (const auto& [name, value] : *extra) env[name] = value;
    }
    return env;
}

// A time limit in general notation: at most six significant digits, no
// trailing zeros (5.0 -> "5", 2.5 -> "2.5").
std::string limit_text(double seconds) { return text::general_text(seconds); }

ReadTimeout timeout_error(const std::vector<std::string>& args, double timeout) {
    return ReadTimeout("git " + args[0] + " took longer than " + limit_text(timeout) + " s and was stopped.");
}

// The calling thread's clock override; empty: the monotonic clock.
thread_local detail::ReadClock clock_override;

double now() {
    if (clock_override) return clock_override();
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double seconds_left(double deadline) { return deadline - now(); }

Output collect(Tree& tree, system::PipeReader& pipes, const std::vector<std::string>& args,
               std::size_t limit_bytes, std::optional<std::size_t> limit_lines, double timeout) {
    const double deadline = now() + timeout;
    std::string out;
    std::size_t lines = 0;
    std::string err;

    while (pipes.open()) {
        double left = seconds_left(deadline);
        if (left <= 0) throw timeout_error(args, timeout);
        for (const auto& [stream, data] : pipes.read(left)) {
            if (data.empty()) continue;  // that stream ended
            if (stream == detail::STDERR) {
                std::size_t room = STDERR_CAP > err.size() ? STDERR_CAP - err.size() : 0;
                err.append(data, 0, std::min(room, data.size()));
                continue;
            }
            out += data;
            lines += static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
            if (out.size() > limit_bytes || (limit_lines && lines > *limit_lines)) {
                // Past a limit the rest of git's work no longer matters, and
                // neither does its exit code.
                return Output{detail::cut(out, limit_bytes, limit_lines), true};
            }
        }
    }

    std::optional<int> code;
    do code = tree.wait(std::max(seconds_left(deadline), 0.01));
    while (!code && seconds_left(deadline) > 0);
    if (!code) throw timeout_error(args, timeout);
    if (*code != 0) {
        std::string message = text::strip(text::to_valid_utf8(err));
        if (message.empty() && (*code < 0 || tree.killed())) message = "it was stopped";
        if (message.empty()) message = "exit code " + std::to_string(*code);
        throw ReadError("git " + args[0] + " failed: " + message);
    }
    return Output{std::move(out), false};
}

// Ends the tree, reaps it and closes its pipes.  The kill comes before any
// reap: git may have exited already while a process it started still holds
// the pipes, and its group can only be signalled safely while the exited
// child is not yet reaped.  After a read that ran to its end the child has
// been reaped and kill_tree does nothing.
void kill(Tree& tree, system::PipeReader& pipes) {
    tree.kill_tree();
    tree.wait();
    tree.release();
    pipes.close();
    tree.close_stdout();
    tree.close_stderr();
}

}  // namespace

Output read(const std::vector<std::string>& args, const std::filesystem::path& cwd, std::size_t limit_bytes,
            const ReadOptions& options) {
    if (args.empty()) throw std::invalid_argument("git_read::read needs a git command word");

    std::vector<std::string> argv = PROGRAM;
    argv.insert(argv.end(), args.begin(), args.end());

    system::StartOptions start;
    start.cwd = cwd;
    start.env = read_environment(options.env);
    start.in = system::Stream::null;
    start.out = system::Stream::pipe;
    start.err = system::Stream::pipe;

    // A failure to start is the operating system's error, unwrapped; nothing
    // has been registered yet.
    std::shared_ptr<Tree> tree = system::start_tree(argv, start);
    system::PipeReader pipes({tree->stdout_fd(), tree->stderr_fd()}, CHUNK);

    register_tree(tree);
    Output result;
    std::exception_ptr error;
    try {
        result = collect(*tree, pipes, args, limit_bytes, options.limit_lines, options.timeout);
    } catch (...) {
        error = std::current_exception();
    }
    deregister_tree(tree);
    kill(*tree, pipes);
    if (error) std::rethrow_exception(error);
    return result;
}

Output read(const std::vector<std::string>& args, const std::filesystem::path& cwd, std::size_t limit_bytes,
            std::optional<std::size_t> limit_lines, double timeout,
            const std::optional<std::map<std::string, std::string>>& env) {
    ReadOptions options;
    options.limit_lines = limit_lines;
    options.timeout = timeout;
    options.env = env;
    return read(args, cwd, limit_bytes, options);
}

namespace detail {

ClockOverride::ClockOverride(ReadClock clock) : previous_(std::move(clock_override)) {
    clock_override = std::move(clock);
}

ClockOverride::~ClockOverride() { clock_override = std::move(previous_); }

}  // namespace detail

void kill_running() {
    std::vector<std::shared_ptr<Tree>> trees;
    {
        std::lock_guard<std::mutex> guard(running_lock);
        trees.assign(running().begin(), running().end());
    }
    for (const auto& tree : trees) tree->kill_tree();
}

namespace detail {

std::string cut(std::string_view data, std::size_t limit_bytes, std::optional<std::size_t> limit_lines) {
    data = data.substr(0, std::min(limit_bytes, data.size()));
    if (!limit_lines) return std::string(data);
    std::size_t end = 0;  // one past the last newline kept
    for (std::size_t i = 0; i < *limit_lines; ++i) {
        std::size_t nl = data.find('\n', end);
        if (nl == std::string_view::npos) return std::string(data);
        end = nl + 1;
    }
    return std::string(data.substr(0, end));
}

std::size_t running_count() {
    std::lock_guard<std::mutex> guard(running_lock);
    return running().size();
}

}  // namespace detail

}  // namespace zarv::git_read
