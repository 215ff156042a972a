// The host: the one process per project that owns every agent session's
// terminal.  It proves that it is the only host with an operating-system
// lock on .zarv/host.lock, keeps each session's output history, hands every
// byte of output to one callback, passes the operator's input and terminal
// size on, records each session's end, and keeps the host's memory-only
// state (last sessions, approvals, notice queues, AUTO-FLOW, what the start
// found).
//
// The host knows nothing of a user interface: its front end calls the
// manager's actions, forwards input, receives output through the handler it
// passes in and calls the tick about twice a second.  Session states in the
// database drive the processes: a stop or a cancel is a database write, and
// the tick performs the kill.
//
// Threads.  One re-entrant mutex guards the session tables, the approvals
// and the quit flag; it is held only for table work, never across a spawn, a
// stop or a history copy, and never taken on a session's output path (a
// session's close waits for its reader, and the closer may hold the mutex).
// Each session has its own plain input lock.  The notice queues, the
// builders, AUTO-FLOW's fields and the start-up findings are touched only by
// the thread that runs the actions, ticks and snapshots one at a time.
#pragma once

#include "db/db.hpp"
#include "git/git.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/spawn_spec.hpp"
#include "terminal/output_buffer.hpp"
#include "terminal/pty_session.hpp"
#include "system/system.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zarv::host {

// ---- constants ----------------------------------------------------------------------

inline constexpr std::string_view LOCK_FILENAME = "host.lock";
// Seconds a completed session's output must have been quiet before its
// terminal is closed, and the longest it stays open once seen completed.
inline constexpr double CLOSE_SILENCE = 1.0;
inline constexpr double CLOSE_CAP = 5.0;
// Seconds one agent program's model query may take.
inline constexpr double MODELS_TIMEOUT = 10.0;
// Seconds after its start without any program status before the host says
// that it cannot tell ZUZ or APM what waits.
inline constexpr double NO_STATUS_AFTER = 15.0;
// The terminal sessions' own defaults, used unchanged.
inline constexpr int DEFAULT_ROWS = pty_session::DEFAULT_ROWS;
inline constexpr int DEFAULT_COLS = pty_session::DEFAULT_COLS;
inline constexpr double STOP_GRACE = pty_session::STOP_GRACE;

// ---- errors -----------------------------------------------------------------------

// The refusal of every host action; what() is the whole sentence shown to
// the operator unchanged.  A refusal made from a lower error keeps it as its
// cause.
class HostError : public std::runtime_error {
public:
    explicit HostError(const std::string& message, std::exception_ptr cause = nullptr)
        : std::runtime_error(message), cause_(std::move(cause)) {}
    const std::exception_ptr& cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

// The kinds of failure that one step of the tick survives, in this order:
// the host's refusal, the orchestrator's, the data layer's, git's, and the
// operating system's (std::system_error, file-system errors included).
using STEP_ERRORS = std::tuple<HostError, orchestrator::OrchestratorError, db::ZarvDataError, git::GitError,
                               std::system_error>;

// Whether `error` is of one of the STEP_ERRORS kinds (or derived from one).
bool is_step_error(const std::exception& error);

// ---- the host lock ------------------------------------------------------------------

// The lock file of a project: <root>/.zarv/host.lock.  Computes only.
std::filesystem::path lock_path(const std::filesystem::path& project_root);

// The exclusive operating-system lock that makes one process the project's
// host.  The operating system drops it when the process ends, however it
// ends; the file itself carries no meaning and is never written or removed.
class HostLock {
public:
    explicit HostLock(const std::filesystem::path& project_root);
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

    // Makes the lock file's folder when missing and takes the lock without
    // waiting.  HostError "A zarv host is already running for this
    // project." when another holder has it; an operating-system failure
    // (folder, file) is thrown unchanged; a second acquire on a holder that
    // holds the lock is the operating-system layer's runtime error.
    void acquire();
    // Gives the lock back; nothing when not held.
    void release();
    // True exactly between a successful acquire and the next release.
    bool held() const { return lock_.held(); }

