// Bounded git reads for the read-only project views.
//
// Each read runs one git command and streams its standard output up to a byte
// limit and an optional line limit, within a time limit.  Past a limit, or
// when the time runs out, git's whole process tree is killed, so a read never
// holds more than its byte limit plus one pipe chunk, however much git would
// print.  Reads never take git's index lock and never run the repository's
// hooks, so a view cannot make a concurrent commit or merge fail.
//
// Every read in flight is registered; kill_running() ends them all (the host
// calls it when it shuts down) and each interrupted read fails with ReadError.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::git_read {

// Default time limit of a read, in seconds.
inline constexpr double TIMEOUT = 5.0;
// Bytes of git's standard error kept for the error message (the first ones).
inline constexpr std::size_t STDERR_CAP = 8192;
// The most bytes taken from a pipe in one read.
inline constexpr std::size_t CHUNK = 65536;

// Fixed start of every command line: no hooks, paths printed unquoted.
inline const std::vector<std::string> PROGRAM = {
    "git", "-c", "core.hooksPath=/dev/null", "-c", "core.quotepath=off"};

// Laid over every read's environment: no optional locks (above all not the
// index lock), and pathspecs that mean themselves.
inline const std::vector<std::pair<std::string, std::string>> ENV = {
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"GIT_LITERAL_PATHSPECS", "1"},
};

// What a read collected.
struct Output {
    std::string data;        // git's standard output (bytes); cut at a limit
    bool truncated = false;  // the read stopped at its byte or line limit

    bool operator==(const Output&) const = default;
};

// A viewer read failed; the message is shown to the operator unchanged.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A viewer read ran longer than its time limit and was killed.
class ReadTimeout : public ReadError {
public:
    using ReadError::ReadError;
};

struct ReadOptions {
    // The most lines returned; absent means no line limit.
    std::optional<std::size_t> limit_lines;
    // Time limit of the whole read, in seconds.
    double timeout = TIMEOUT;
    // Variables laid over the read's environment last (they win over ENV).
    std::optional<std::map<std::string, std::string>> env;
};

// Runs git with PROGRAM + `args` in `cwd` and returns its standard output, at
// most `limit_bytes` bytes (and `limit_lines` lines when given).  `args` must
// not be empty: its first element is the git command word, which every error
// message names.
//
// Throws ReadTimeout past the time limit and ReadError when git exits with a
// non-zero code (after git's tree has been cleaned up).  A read that passed a
// limit never fails.  A failure to start git (the program or the folder
// missing) reaches the caller as std::system_error.
Output read(const std::vector<std::string>& args, const std::filesystem::path& cwd,
            std::size_t limit_bytes, const ReadOptions& options = {});
// The same with the options given in order.
Output read(const std::vector<std::string>& args, const std::filesystem::path& cwd,
            std::size_t limit_bytes, std::optional<std::size_t> limit_lines, double timeout = TIMEOUT,
            const std::optional<std::map<std::string, std::string>>& env = std::nullopt);

// Ends every read in flight in this process; each one's caller gets a
// ReadError ("... failed: it was stopped" unless git said more).  Does not
// wait for the reads.
void kill_running();

namespace detail {

inline constexpr int STDOUT = 0;
inline constexpr int STDERR = 1;

// The first `limit_bytes` bytes of `data`, and no more than `limit_lines`
// whole lines of them.
std::string cut(std::string_view data, std::size_t limit_bytes,
                std::optional<std::size_t> limit_lines);

// Number of reads in flight in this process (for tests and diagnostics).
std::size_t running_count();

// The clock that the reads' time limits are measured on: monotonic seconds.
using ReadClock = std::function<double()>;

// Puts `clock` in place of the monotonic clock for the reads made on the
// calling thread, until it is destroyed.  A test whose subject is not time
// gives a clock that stands still, so that no time limit can come first
// however slow the machine is.
class ClockOverride {
public:
    explicit ClockOverride(ReadClock clock);
    ~ClockOverride();
    ClockOverride(const ClockOverride&) = delete;
    ClockOverride& operator=(const ClockOverride&) = delete;

private:
    ReadClock previous_;
};

}  // namespace detail

}  // namespace zarv::git_read
