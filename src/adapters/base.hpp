// The boundary between the system and one agent program.  Everything the
// system knows about a program (its command, how it is connected and
// trusted, its models and efforts, the command line of one session) sits
// behind one Adapter, so a further program is a further subclass and never a
// further set of branches at the call sites.
//
// An adapter holds no state: one instance per program serves every thread,
// and every operation reads the environment, the program's files or the
// program itself when it is called.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::adapters::base {

// ---- roles ----------------------------------------------------------------------

inline constexpr std::string_view ZUZ_ROLE = "zuz";
inline constexpr std::string_view WORKER_ROLE = "worker";
inline constexpr std::string_view APM_ROLE = "apm";
// The roles that run at a permission level ("sandbox" or "full"); every
// other role runs with the program's worker settings.
inline constexpr std::array<std::string_view, 2> SUPERIOR_ROLES = {ZUZ_ROLE, APM_ROLE};

// ---- errors ----------------------------------------------------------------------

// A step of an agent program cannot be done; the message is a whole sentence
// shown to the user unchanged.
class AdapterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised only by before_spawn: what the session cannot run without could not
// be set up, so the session must not start.
class SetupError : public AdapterError {
public:
    using AdapterError::AdapterError;
};

// ---- records ---------------------------------------------------------------------

// What Adapter::status reports, in this order.
struct Status {
    bool installed = false;              // the version query gave a result
    std::optional<std::string> version;  // the result of version()
    bool connected = false;              // signed in and set up for the system
    std::optional<std::string> reason;   // why not connected; nothing when connected

    bool operator==(const Status&) const = default;
};

// A (model, effort) pair; either part may be absent (the program's own
// setting then applies).
using ModelEffort = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The arguments of one session's spawn besides its role.
struct SpawnArgs {
    std::string rules;                        // the role's standing rules
    std::optional<std::string> prompt;        // the first message; none for ZUZ's start
    bool resume = false;                      // continue `conversation`
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> permission;    // "sandbox"/"full", read for SUPERIOR_ROLES only
    std::filesystem::path root;               // the project root
    std::optional<std::string> task_id;       // "TASK-001" for a worker or QA session
    std::optional<std::string> conversation;  // the conversation to resume or to name
    std::optional<std::int64_t> session_id;   // the session's record id
};

// The argv of a session and the variables it needs beyond the system's own
// session environment (they win over a variable of the same name).
struct SpawnCommand {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;

    bool operator==(const SpawnCommand&) const = default;
};

// How long version() waits for the program.
inline constexpr double VERSION_TIMEOUT = 30.0;
// How long models() waits by default.
inline constexpr double MODELS_TIMEOUT = 60.0;

// ---- the interface -----------------------------------------------------------------

class Adapter {
public:
    virtual ~Adapter() = default;

    // -- what every program sets --
    // The program's key ("claude"): registry key and stored `cli` value.
    virtual std::string_view name() const = 0;
    // The display name used in messages ("Claude Code").
    virtual std::string_view label() const = 0;
    // The program run when no override is set.
    virtual std::string_view default_command() const = 0;
    // The environment variable whose value replaces the command.
    virtual std::string_view command_env() const = 0;
    // The efforts the program accepts, in the order they are offered.
    virtual std::vector<std::string> efforts() const = 0;
    // The (model, effort) the self-test runs on.
    virtual std::pair<std::string, std::string> selftest_pin() const = 0;
    // ZUZ's (model, effort) in a fresh project's agent settings.
    virtual std::pair<std::string, std::string> zuz_preset() const = 0;
    // Texts on the program's screen that mean the model provider failed.
    virtual std::vector<std::string> known_service_errors() const = 0;
    // True when models() returns a built-in list and runs no process.
    virtual bool fixed_models() const { return false; }
    // The fixed permission level of APM sessions ("sandbox" or "full").
    virtual std::string_view apm_permission() const = 0;
    // The arguments after the command that sign the program in; none when
    // the program has no such command.
    virtual std::optional<std::vector<std::string>> login_args() const { return std::nullopt; }

