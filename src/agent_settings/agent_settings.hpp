// A project's agent settings: which agent program, model and effort each
// role runs on, ZUZ's permission level, the worker cap, the QA threshold and
// the review and notice switches, kept in `.zarv/agents.json`.
//
// Reading is lenient (a missing or broken part reads as its default, with one
// line for the host's log) and writing is strict (any problem refuses the
// whole save).  Nothing is cached: every caller loads the file anew, and the
// list of usable programs is built by the caller, once per operation, and
// passed down, so that a read of a switch runs no agent program.
#pragma once

#include "adapters/registry.hpp"
#include "db/db.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::agent_settings {

using Json = nlohmann::ordered_json;
// The programs usable now, in registry order (what adapters::usable gives).
using Usable = std::vector<const adapters::Adapter*>;

// ---- constants ------------------------------------------------------------------

inline constexpr std::string_view FILENAME = "agents.json";
inline constexpr std::array<std::string_view, 2> PERMISSIONS{"sandbox", "full"};
inline constexpr std::string_view DEFAULT_PERMISSION = "full";
inline constexpr std::string_view QA_NEVER = "never";
inline constexpr std::array<std::string_view, 5> QA_THRESHOLDS{"low", "medium", "high", "extreme", QA_NEVER};
inline constexpr std::string_view DEFAULT_QA_THRESHOLD = "medium";
inline constexpr std::int64_t WORKER_CAP = 3;
inline constexpr std::int64_t WORKER_CAP_MAX = 10;

// ---- records and errors -----------------------------------------------------------

// Settings that cannot be saved or used; the message is shown unchanged.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The result of a load: complete, valid settings, and one line for the
// host's log when the file was unreadable or had broken parts.
struct Loaded {
    Json settings;
    std::optional<std::string> error;
};

// What a new session runs on.  `permission` is set for ZUZ and APM only;
// every other role runs at the workers' level.
struct Resolved {
    const adapters::Adapter* adapter = nullptr;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> permission;
};

// A worker row as stored, with no usability test.
struct WorkerRow {
    std::optional<std::string> cli;
    std::optional<std::string> model;
    std::optional<std::string> effort;

    bool operator==(const WorkerRow&) const = default;
};

// ---- the file and its defaults --------------------------------------------------------

// `<project root>/.zarv/agents.json`; the root is taken as given.
std::filesystem::path path(const std::filesystem::path& project_root);

// The settings of a project that saved none: every row on the default
// program (the remembered ZUZ choice when usable, else the first usable
// program) with its presets, or with no program at all when `usable` is
// empty.  Runs no process; reads the remembered choice on every call.
Json defaults(const Usable& usable);

// ---- load and save ------------------------------------------------------------------------

// Reads the settings leniently; never fails because of the file's content.
Loaded load(const std::filesystem::path& project_root, const Usable& usable);

// Cleans `data` and, when it has no problem, replaces the file whole and
// atomically; returns what was written.  SettingsError for invalid settings
// (and for a settings file that lies behind a link); the operating system's
// error when the file cannot be written.
Json save(const std::filesystem::path& project_root, const Json& data, const Usable& usable);

// The settings of a new project from the agents chosen at New or Load
// (members `zuz` and `workers`, each with `cli`, `model`, `effort`); both
// chosen programs must be usable.  SettingsError otherwise.
Json from_choice(const Json& choice, const Usable& usable);

// ---- a session's agent ------------------------------------------------------------------

Resolved resolve_zuz(const Json& settings, const Usable& usable);
// APM's own row, else ZUZ's; the permission is always the program's fixed
// APM level, never ZUZ's.
Resolved resolve_apm(const Json& settings, const Usable& usable);
// QA's own row, else ZUZ's (never a worker row).
Resolved resolve_qa(const Json& settings, const Usable& usable);
// The reviewer's own row, else ZUZ's.
Resolved resolve_review(const Json& settings, const Usable& usable);
// The row of a complexity level of db::COMPLEXITIES.
Resolved resolve_worker(const Json& settings, std::string_view complexity, const Usable& usable);

WorkerRow worker_row(const Json& settings, std::string_view complexity);
std::int64_t worker_cap(const Json& settings);
// Whether QA checks `task` (a task without a complexity counts as medium).
bool qa_required(const Json& settings, const db::Task& task);

// The refusal for a program that is not usable (returned, not thrown).
SettingsError not_usable(const std::optional<std::string>& name);

namespace detail {

// The agent programs the settings know of: the registry's, in its order,
// and the choice of the default program among candidates.  Every operation
// above works on the registry; tests give stand-ins.
struct Programs {
    std::vector<const adapters::Adapter*> known;
    std::function<const adapters::Adapter*(const Usable&)> pick_default;

    const adapters::Adapter* find(std::string_view name) const;
};
Programs registry_programs();

using ModelEffort = adapters::base::ModelEffort;
using Problems = std::vector<std::string>;

struct Cleaned {
    Json settings;
    Problems problems;
};

Json defaults(const Usable& usable, const Programs& programs);
Cleaned clean(const Json& data, const Usable& usable, const Programs& programs);

// The field checks of clean; each appends its problems in place.
std::optional<std::string> cli(const Json& value, std::string_view where, Problems& problems,
                               const Programs& programs);
std::optional<std::string> model(const Json& value, std::string_view where, Problems& problems);
std::optional<std::string> effort(const Json& value, const std::optional<std::string>& cli, std::string_view where,
                                  Problems& problems, const Programs& programs);
// ZUZ's preset when `level` is none, else the worker preset of the level.
ModelEffort preset(const std::optional<std::string>& cli, std::optional<std::string_view> level,
                   const Programs& programs);
ModelEffort model_effort(const Json& given, const std::optional<std::string>& cli, const ModelEffort& preset,
                         std::string_view where, Problems& problems, const Programs& programs);
std::optional<Json> own_row(const Json& row_in, std::string_view where, Problems& problems,
                            const Programs& programs);
Json qa(const Json& qa_in, Problems& problems, const Programs& programs);
Json review(const Json& review_in, Problems& problems, const Programs& programs);
Json notify_zuz(const Json& notify_in, Problems& problems);

Loaded load(const std::filesystem::path& project_root, const Usable& usable, const Programs& programs);
Json save(const std::filesystem::path& project_root, const Json& data, const Usable& usable,
          const Programs& programs);
Json from_choice(const Json& choice, const Usable& usable, const Programs& programs);

// The adapter in `usable` named `name`; the not-usable SettingsError else.
const adapters::Adapter& usable(const std::optional<std::string>& name, const Usable& usable,
                                const Programs& programs);
SettingsError not_usable(const std::optional<std::string>& name, const Programs& programs);

Resolved resolve_zuz(const Json& settings, const Usable& usable, const Programs& programs);
Resolved resolve_apm(const Json& settings, const Usable& usable, const Programs& programs);
Resolved resolve_qa(const Json& settings, const Usable& usable, const Programs& programs);
Resolved resolve_review(const Json& settings, const Usable& usable, const Programs& programs);
Resolved resolve_worker(const Json& settings, std::string_view complexity, const Usable& usable,
                        const Programs& programs);

}  // namespace detail

}  // namespace zarv::agent_settings