    const std::filesystem::path path;

private:
    system::FileLock lock_;
};

// Whether some host holds the project's lock.  Asked without ever taking
// the lock, so a host starting at that very moment is never refused because
// of the question; creates nothing (no lock file reads as no host).
bool host_lock_held(const std::filesystem::path& project_root);

// ---- the session manager's vocabulary --------------------------------------------

// Receives every chunk of every session's output: the session id, the
// absolute stream offset of the chunk's first byte (bytes the buffer has
// since dropped included) and the bytes.  Called on the session's reader
// thread; it must neither block nor take the host's mutex.
using OutputHandler = std::function<void(std::int64_t session_id, std::uint64_t offset, std::string_view data)>;

// The key of the latest session of a task or role: a worker's task id, or
// the text "qa:<task id>" for QA, else the role ("zuz", "apm", "zuz_review",
// "apm_review").  A task id and its QA key never collide.
using LastKey = std::variant<std::int64_t, std::string>;

// What the self-test module offers the host's start.  Registered by that
// module (which builds on the host); without it nothing is under test and
// nothing is verified.
struct SelftestService {
    // Launches one background self-test when a connected program needs one
    // and returns every program under test with its version.  Never waits,
    // never throws.
    std::function<std::map<std::string, std::string>()> start_if_needed;
    // The version of the program whose self-test passed on this machine.
    std::function<std::optional<std::string>(const std::string& program)> verified;
};

// One program's self-test banner at the host's start.
struct SelftestEntry {
    std::optional<std::string> version;   // the version under test, or none
    std::optional<std::string> verified;  // none while under test
    bool operator==(const SelftestEntry&) const = default;
};

// Why a task waits: "kind" and, for four kinds, "reason".
struct WaitReason {
    std::string kind;
    std::optional<std::string> reason;
    bool operator==(const WaitReason&) const = default;
};

namespace detail {

// The last-session key of a spawn description.
LastKey last_key(const orchestrator::SpawnSpec& spec);

// Puts the self-test's service in force for the host starts that follow.
void register_selftest(SelftestService service);
// The service in force (one that launches nothing and verifies nothing when
// none was registered).
SelftestService selftest_service();

// The stop pool: at most `size` threads, named "zarv-stop-<n>", made as
// work arrives, that run the sessions' stops.
class StopPool {
public:
    explicit StopPool(std::size_t size = 4);
    ~StopPool();
    StopPool(const StopPool&) = delete;
    StopPool& operator=(const StopPool&) = delete;

    // Queues a stop; the future carries its outcome or its error.
    // std::runtime_error once the pool was shut down.
    std::shared_future<pty_session::StopOutcome> submit(std::function<pty_session::StopOutcome()> work);
    // Takes no more work and waits for every queued and running stop.
    void shutdown();

private:
    void run();

    const std::size_t size_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<pty_session::StopOutcome()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool closed_ = false;
};

// Gives tests reach into the manager's private members.
struct SessionManagerAccess;

// The notice builders for a project root: ZUZ's builder, answering the
// items a snapshot makes due (snapshot, monotonic seconds, switch), and the
// review builder, answering caller role -> items (snapshot, switch).  The
// host uses zuz_notices' Notices and Reviews unless others were registered
// (tests put stand-ins in force this way).
using NoticesUpdate = std::function<std::vector<std::string>(const nlohmann::ordered_json&, double, bool)>;
using ReviewsUpdate = std::function<std::vector<std::pair<std::string, std::vector<std::string>>>(
    const nlohmann::ordered_json&, bool)>;
struct NoticeBuilders {
    std::function<NoticesUpdate(const std::filesystem::path& root)> notices;
    std::function<ReviewsUpdate(const std::filesystem::path& root)> reviews;
};
// Puts other builders in force for the managers made afterwards.
void register_notice_builders(NoticeBuilders builders);

}  // namespace detail

// ---- the session manager ------------------------------------------------------------

// The host core: one per host process, that is per open project.  It owns
// the terminal of every agent session it launched until the session is
// finished, and all of the host's memory-only state.
//
// Calling order: construct; start once; then actions, input, ticks and
// snapshot reads in any order; quit last.
class SessionManager {
public:
    // Takes no lock and starts no agent.  Without a handler, output is
    // only kept in the histories.
    explicit SessionManager(const std::filesystem::path& project_root, OutputHandler on_output = nullptr,
                            int rows = DEFAULT_ROWS, int cols = DEFAULT_COLS, double grace = STOP_GRACE);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // ---- start and quit ----

    // Takes the host lock (HostError when another host holds it, and then
    // nothing else happens), notes the start time, repairs what an earlier
    // run left (closing the submissions a killed host never closed, their
    // tasks handed on at the first tick) and returns the repair's lines;
    // with `selftest` it starts the background self-test and notes each
    // program's banner; reads the agent settings' error line.  An error
    // after the lock leaves it held.
    std::vector<std::string> start(bool selftest = true);
    // Stops every session at once (up to four at a time), records each end,
    // clears the histories and last sessions and releases the lock.  Only
    // the first call does anything; a later or concurrent one returns at
    // once.  A failed stop or end record is thrown, with the lock kept.
    void quit();