    // -- operations --
    // The words that start the program: the override variable's value split
    // like a POSIX shell when it is set and not blank, else default_command.
    // Read anew at every call.  A value that cannot be split throws
    // std::invalid_argument naming the problem.
    std::vector<std::string> command() const;
    // The program's version line; nothing when it cannot be run or does not
    // answer in time; "unknown" when it ran but failed or printed nothing.
    virtual std::optional<std::string> version() const;
    // True when the program's first command word is found; runs nothing.
    virtual bool available() const;
    // The one-line status of a program that was not found.
    std::string missing_reason() const;
    // Runs the program's version and sign-in queries.
    virtual Status status() const = 0;
    // Sets the program up machine-wide; the steps taken, failures included.
    virtual std::vector<std::string> connect() const = 0;
    // Removes what older versions left in the program's global files; never throws.
    virtual std::vector<std::string> clean_global() const { return {}; }
    // The same for the project's own folders; never throws.
    virtual std::vector<std::string> clean_project(const std::filesystem::path& /*root*/) const { return {}; }
    // Records that `root` is trusted; true when anything changed.
    virtual bool trust(const std::filesystem::path& root) const = 0;
    // Drops the trust of `root` and of every path under it.
    virtual void untrust_under(const std::filesystem::path& root) const = 0;
    // Removes the records of sessions under `root` changed at or after
    // `since` (seconds since the epoch); how many went.
    virtual std::int64_t forget_under(const std::filesystem::path& /*root*/, double /*since*/) const { return 0; }
    // Whether the system names a new session's conversation.
    virtual bool names_conversation() const { return false; }
    // The bytes written into a session's terminal so that `line` reaches the
    // agent as one message.
    virtual std::string typed_line(const std::string& line) const { return line; }
    // The newest conversation under `cwd` written at or after `since`; never throws.
    virtual std::optional<std::string> conversation_of(const std::filesystem::path& /*cwd*/, double /*since*/) const {
        return std::nullopt;
    }
    // Prepares what a session in `cwd` needs; SetupError stops the start.
    virtual void before_spawn(const std::filesystem::path& root, const std::filesystem::path& cwd) const = 0;
    // Drops the trust of one removed worktree.
    virtual void untrust_worktree(const std::filesystem::path& path) const = 0;
    // The worker (model, effort) of a complexity level.
    virtual ModelEffort preset(std::string_view level) const = 0;
    // The model ids the program offers; AdapterError when they cannot be listed.
    virtual std::vector<std::string> models(double timeout = MODELS_TIMEOUT) const = 0;
    // The command line and extra environment of one session.
    virtual SpawnCommand spawn(std::string_view role, const SpawnArgs& args) const = 0;

protected:
    Adapter() = default;
    Adapter(const Adapter&) = default;
    Adapter& operator=(const Adapter&) = default;
};

// ---- shared rules of the adapters ------------------------------------------------------

// True when `path` is `root` or lies under it, compared by components
// against `root` as given and against `root` resolved; `path` itself is
// never resolved.  False for no path or an empty one.
bool is_under(const std::optional<std::filesystem::path>& path, const std::filesystem::path& root);

// True when `path` equals `base` or `base` is one of its ancestors, compared
// by components: repeated separators, a trailing separator and "." do not
// count, ".." stands as written, and no link is followed.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base);

// The conversation of a resume; AdapterError when none was given.
std::string named(const std::optional<std::string>& conversation);

// The paths by modification time, newest first; a path that cannot be read
// counts as the epoch.  Equal times keep their order.
std::vector<std::filesystem::path> newest_first(const std::vector<std::filesystem::path>& paths);

// The paths modified at or after `since`, in their order; unreadable ones skipped.
std::vector<std::filesystem::path> changed_since(const std::vector<std::filesystem::path>& paths, double since);

namespace detail {

// Splits `text` into words like a POSIX shell (quotes and backslashes only).
// std::invalid_argument "No closing quotation" / "No escaped character".
std::vector<std::string> shell_split(std::string_view text);

// version() with its argv and time limit given.
std::optional<std::string> version_of(const std::vector<std::string>& argv, double timeout);

// The modification time of `path` (links followed) in seconds since the
// epoch, with its fraction; nothing when it cannot be read.
std::optional<double> mtime(const std::filesystem::path& path);

}  // namespace detail

}  // namespace zarv::adapters::base
