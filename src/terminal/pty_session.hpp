// PtySession, the POSIX agent session: the agent leads a new session and
// process group under a pseudo-terminal, and a stop ends every process group
// of its tree.  The session base it builds on is in terminal/session.hpp.
#pragma once

#include "terminal/session.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::pty_session {

// ---- process groups (POSIX) ---------------------------------------------------------

// One row of the machine's process table.
struct ProcessRow {
    int pid;
    int ppid;
    int pgid;
    bool operator==(const ProcessRow&) const = default;
};

// One read of the machine's process table, in the order `ps` printed it.
// Throws when `ps` cannot start (std::system_error), runs past PS_TIMEOUT
// (system::TimeoutExpired), exits non-zero (std::runtime_error) or prints a
// line that is not three integers (std::invalid_argument).
std::vector<ProcessRow> process_table();

// The process groups of `leader`'s descendants in `table`, grandchildren
// included, without this process's own group.
std::set<int> descendant_groups(const std::vector<ProcessRow>& table, int leader);

// True when no process is left in group `pgid` (a member this process may
// not signal counts as present).
bool group_gone(int pgid);

namespace detail {
// Sends `sig` to every member of group `pgid`; a group with no member and a
// refused permission are ignored, any other failure is thrown.
void killpg(int pgid, int sig);
// The rows of `ps` output; any line that is not three integers fails the
// whole read (std::invalid_argument).
std::vector<ProcessRow> parse_process_table(std::string_view out);
}  // namespace detail

// ---- the POSIX pseudo-terminal session -------------------------------------------------

// A spawned agent on POSIX systems: its pseudo-terminal, its process group,
// and a reader thread named "pty-<session id>".
class PtySession final : public AgentSession {
public:
    // Starts spec.argv (a bare program name is looked up along the PATH of
    // spec.env) with exactly spec.env in spec.cwd under a new terminal of
    // rows x cols, as the leader of a new session and process group.  A
    // program that is missing or cannot run, or a missing folder, throws the
    // operating system's error (std::system_error) and nothing runs.
    static std::unique_ptr<PtySession> spawn(const orchestrator::SpawnSpec& spec, OutputCallback on_output,
                                             int rows = DEFAULT_ROWS, int cols = DEFAULT_COLS);
    ~PtySession() override;

    void write(std::string_view data) override;
    void resize(int rows, int cols) override;
    bool is_alive() override;
    std::optional<int> exit_status() override;
    StopOutcome stop(double grace) override;
    using AgentSession::stop;
    // SIGKILL to the agent's group, then the ended agent is reaped; from
    // then on its ids are never signalled again.
    void reap_group() override;
    // The drain, then the release of the terminal.  A delivery under way
    // is completed first; afterwards write and resize throw EBADF.
    void close() override;
    bool tree_gone() override;

    // The session's process group: the agent's process id.
    int pgid() const { return pid(); }
    // The groups the last stop of a live agent signalled, the agent's first.
    std::vector<int> stopped_groups() const;

protected:
    void answer(std::string_view data) override;

private:
    struct Terminal;
    PtySession(const orchestrator::SpawnSpec& spec, int pid, std::unique_ptr<Terminal> terminal);
    void pump(const OutputCallback& on_output);
    void write_all(std::string_view data);
    // Stops the agent's group and the groups of its descendants, noting
    // each in stopped_groups.
    void freeze();
    void note_group(int group);
    // Signals a group of the tree; the agent's own group only while its
    // leader has not been reaped, so a reused id is never signalled.
    void signal_group(int group, int sig);

    std::unique_ptr<Terminal> terminal_;
};

namespace detail {
// PtySession::spawn as a SpawnFunction.
std::unique_ptr<AgentSession> spawn_pty(const orchestrator::SpawnSpec& spec, OutputCallback on_output, int rows,
                                        int cols);
}  // namespace detail

}  // namespace zarv::pty_session