    // ---- launching, feeding and finishing ----

    // Runs a prepared session under a terminal of rows x cols (none or 0:
    // the manager's size) and returns its id.  A spawn that fails has its
    // preparation undone and raises HostError "Could not start the agent: "
    // and the reason.
    std::int64_t launch(const orchestrator::SpawnSpec& spec, std::optional<int> rows = std::nullopt,
                        std::optional<int> cols = std::nullopt);
    // The sessions that still have a terminal, in launch order.
    std::vector<std::int64_t> live_sessions() const;
    // The session's terminal while the manager holds it.
    std::shared_ptr<pty_session::AgentSession> pty(std::int64_t session_id) const;
    // Operator input for a live session, under its input lock (waited for).
    // Input that is only terminal reports is passed on but not recorded as
    // input.  An unknown, finished or dead session is ignored.
    void write(std::int64_t session_id, std::string_view data);
    // Resizes a live session's terminal, then notes the size in its history.
    void resize(std::int64_t session_id, int rows, int cols);
    // A copy of the session's retained output; none when this host run never
    // ran it (or quit has cleared the histories).
    std::optional<output_buffer::History> history(std::int64_t session_id) const;
    // The latest session this host run launched for a task's worker (a task
    // id), or for the key "qa:<task id>" or a task-less role.
    std::optional<std::int64_t> last_session(std::int64_t task_id) const;
    std::optional<std::int64_t> last_session(std::string_view key) const;
    // The task's automatic or ZUZ-requested approval in this host run.
    std::optional<orchestrator::ApproveResult> last_approval(std::int64_t task_id) const;

    // ---- why a task waits ----

    // Why a finished or sent-back task waits, or none.  Reads the database
    // only for a task awaiting publication; takes no lock.
    std::optional<WaitReason> wait_reason(const db::Task& task) const;

    // ---- operator actions ----

    // The agent settings as the settings form shows them: "settings",
    // "usable", "error", "clis".
    nlohmann::ordered_json agent_settings();
    nlohmann::ordered_json set_agent_settings(const nlohmann::ordered_json& data);
    // One program's "models" (cached per version) and "efforts".
    nlohmann::ordered_json agent_models(const std::string& cli);
    std::int64_t start_zuz(std::optional<int> rows = std::nullopt, std::optional<int> cols = std::nullopt);
    std::int64_t start_apm(std::optional<int> rows = std::nullopt, std::optional<int> cols = std::nullopt);
    void discard_apm();
    std::int64_t summon(std::int64_t task_id, std::optional<int> rows = std::nullopt,
                        std::optional<int> cols = std::nullopt);
    std::int64_t retry(std::int64_t task_id, const std::optional<std::string>& note = std::nullopt,
                       std::optional<int> rows = std::nullopt, std::optional<int> cols = std::nullopt);
    void stop(std::int64_t task_id);
    void stop_review(std::int64_t session_id);
    orchestrator::CancelResult cancel(std::int64_t task_id, const std::string& reason);
    orchestrator::RejectResult reject(std::int64_t task_id);
    db::Task set_wait_for_approval(std::int64_t task_id, bool on);
    orchestrator::ApproveResult approve(std::int64_t task_id);

    // ---- notices, the tick, AUTO-FLOW ----

    // Queues what a state snapshot makes due for ZUZ and APM.
    void observe(const nlohmann::ordered_json& state);
    // The AUTO NOTIFICATION switch as saved now.
    bool notify_zuz() const;
    // One pass of the host's close, exit and clean-up rules; its log lines.
    std::vector<std::string> tick();
    void set_auto_flow(bool on);
    // The saved worker cap, read from the settings file at each call.
    int worker_cap() const;

    // ---- fields read by the state snapshot and the front end ----

    const std::filesystem::path root;
    const int rows;
    const int cols;
    const double grace;
    HostLock lock;
    // Program name -> its self-test banner, in registry order; empty when
    // the start ran without the self-test.
    std::vector<std::pair<std::string, SelftestEntry>> selftest;
    bool auto_flow = false;
    std::optional<std::string> flow_stopped;
    std::optional<std::string> zuz_unavailable;
    std::optional<std::string> apm_unavailable;
    // Caller role ("zuz", "apm") -> why its last review failed to start.
    std::map<std::string, std::optional<std::string>> review_unavailable;
    std::optional<std::string> settings_error;
    std::optional<std::string> started_at;
    std::vector<std::string> zuz_items;
    std::vector<std::string> apm_items;
    // The monotonic clock (seconds) that the tick and the notices read;
    // tests put their own in its place.
    std::function<double()> clock = pty_session::monotonic;

private:
    friend struct detail::SessionManagerAccess;

