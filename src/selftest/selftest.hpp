// The contract self-test of the agent programs: per machine and per program
// version, one real run of the program through the system's worker path in a
// throwaway project, recorded so that every process can tell whether a
// program version still does what the system relies on.
//
// Files (all in the per-user config folder, see config_dir):
//   agent_versions.json    program name -> the version whose self-test passed
//   selftest/state.json    program name -> that program's last self-test entry
//   selftest/queued-<cli>  a test of that program was asked for
//   selftest.lock          the machine-wide self-test lock
//   selftest/<cli>-<version>-<stamp>.log   one log per run
//
// Only the holder of the self-test lock writes the two JSON files; everyone
// reads them at any time.  Every write replaces a whole file by a rename.
#pragma once

#include "adapters/base.hpp"
#include "terminal/pty_session.hpp"
#include "system/system.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::host {
class SessionManager;
}

namespace zarv::selftest {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// ---- constants ----------------------------------------------------------------------

// Seconds one scenario step may wait for its condition.
inline constexpr double STEP_TIMEOUT = 180.0;
// Seconds one whole scenario may take, from the moment its run record is made.
inline constexpr double TOTAL_CAP = 480.0;
// The stop grace of the self-test's agent sessions.
inline constexpr double GRACE = pty_session::STOP_GRACE;
// What replaces the codeword in the worktree's card before the resume step.
inline constexpr std::string_view REMOVED = "[removed by the self-test]";

// ---- records ------------------------------------------------------------------------

// A scenario step that failed; what() is the reason alone.
class StepFailed : public std::runtime_error {
public:
    StepFailed(int step, std::string name, std::string reason)
        : std::runtime_error(reason), step(step), name(std::move(name)), reason(std::move(reason)) {}
    int step;
    std::string name;
    std::string reason;
};

// The outcome of one program's test.
struct Result {
    std::string cli;
    bool passed = false;
    std::string version;
    fs::path log;
    std::optional<int> step = std::nullopt;
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> reason = std::nullopt;
    bool inconclusive = false;

    // "passed", else "inconclusive" when inconclusive, else "failed".
    std::string status() const;

    bool operator==(const Result&) const = default;
};

// ---- files --------------------------------------------------------------------------

// The per-user config folder: ZARV_CONFIG_DIR when set and not empty (used as
// given), else ~/.config/zarv.  Worked out at every call; nothing is made.
fs::path config_dir();

// The version whose self-test passed for the program, from agent_versions.json.
std::optional<std::string> verified(std::string_view name);
// Stores `version` as the program's passed version.  The caller holds the lock.
void record(std::string_view name, const std::string& version);
// True when this version still has to be tested: always for "unknown",
// otherwise when it is not the verified one.
bool needs_check(std::string_view name, const std::string& version);
// The program's last self-test entry; an empty object when there is none.
Json state(std::string_view name);
// The program's one banner line over its entry `current` (as state gives it).
std::string banner_text(std::string_view label, const Json& current, std::string_view version);

// Takes the machine's self-test lock: waiting with `block`, else giving up at
// once (nullptr) when another process holds it.  The caller releases it (or
// destroys it).  Errors making the folder or opening the file are thrown.
std::unique_ptr<system::FileLock> lock(bool block = false);
// Whether any process holds the self-test lock, asked without taking it.
bool running();

// ---- scheduling ---------------------------------------------------------------------

// Called once by a starting host: launches one background run when a
// connected program's version needs a test or a test of it was asked for,
// and returns every installed program under test now or about to be, with its
// version, in registry order.  Never waits; any operating-system error gives
// an empty list.
std::vector<std::pair<std::string, std::string>> start_if_needed();
// Leaves the program's request marker and launches a background run, always.
void queue(std::string_view name);
// True while the program's request marker exists.
bool queued(std::string_view name);

// A function that receives one logged line (no time, no line end).
using Echo = std::function<void(const std::string&)>;

// The time limits of one test; tests make them short.
struct Limits {
    double step_timeout = STEP_TIMEOUT;
    double total_cap = TOTAL_CAP;
    double close_wait = 30.0;
    double tree_wait = 10.0;
    double poll = 0.25;
    double grace = GRACE;
    double models_timeout = adapters::base::MODELS_TIMEOUT;
};

// The test of one program version, as the runners call it.
using Tester = std::function<Result(const adapters::base::Adapter&, const std::string& version, const Echo& echo)>;

// The foreground `zarv selftest`: tests every installed program (or those in
// `names`) now, connected or not; nullopt at once when another process holds
// the lock.  `tester` defaults to the real run.
std::optional<std::vector<Result>> run(const Echo& echo = nullptr,
                                       const std::optional<std::vector<std::string>>& names = std::nullopt,
                                       const Tester& tester = nullptr);
// `zarv selftest --background`: waits for the lock, then tests each wanted
// program version once.
std::vector<Result> run_background(const Tester& tester = nullptr);

// Puts start_if_needed and verified in force for the host's starts.
void register_with_host();

namespace detail {

fs::path versions_path();
fs::path state_path();
fs::path marker(std::string_view name);
fs::path lock_path();
// A JSON object read from `path`; an empty object for anything else.
Json read_json(const fs::path& path);
// Writes `data` whole: <target>.tmp beside it, then renamed over it.
void write_json(const fs::path& path, const Json& data);
// Replaces the program's entry in the state file.  The caller holds the lock.
void set_state(std::string_view name, const Json& entry);

// The installed version to test now, or none.
std::optional<std::string> wanted(const adapters::base::Adapter& adapter);
// Starts `zarv selftest --background`, detached.
void launch_background();
// Entries left "running" by a run that died become "inconclusive".
void end_stale_runs();

// The current UTC time as ISO 8601 with microseconds and "+00:00" (the
// fraction left out when it is zero).
std::string iso_now();
// An unexpected error as one line: its kind and its message.
std::string error_repr(const std::exception& error);

// One self-test run of one program at one version.  The caller holds the lock.
Result run_one(const adapters::base::Adapter& adapter, const std::string& version, const Echo& echo = nullptr,
               const Limits& limits = {});

// The output of the last session the run's manager launched for task 1.
std::string last_output(host::SessionManager* manager);

// One scenario's log, deadline and host core.
class Run {
public:
    explicit Run(std::function<void(const std::string&)> log, Limits limits = {});
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    std::function<void(const std::string&)> log;
    Limits limits;
    // Monotonic seconds.
    double deadline;
    // None until the scenario makes its manager.
    std::unique_ptr<host::SessionManager> manager;

    // Returns once `done` holds; ticks the manager and sleeps the poll
    // interval between tests; StepFailed (named "timeout" past the deadline)
    // when `limit` or the deadline runs out first.
    void wait(host::SessionManager& manager, const std::function<bool()>& done, double limit, int step,
              const std::string& name, const std::string& what);
};

// Monotonic seconds.
double monotonic();

// The five steps of the scenario on `root` (an existing empty folder).
void scenario(const adapters::base::Adapter& adapter, const fs::path& root, Run& run);

// The pinned model is listed: an id equal to it or beginning with it and "-".
bool listed(const std::vector<std::string>& ids, const std::string& model);
// The ids in list form: ['a', 'b'].
std::string list_text(const std::vector<std::string>& ids);

}  // namespace detail

}  // namespace zarv::selftest
