// The logic behind every tool the agents call, independent of the tool
// server's transport: the tool server resolves the project root and calls one
// function here per tool call, and the host and the self-test call the same
// functions directly, so that they run the very code paths the agents drive.
//
// This header holds what all of them share (the refusal error, the result
// records, the constants, the identity read from the session's environment
// and the command-line cap test) and the signatures of the tools themselves.
#pragma once

#include "db/db.hpp"
#include "orchestrator/orchestrator.hpp"
#include "system/system.hpp"
#include "system/records.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


namespace zarv::tools {

namespace fs = std::filesystem;

// ---- errors ---------------------------------------------------------------------

// A tool call was rejected; what() is returned to the agent unchanged.  Its
// messages are whole sentences that say what was refused and what to do next.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The worker's submission cannot go on: the task is suspended (or was stopped
// or cancelled meanwhile) and the worker must stop.
class SubmissionSuspended : public ToolError {
public:
    using ToolError::ToolError;
};

// ---- records ----------------------------------------------------------------------

// The result of create_task_card.
struct CreatedTask {
    std::string task_id;                 // "TASK-007"
    std::string card_path;               // "docs/TASKS/TASK-007.md", relative to the root
    std::string commit;                  // the hash of the commit that added the card
    std::vector<std::int64_t> depends_on = {};  // the cards it waits for, in the card's order

    bool operator==(const CreatedTask&) const = default;
};

// The result of complete_task.
struct CompletedTask {
    std::string task_id;                  // the task's display id
    std::string status;                   // the task's state after the call, as text
    std::optional<std::int64_t> duration; // whole seconds of the submitting session
    std::string submission_hash;          // the commit recorded as the submission
    bool already_submitted = false;       // the call recorded nothing new