    using Terminal = std::shared_ptr<pty_session::AgentSession>;

    // ---- table helpers (each takes the mutex for its own lookup) ----
    std::shared_ptr<output_buffer::OutputBuffer> buffer(std::int64_t session_id) const;
    std::shared_ptr<std::mutex> input_lock(std::int64_t session_id) const;
    std::optional<std::int64_t> last_of(const LastKey& key) const;
    // The time of the session's last recorded input; none when never.
    std::optional<double> input_at(std::int64_t session_id) const;

    // Writes, then records the input time; the caller holds the session's
    // input lock.
    void write_locked(pty_session::AgentSession& pty, std::string_view data, bool record = true);
    // The process is gone: reap its group, close the terminal, drop it from
    // the terminal tables and record its end.  Takes the (re-entrant) mutex
    // itself; its callers hold it already.
    std::optional<db::SessionStatus> finish(pty_session::AgentSession& pty);

    // Runs an orchestrator or database step with the root first; its
    // refusals (OrchestratorError, ZarvDataError) become HostError with the
    // same message, every other error passes unchanged.
    template <class Fn, class... Args>
    decltype(auto) step(Fn&& fn, Args&&... args) {
        try {
            return std::invoke(std::forward<Fn>(fn), root, std::forward<Args>(args)...);
        } catch (const orchestrator::OrchestratorError& error) {
            throw HostError(error.what(), std::current_exception());
        } catch (const db::ZarvDataError& error) {
            throw HostError(error.what(), std::current_exception());
        }
    }

    // The start's closing of the worker attempts a killed host left
    // `completed`; one line for each.
    std::vector<std::string> close_left_submissions();

    // ---- the tick's steps and their helpers ----
    void find_conversation(const db::Session& session, const std::filesystem::path& cwd);
    std::string after_submit(std::int64_t task_id);
    std::vector<std::string> after_qa(std::int64_t session_id);
    std::string auto_approve(std::int64_t task_id);
    std::string conflict(std::int64_t task_id, const std::string& reason);
    std::string step_failed(std::int64_t task_id, const std::string& step, const std::exception& error);
    std::vector<std::string> launch_reviews();
    std::optional<std::string> take_request(const db::Task& task);
    std::vector<std::string> auto_start();
    int free_places() const;
    std::vector<std::string> type_to(std::string_view role);
    // ZUZ's queue for "zuz", APM's for any other role (the queue itself).
    std::vector<std::string>& items(std::string_view role);

    // ---- state ----
    const OutputHandler on_output_;
    mutable std::recursive_mutex mutex_;
    // Guarded by mutex_:
    std::vector<std::pair<std::int64_t, Terminal>> ptys_;  // launch order
    std::map<std::int64_t, std::shared_future<pty_session::StopOutcome>> stopping_;
    std::map<std::int64_t, double> completed_seen_;
    std::map<std::int64_t, std::shared_ptr<output_buffer::OutputBuffer>> history_;
    std::map<LastKey, std::int64_t> last_;
    std::map<std::int64_t, orchestrator::ApproveResult> approvals_;
    std::map<std::int64_t, std::shared_ptr<std::mutex>> input_locks_;  // never removed
    bool quit_ = false;
    // Written by the holder of a session's input lock, read by the notice
    // typing: its own small lock.
    mutable std::mutex input_at_mutex_;
    std::map<std::int64_t, double> input_at_;
    // Used only on the read thread.
    std::map<std::string, std::pair<std::optional<std::string>, std::vector<std::string>>> models_;
    // Used only on the lifecycle thread.
    std::set<std::int64_t> no_status_logged_;
    // The notice builders' update functions, made on first use.
    detail::NoticesUpdate notices_update_;
    detail::ReviewsUpdate reviews_update_;
    // Hand-offs the terminal pass (or the start's closing of what a killed
    // host left) collected and no later step has taken yet (a pass that
    // ended early leaves them for the next): QA ends as (QA session, task),
    // then closed submissions by task.
    std::vector<std::pair<std::int64_t, std::int64_t>> pending_checked_;
    std::vector<std::int64_t> pending_completed_;
    // The start found main's lock held (a live approve, card commit or a
    // killed host's git merge): the repair of main's checkout and of the
    // publications is tried again on each tick until it has run.
    bool publication_left_ = false;
    // Last: destroyed first, so no stop runs once the tables are gone.
    detail::StopPool pool_;
};

}  // namespace zarv::host
