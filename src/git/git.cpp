// The git command runner: every git command with an effect goes through
// run(), which adds the no-hooks option, waits out a held index lock and turns
// failures into GitError.

#include "git/git.hpp"

#include "system/environment.hpp"

#include "text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>


namespace zarv::git {

namespace fs = std::filesystem;

namespace {

// The exit code with which git reports a fatal error, among them a held
// index lock.
constexpr int FATAL = 128;
// The lock wait's pauses: the first, the growth from one to the next and the
// longest single pause (seconds).
constexpr double FIRST_PAUSE = 0.2;
constexpr double PAUSE_GROWTH = 1.5;
constexpr double LONGEST_PAUSE = 1.0;
// The least time one attempt is given, also when the call's limit has passed.
constexpr double LEAST_ATTEMPT = 0.01;

std::string failure_message(const std::vector<std::string>& args, int returncode, const std::string& stripped) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) joined += ' ';
        joined += args[i];
    }
    return "git " + joined + " failed (" + std::to_string(returncode) + "): " + stripped;
}

// This process's environment as it is now.
Env current_environment() {
    Env env;
    for (auto& [name, value] : system::process_environment()) {
        if (!name.empty()) env.emplace(name, value);
    }
    return env;
}

}  // namespace

GitError::GitError(std::vector<std::string> args, int code, const std::string& stderr_text)
    : std::runtime_error(failure_message(args, code, text::strip(stderr_text))),
      args_run(std::move(args)),
      returncode(code),
      stderr(text::strip(stderr_text)) {}

GitTimeoutError::GitTimeoutError(std::vector<std::string> args, double timeout)
    : GitError(std::move(args), -1, "timed out after " + detail::general_number(timeout) + " s") {}

namespace detail {

std::string general_number(double value) { return text::general_text(value); }

std::string text(std::string_view data) {
    std::string decoded = text::to_valid_utf8(data);
    std::string out;
    out.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        char c = decoded[i];
        if (c == '\r') {
            out += '\n';
            if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

const WaitClock& steady_wait_clock() {
    static const WaitClock clock{
        [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        },
        [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
    };
    return clock;
}

CompletedRun run_once(const WaitClock& clock, const std::vector<std::string>& args, const fs::path& cwd,
                      std::optional<double> timeout, std::optional<double> deadline,
                      const std::optional<Env>& env, const std::optional<std::string>& input) {
    system::RunOptions options;
    options.cwd = cwd;
    options.capture = true;
    if (env) {
        Env full = current_environment();
        for (const auto& [name, value] : *env) full[name] = value;
        options.env = std::move(full);
    }
    std::optional<double> limit;
    if (deadline) limit = std::max(*deadline - clock.now(), LEAST_ATTEMPT);

    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), NO_HOOKS.begin(), NO_HOOKS.end());
    argv.insert(argv.end(), args.begin(), args.end());

    try {
        if (!input) {
            options.text = true;
            return system::run_bounded(argv, limit, std::nullopt, options);
        }
        CompletedRun result = system::run_bounded(argv, limit, *input, options);
        result.out = text(result.out);
        result.err = text(result.err);
        return result;
    } catch (const system::TimeoutExpired&) {
        std::throw_with_nested(GitTimeoutError(args, timeout.value_or(0.0)));
    }
}

std::optional<fs::path> index_lock(const fs::path& cwd) {
    system::RunOptions options;
    options.cwd = cwd;
    options.capture = true;
    options.text = true;
    CompletedRun probe =
        system::run_bounded({"git", "rev-parse", "--absolute-git-dir"}, std::nullopt, std::nullopt, options);
    if (probe.returncode != 0) return std::nullopt;
    fs::path lock = fs::path(text::strip(probe.out)) / "index.lock";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(lock, ec))) return lock;
    return std::nullopt;
}

CompletedRun run_with(const WaitClock& clock, const std::vector<std::string>& args, const RunOptions& options) {
    const double started = clock.now();
    std::optional<double> deadline;
    if (options.timeout) deadline = started + *options.timeout;
    std::optional<double> lock_deadline;
    double delay = FIRST_PAUSE;

    for (;;) {
        CompletedRun result =
            run_once(clock, args, options.cwd, options.timeout, deadline, options.env, options.input);
        std::optional<fs::path> lock;
        if (result.returncode == FATAL) lock = index_lock(options.cwd);
        if (!lock) {
            if (options.check && result.returncode != 0) throw GitError(args, result.returncode, result.err);
            return result;
        }

        // Another git process holds the index lock: try again after a pause,
        // for up to LOCK_WAIT from the first sighting and never past the
        // call's own limit.  The lock file is left alone.
        const double now = clock.now();
        if (!lock_deadline) lock_deadline = now + LOCK_WAIT;
        const double end = deadline ? std::min(*lock_deadline, *deadline) : *lock_deadline;
        if (now + delay >= end) {
            if (!options.check) return result;
            throw GitError(args, result.returncode,
                           text::strip(result.err) + "\nAnother git process holds " + lock->string() +
                               " (waited " + text::fixed_text(now - started, 1) +
                               " s). If none is running, a crashed one left it: remove it by hand.");
        }
        clock.sleep(delay);
        delay = std::min(delay * PAUSE_GROWTH, LONGEST_PAUSE);
    }
}

void refuse_option_like(const std::vector<std::string>& args, const std::string& name) {
    // git exits 128 for a name it cannot use; this one never reaches git.
    if (!name.empty() && name.front() == '-')
        throw GitError(args, FATAL, "fatal: not a valid name: " + text::quoted(name));
}

std::string out(const std::vector<std::string>& args, const fs::path& cwd) {
    return text::strip(run(args, {.cwd = cwd}).out);
}

}  // namespace detail

CompletedRun run(const std::vector<std::string>& args, const RunOptions& options) {
    return detail::run_with(detail::steady_wait_clock(), args, options);
}

}  // namespace zarv::git