    bool operator==(const CompletedTask&) const = default;
};

// ---- constants --------------------------------------------------------------------

inline constexpr std::string_view PROJECT_ROOT_ENV = "ZARV_PROJECT_ROOT";
inline constexpr std::string_view TASK_ID_ENV = "ZARV_TASK_ID";
inline constexpr std::string_view ROLE_ENV = "ZARV_ROLE";
inline constexpr std::string_view SESSION_ID_ENV = "ZARV_SESSION_ID";
inline constexpr std::array<std::string_view, 1> ASSIGNED_AGENTS{"worker"};
inline constexpr int SUBMISSION_FAILURES = 3;
inline constexpr double SUBMIT_GIT_SECONDS = 60;
inline constexpr std::size_t REPORT_SLUG_CHARS = 60;
inline constexpr std::size_t BRIEF_CHARS = 8000;
inline constexpr std::array<std::string_view, 2> CONFLICT_MARKERS{"<<<<<<< ", ">>>>>>> "};
inline constexpr std::size_t FINISHED_SHOWN = 10;
inline constexpr std::size_t PLAN_REF_ROWS = 100;
namespace detail {
inline constexpr std::array<db::TaskStatus, 2> FINISHED{db::TaskStatus::DONE, db::TaskStatus::CANCELLED};
}  // namespace detail
// The author written into a review's report, by the reviewer's role.
inline const std::map<std::string, std::string, std::less<>> REVIEW_AUTHORS{
    {std::string(db::ZUZ_REVIEW_ROLE), "Reviewer for ZUZ"},
    {std::string(db::APM_REVIEW_ROLE), "Reviewer for APM"},
};

// ---- the session's identity --------------------------------------------------------

// A session's environment.  Every function that takes one treats an absent
// value as the process environment at the time of the call; a given map
// replaces the process environment entirely.
using Env = system::Environment;

// The project root named by ZARV_PROJECT_ROOT, as given (not made absolute,
// not resolved), once its database file is known to exist.  ToolError when
// the variable is unset or empty, or when no regular file lies at
// <root>/.zarv/zarv.db.
fs::path resolve_project_root(const std::optional<Env>& env = std::nullopt);

// The task number named by ZARV_TASK_ID.  ToolError when the variable is
// unset or empty, or when it names no task number.
std::int64_t resolve_task_id(const std::optional<Env>& env = std::nullopt);

// The calling session's role: ZARV_ROLE as given, else "worker" when
// ZARV_TASK_ID is set, else "zuz".  Never fails.
std::string role(const std::optional<Env>& env = std::nullopt);

// ---- the command-line cap -----------------------------------------------------------

// Nothing when the texts fit `cap` as the command line that starts an agent
// holds them (each counted by itself with system::caps::command_chars, the
// counts added up); else the message that says by how much they do not.  An
// absent cap never counts.
std::optional<std::string> over_cap(std::optional<std::int64_t> cap, std::string_view what,
                                    std::initializer_list<std::string_view> texts = {});
std::optional<std::string> over_cap(std::optional<std::int64_t> cap, std::string_view what,
                                    const std::vector<std::string>& texts);

namespace detail {
// over_cap with the count of one text given, so that either system's count
// can be used on any system.
std::optional<std::string> over_cap(std::optional<std::int64_t> cap, std::string_view what,
                                    const std::vector<std::string_view>& texts,
                                    const std::function<std::int64_t(std::string_view)>& count);
// A whole number with a comma between each group of three digits (12,000).
std::string grouped(std::int64_t value);
}  // namespace detail

// ---- the tools ------------------------------------------------------------------------
// Every refusal is a ToolError whose message is meant for the agent; the
// three tools that take a task id may also raise db::ZarvDataError.

CreatedTask create_task_card(const fs::path& project_root, const std::string& name,
                             const std::string& assigned_agent, const std::string& body,
                             const std::string& complexity,
                             const std::optional<std::vector<std::string>>& plan_refs = std::nullopt,
                             const std::optional<Env>& env = std::nullopt,
                             const std::optional<std::vector<std::string>>& depends_on = std::nullopt);

CompletedTask complete_task(const fs::path& project_root, std::int64_t task_id,
                            const std::string& changes_applied, const std::string& notes,
                            const std::optional<Env>& env = std::nullopt);

// The read-only task list: the reply for the agent, an object with text keys.
nlohmann::ordered_json list_tasks(const fs::path& project_root,
                                  const std::optional<std::string>& plan_ref = std::nullopt);

orchestrator::CancelResult cancel_task(const fs::path& project_root, std::int64_t task_id,
                                       const std::string& reason,
                                       const std::optional<Env>& env = std::nullopt);

// The path of the report written.
std::string write_report(const fs::path& project_root, const std::string& title,
                         const std::string& body, const std::optional<Env>& env = std::nullopt);

std::string call_apm(const fs::path& project_root, const std::string& brief,
                     const std::optional<Env>& env = std::nullopt);

std::string publish_task(const fs::path& project_root, std::int64_t task_id,
                         const std::optional<Env>& env = std::nullopt);

std::string send_back_task(const fs::path& project_root, std::int64_t task_id, const std::string& note,
                           const std::optional<Env>& env = std::nullopt);

std::string qa_verdict(const fs::path& project_root, const std::string& verdict,
                       const std::string& findings, const std::optional<Env>& env = std::nullopt);

std::string complete_apm_run(const fs::path& project_root, const std::optional<Env>& env = std::nullopt);

std::string request_review(const fs::path& project_root, const std::string& subject,
                           const std::optional<Env>& env = std::nullopt);

std::string finish_review(const fs::path& project_root, const std::string& title,
                          const std::string& findings, const std::optional<Env>& env = std::nullopt);

// The title part of a numbered report's file name.
std::string report_slug(const std::string& title);

// ---- the tools' own helpers, open to the tests ------------------------------------------

namespace detail {

// The limits the tools apply: the submission's git time budget and the
// command-line caps of the running system with their count.  Tests put
// others in force with LimitsOverride (e.g. the Windows caps, or a short
// budget).
struct Limits {
    double submit_git_seconds = SUBMIT_GIT_SECONDS;
    std::optional<std::int64_t> card_chars = system::caps::CARD_CHARS;
    std::optional<std::int64_t> note_chars = system::caps::NOTE_CHARS;
    std::function<std::int64_t(std::string_view)> command_chars = system::caps::command_chars;
};
const Limits& limits();

// Puts `replacement` in force for as long as the object lives (tests only,
// while no tool runs on another thread).
class LimitsOverride {
public:
    explicit LimitsOverride(Limits replacement);
    ~LimitsOverride();
    LimitsOverride(const LimitsOverride&) = delete;
    LimitsOverride& operator=(const LimitsOverride&) = delete;

private:
    const Limits* previous_;
    Limits own_;
};

// The task numbers a new card waits for, checked: repeats collapsed in the
// order given, at most plans::MAX_REFS, each an existing card that is not
// cancelled.  ToolError otherwise.
std::vector<std::int64_t> check_depends_on(const fs::path& root,
                                           const std::optional<std::vector<std::string>>& depends_on);

// The paths still unmerged in the worktree's index whose file holds a line
// that begins with a conflict marker, as git lists them.
std::vector<std::string> left_markers(const fs::path& worktree);

// Creates one numbered report under `base` (the root or a worktree) with a
// title and body already normalised and not empty; returns its path relative
// to `base`.  Never replaces a file.
std::string write_report(const fs::path& root, const fs::path& base, const std::string& title,
                         const std::string& body, const std::string& author);

// Every error of the plan tree, one line each; none when the tree cannot be
// read or is too large to show.
std::vector<std::string> plan_tree_errors(const fs::path& root);

}  // namespace detail

}  // namespace zarv::tools
