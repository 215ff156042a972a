// The Windows agent session: one agent under a pseudo console (ConPTY),
// started by this program's own launcher inside the session's named,
// kill-on-close job, so that every process of the agent's tree is in the job
// from its first instruction.  The job is how the tree is stopped and how its
// end is seen.
//
// The console's output arrives as text and goes through the console text
// filters (filters.hpp) before delivery, so the rest of the system sees the
// same byte stream as from a POSIX terminal; input arrives as bytes and is
// decoded incrementally, a character never split between two writes.
//
// Built only for Windows.
#pragma once

#include "terminal/pty_session.hpp"
#include "system/windows_job.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zarv::conpty_session {

// What a stop types into the console.
inline constexpr std::string_view CTRL_C = "\x03";
// Seconds the stop waits after the first Ctrl+C before it types the second.
inline constexpr double CTRL_C_GAP = 0.3;
// The exit code the session's job is ended with, and the code reported when
// none can be read.
inline constexpr std::uint32_t KILLED_EXIT = 137;
// Seconds close waits for the job to become empty.
inline constexpr double JOB_EMPTY_WAIT = 0.5;

// One pseudo console and the process started under it: the operations the
// session relies on.  A console that is gone makes read, eof and write throw
// std::system_error or std::invalid_argument (the two "gone" kinds).  The
// console is released when its last holder lets go of it.
class PseudoConsole {
public:
    virtual ~PseudoConsole() = default;

    // Starts `program` under the console with the command line
    // `"<program>" <arguments>`, in `cwd`, with exactly the environment
    // `env_block` ("NAME=value" entries each ended by a NUL, without the
    // closing extra NUL).  A failed start throws.
    virtual void start(const std::string& program, const std::string& arguments, const std::string& cwd,
                       const std::string& env_block) = 0;
    // The id of the console's process.
    virtual int pid() const = 0;
    // The text that is available, blocking until there is some or the
    // output ends; may be empty.
    virtual std::u16string read() = 0;
    // True once the output has ended.
    virtual bool eof() = 0;
    // Types `text` into the console's input.
    virtual void write(std::u16string_view text) = 0;
    virtual void set_size(int cols, int rows) = 0;
    virtual bool is_alive() = 0;
    // The ended process's exit code; absent when it has none to give.
    virtual std::optional<std::int64_t> exit_status() = 0;
};

// Makes a pseudo console of `cols` columns and `rows` rows, with no process.
using ConsoleFactory = std::function<std::shared_ptr<PseudoConsole>(int cols, int rows)>;

// The Windows pseudo console (ConPTY).  Its output ends once its process
// has ended and everything it wrote has been read.
std::shared_ptr<PseudoConsole> open_console(int cols, int rows);

// Decodes UTF-8 into UTF-16 a piece at a time: an unfinished sequence at
// the end of a piece is held for the next one, invalid bytes become U+FFFD.
class Utf8Decoder {
public:
    std::u16string feed(std::string_view bytes);
    // What is held, as U+FFFD (empty when nothing is held); holds nothing after.
    std::u16string flush();

private:
    std::string held_;
};

class ConPtySession;
namespace detail {
// spawn with a console of `make` instead of the Windows pseudo console.
std::unique_ptr<ConPtySession> spawn(const orchestrator::SpawnSpec& spec, pty_session::OutputCallback on_output,
                                     int rows, int cols, const ConsoleFactory& make);
}  // namespace detail

class ConPtySession final : public pty_session::AgentSession {
public:
    // Starts spec.argv through the launcher under a new pseudo console of
    // rows x cols, inside a new job of the session.  A program that is not
    // found (std::system_error, errno 2, "The agent's program was not
    // found"), a command line over the limit (CommandTooLong), a job that
    // exists already (JobExistsError) or a failed start is thrown, and then
    // nothing of the session is left.
    static std::unique_ptr<ConPtySession> spawn(const orchestrator::SpawnSpec& spec,
                                                pty_session::OutputCallback on_output,
                                                int rows = pty_session::DEFAULT_ROWS,
                                                int cols = pty_session::DEFAULT_COLS);
    ~ConPtySession() override;

    // Input for the agent: decoded incrementally, typed into the console.
    // std::system_error "The session's terminal is closed." after close.
    void write(std::string_view data) override;
    // Columns first to the console; nothing after close.
    void resize(int rows, int cols) override;
    bool is_alive() override;
    // Absent while alive; then the exit code's 32 bits (0xC000013A reads
    // as a negative int; cast to std::uint32_t for the unsigned value).
    std::optional<int> exit_status() override;
    // Ctrl+C, a second one after CTRL_C_GAP, then up to `grace`; the job is
    // ended in every case, after a clean exit too.
    pty_session::StopOutcome stop(double grace) override;
    using AgentSession::stop;
    // Ends the session's job with KILLED_EXIT; nothing once released.
    void reap_group() override;
    // The drain, the end of a live process, the release of the console and
    // a short wait for the job to empty.
    void close() override;
    // True once the console's process has ended and the job has no process
    // left; then the job's handle is released.
    bool tree_gone() override;

    // Whether the job's handle has been released (tests).
    bool job_closed() const;

protected:
    void answer(std::string_view data) override;

private:
    friend std::unique_ptr<ConPtySession> detail::spawn(const orchestrator::SpawnSpec&, pty_session::OutputCallback,
                                                        int, int, const ConsoleFactory&);
    ConPtySession(const orchestrator::SpawnSpec& spec, std::shared_ptr<PseudoConsole> pty,
                  system::windows_job::Job&& job);
    void pump(std::shared_ptr<PseudoConsole> pty, const pty_session::OutputCallback& on_output);
    std::shared_ptr<PseudoConsole> console() const;
    void terminate_job();

    mutable std::mutex pty_mutex_;  // the pointer itself
    std::shared_ptr<PseudoConsole> pty_;
    mutable std::mutex job_mutex_;  // the Job has no lock of its own
    system::windows_job::Job job_;
    std::mutex alive_mutex_;
    std::optional<std::uint32_t> exit_code_;
    std::mutex input_mutex_;  // every write into the console and its release
    Utf8Decoder input_;
};

namespace detail {
// ConPtySession::spawn as the session class's spawn.
std::unique_ptr<pty_session::AgentSession> spawn_conpty(const orchestrator::SpawnSpec& spec,
                                                        pty_session::OutputCallback on_output, int rows, int cols);
}  // namespace detail

}  // namespace zarv::conpty_session
