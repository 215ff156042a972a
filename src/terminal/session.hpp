// The one interface of an agent session: one agent program running as one
// process in a terminal that the host owns.  Both operating systems' session
// classes offer it; system::session_class() hands the host the class of the
// running system, and the host starts every agent through its spawn.
//
// AgentSession keeps what both systems' sessions share: the session's
// identity and clocks, the reader's work after every read (the output first,
// then the program status, then the answer to a status probe), the drain at
// close and the wait for the process to end.  The operating-system layer
// names only what this header declares, so it includes nothing above the
// terminal streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::orchestrator {
struct SpawnSpec;  // the spawn description of one session (argv, env, cwd, ids)
}

namespace zarv::pty_session {

inline constexpr int DEFAULT_ROWS = 40;
inline constexpr int DEFAULT_COLS = 120;
inline constexpr double STOP_GRACE = 5.0;     // seconds: default grace of a stop
inline constexpr double DRAIN_TIMEOUT = 1.0;  // seconds the close waits for the reader
inline constexpr double PS_TIMEOUT = 2.0;     // seconds one read of the process table may take
inline constexpr int FREEZE_ROUNDS = 5;       // most process-table reads of one freeze

// How a session's stop ended the process.
enum class StopOutcome {
    ALREADY_EXITED,  // "already_exited"
    TERMINATED,      // "terminated"
    KILLED,          // "killed"
};

// The outcome's text: "already_exited", "terminated" or "killed".
std::string_view to_text(StopOutcome outcome);
inline bool operator==(StopOutcome outcome, std::string_view text) { return to_text(outcome) == text; }

// Called on the session's reader thread with the bytes of each read.  It
// must not throw: an error in it ends the reader.
using OutputCallback = std::function<void(std::string_view)>;

// The agent's last program status: its state text and the monotonic time
// (seconds) that belongs to it.
using ProgramStatus = std::pair<std::string, double>;

// Seconds of the monotonic clock that every session time is read from.
double monotonic();

// Names the calling thread (as far as the system keeps: 15 bytes on Linux)
// so that a stuck reader or pool thread is recognised in a debugger.
void name_this_thread(const std::string& name);

class AgentSession {
public:
    // Made once the process `pid` runs; `spec` is copied.
    AgentSession(const orchestrator::SpawnSpec& spec, int pid);
    virtual ~AgentSession();
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    // Input bytes for the agent; only while it is alive.
    virtual void write(std::string_view data) = 0;
    virtual void resize(int rows, int cols) = 0;
    virtual bool is_alive() = 0;
    // Absent while alive; then the exit code (minus the signal number when a
    // signal ended it).  Asks liveness, so it also notices a fresh end.
    virtual std::optional<int> exit_status() = 0;
    // Seconds since the last output, or since the session was made.
    virtual double silent_for() const;
    // Ends the process and everything it started: a polite request, up to
    // `grace` seconds, then a kill and up to `grace` seconds more.  The
    // calling thread waits throughout.
    virtual StopOutcome stop(double grace) = 0;
    StopOutcome stop() { return stop(STOP_GRACE); }
    // The outcome of the last stop; absent before the first.
    virtual std::optional<StopOutcome> stop_outcome() const;
    // After the process ended: ends whatever it left behind.
    virtual void reap_group() = 0;
    // The drain, then the release of the terminal; after the process ended.
    virtual void close() = 0;
    // True when no process of the session is left.
    virtual bool tree_gone() = 0;
    // The agent's last program status; absent until the first one.
    virtual std::optional<ProgramStatus> status() const;
    // Monotonic seconds at which the session was made.
    virtual double started_at() const;
    // False when the close's drain gave up before the reader delivered
    // everything.
    virtual bool output_complete() const;
    virtual std::int64_t session_id() const;
    virtual int pid() const;
    const orchestrator::SpawnSpec& spec() const { return *spec_; }

protected:
    // The reader's work after one read: time stamp, output callback,
    // program status, probe answer.  Lets every error through.
    void deliver(std::string_view data, const OutputCallback& on_output);
    // Writes the host's own answer to a terminal question back to the
    // agent; never throws when the agent is gone.
    virtual void answer(std::string_view data) = 0;
    // The first step of close: waits up to DRAIN_TIMEOUT for the reader to
    // end, settles output_complete, and from then on the reader drops what
    // it reads.
    void drain();
    // Waits up to `timeout` seconds for the process to end, asking liveness
    // every 0.05 seconds; true when it ended in time.
    bool wait(double timeout);

    // Starts the reader thread, named `name`, running `body`.  No exception
    // leaves it: one is reported on standard error and ends the thread.
    void start_reader(std::string name, std::function<void()> body);
    // Waits for the reader thread to end and lets go of it (not on the
    // reader itself).
    void join_reader();
    bool closed() const;
    void set_stop_outcome(StopOutcome outcome);

private:
    struct State;
    std::unique_ptr<const orchestrator::SpawnSpec> spec_;
    int pid_ = -1;
    std::unique_ptr<State> state_;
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

}  // namespace zarv::pty_session
