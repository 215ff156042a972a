// The one interface of an agent session: one agent program running as one
// process in a terminal that the host owns.  Both operating systems' session
// classes offer it; system::session_class() hands the host the class of the
// running system, and the host starts every agent through its spawn.
//
// The terminal-session module adds the concrete classes (PtySession on POSIX
// systems, ConPtySession on Windows).  Until it is part of the build, the
// class that session_class() returns refuses to spawn.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zarv::orchestrator {
struct SpawnSpec;  // the spawn description of one session (argv, env, cwd, ids)
}

namespace zarv::pty_session {

inline constexpr int DEFAULT_ROWS = 40;
inline constexpr int DEFAULT_COLS = 120;
inline constexpr double STOP_GRACE = 5.0;  // seconds

// How a session's stop ended the process.
enum class StopOutcome {
    ALREADY_EXITED,  // "already_exited"
    TERMINATED,      // "terminated"
    KILLED,          // "killed"
};

// Called on the session's reader thread with the bytes of each read.
using OutputCallback = std::function<void(std::string_view)>;

// The agent's last program status: its state text and the monotonic time
// (seconds) that belongs to it.
using ProgramStatus = std::pair<std::string, double>;

class AgentSession {
public:
    virtual ~AgentSession() = default;

    // Input bytes for the agent; only while it is alive.
    virtual void write(std::string_view data) = 0;
    virtual void resize(int rows, int cols) = 0;
    virtual bool is_alive() = 0;
    // Absent while alive; then the exit code (minus the signal number when a
    // signal ended it).
    virtual std::optional<int> exit_status() const = 0;
    // Seconds since the last output, or since the session was made.
    virtual double silent_for() const = 0;
    virtual StopOutcome stop(double grace) = 0;
    StopOutcome stop() { return stop(STOP_GRACE); }
    virtual std::optional<StopOutcome> stop_outcome() const = 0;
    virtual void reap_group() = 0;
    virtual void close() = 0;
    virtual bool tree_gone() = 0;
    virtual std::optional<ProgramStatus> status() const = 0;
    virtual double started_at() const = 0;
    virtual bool output_complete() const = 0;
    virtual int session_id() const = 0;
    virtual int pid() const = 0;
};

using SpawnFunction = std::function<std::unique_ptr<AgentSession>(
    const orchestrator::SpawnSpec& spec, OutputCallback on_output, int rows, int cols)>;

// A session class as system::session_class() returns it: its name and its
// spawn.  spawn starts the SpawnSpec's argv with exactly its environment in
// its working folder under a terminal of rows x cols and returns the running
// session; a failed start is raised.
class SessionClass {
public:
    SessionClass(std::string name, SpawnFunction spawn) : name_(std::move(name)), spawn_(std::move(spawn)) {}

    const std::string& name() const { return name_; }

    std::unique_ptr<AgentSession> spawn(const orchestrator::SpawnSpec& spec, OutputCallback on_output,
                                        int rows = DEFAULT_ROWS, int cols = DEFAULT_COLS) const {
        return spawn_(spec, std::move(on_output), rows, cols);
    }

private:
    std::string name_;
    SpawnFunction spawn_;
};

// The POSIX terminal session.  Defined by the terminal-session module, whose
// static `spawn` (same signature as SpawnFunction) session_class() then
// returns in place of the refusing placeholder.
class PtySession;

}  // namespace zarv::pty_session
