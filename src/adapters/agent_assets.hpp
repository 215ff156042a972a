// What the system hands to the agent programs besides their command lines:
// the commands that run this program itself (the guard hook, the tool
// server, the launcher, the background self-test) and the bin folder of its
// install; the roles' rules and start messages, read from the prompt files
// installed beside the program; and the conflict note and retry prompt of a
// worker whose task came back.
//
// Nothing here keeps state: every call looks at the started program, the
// file system and the prompt files afresh, so any thread may call anything.
#pragma once

#include "db/db.hpp"
#include "system/system.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::agent_assets {

// ---- this program's own commands ------------------------------------------------

// The name under which every agent program registers the tool server; the
// agent programs derive the names of the system's tools from it.
inline constexpr std::string_view MCP_SERVER_NAME = "zarv";

// The first words that select one entry of the program.
struct EntryWords {
    std::string_view module;                // "zarv.cli", "zarv.guard", "zarv.launch"
    std::optional<std::string_view> word;   // none for the command line
};
inline constexpr std::array<EntryWords, 3> WORDS{{
    {"zarv.cli", std::nullopt},
    {"zarv.guard", "guard"},
    {"zarv.launch", "launch"},
}};

// True when the system runs as its built executable, which a C++ program
// always does.
bool bundled();

// The running program's real file: the path it was started by, absolute,
// with every symbolic link on the way followed.  No file is checked.
std::filesystem::path own_program();

// The bin folder of the install that holds the running program (host/bin
// beside the program on macOS).
std::filesystem::path own_bin_dir();

// The argv that runs the entry `module` (a module of WORDS) of this program
// with `args`: the program, the entry's first words, then `args` unchanged.
// std::out_of_range for a module outside WORDS.
std::vector<std::string> own_command(std::string_view module, const std::vector<std::string>& args = {});

// The command that starts the tool server: never empty; the program first,
// then its arguments.  Where the tool server is reached through the
// install's zarv-mcp link, this is exactly one element.
std::vector<std::string> mcp_server_command();

// The file of the tool server's program: the install's zarv-mcp link (its own
// path, not the program it leads to) when it leads to an existing file, else
// the first executable zarv-mcp on PATH, else the bare name "zarv-mcp".
std::string mcp_server_path();

// ---- roles' rules and start messages -------------------------------------------------

// The line ZUZ's rules get at the permission level "sandbox".
inline constexpr std::string_view ZUZ_SANDBOX_RULE =
    "If your sandbox blocks a command, ask to run it outside the sandbox; never work around it.";

// The handoff file (relative to the project root) of each role that may ask
// for a review.
struct Handoff {
    std::string_view role;
    std::string_view path;
};
inline constexpr std::array<Handoff, 2> REVIEW_HANDOFFS{{
    {"zuz", "agents/zuz/HANDOFF.md"},
    {"apm", "agents/apm/HANDOFF.md"},
}};

// A prompt file that was read but cannot be used: it is not valid UTF-8, or
// the worker's template holds a field other than {task_id} or an unpaired
// brace.  A file that cannot be read at all is the operating system's
// std::filesystem::filesystem_error instead, naming the file.
class PromptFileError : public std::runtime_error {
public:
    PromptFileError(const std::string& message, std::filesystem::path path)
        : std::runtime_error(message), path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The prompt files' texts, unchanged; each is read anew at every call.
std::string worker_prompt_template();
std::string zuz_prompt();
std::string apm_prompt();
std::string qa_prompt();
std::string reviewer_prompt();
std::string load_review();
std::string first_start();

// ZUZ's rules at the level of its agent choice ("sandbox", "full" or none).
std::string zuz_rules(std::optional<std::string_view> permission);

// A worker's rules: the worker template with the task's id text filled in.
std::string worker_rules(std::int64_t task_id);

// QA's start message for `round` of the task's check; `start`..`submission`
// is the diff to check.  Round-1 findings are shown from round 2 on.
std::string qa_start(std::int64_t task_id, std::string_view start, std::string_view submission,
                     std::int64_t round, std::optional<std::string_view> round1_findings = std::nullopt);

// The start message of a review that `caller` ("zuz" or "apm") asked for.
// std::out_of_range for any other caller.
std::string review_start(std::string_view caller, std::string_view subject);

// APM's start message: ZUZ's brief.
std::string apm_start(std::string_view brief);

// A worker's first message: the task's id, name and card body.
std::string worker_task(std::int64_t task_id, std::string_view task_name, std::string_view task_body);

// ---- conflict notes and retry prompts ---------------------------------------------------

inline constexpr std::string_view FIND_THEM = " (find them by their `<<<<<<<` lines)";

// Who sent a task back: the heading of its note and the line that says why.
struct RetrySource {
    std::string_view source;
    std::string_view heading;
    std::string_view why;
};
extern const std::array<RetrySource, 4> RETRY_SOURCES;

// The line that replaces the source's why when the task was not rejected
// (its previous session ended without a submission).
inline constexpr std::string_view INTERRUPTED_LINE =
    "Your previous session was interrupted before you called complete_task. Check what is already "
    "done in this worktree, then continue.";

// The list of conflicted files in a conflict note, capped where a command
// line is limited (the paths as git names them, in git's order).
std::string conflict_files(const std::vector<std::string>& paths);

// The note a worker's next attempt starts with after main was merged into
// its worktree; `paths` are the conflicted files, empty when main merged in
// cleanly.  Always begins with db::CONFLICT_HEAD.
std::string conflict_note(const std::vector<std::string>& paths);

// The first message of a retried attempt.  `from_state` is the task's state
// before the retry (rejected or suspended); `note` is used unchanged;
// `source` is a source of RETRY_SOURCES, else std::out_of_range.
std::string build_retry_prompt(const db::Task& task, db::TaskStatus from_state, std::int64_t attempt,
                               const std::optional<std::string>& note, std::string_view source = "operator");

namespace detail {

// The path the running program was started by, as the operating system
// knows it (links not yet followed).
std::filesystem::path started_path();

// How an install lays out its tool-server command.
struct Layout {
    bool mcp_by_word = system::MCP_BY_WORD;
    std::function<std::filesystem::path(const std::filesystem::path&)> bin_dir = system::bundle_bin_dir;
    std::string mcp_name = system::program_name("zarv-mcp");
};
// mcp_server_command / mcp_server_path for `program` under `layout`, the
// PATH search given by `search`.
std::vector<std::string> mcp_server_command(const std::filesystem::path& program, const Layout& layout,
                                            const system::Search& search = {});
std::string mcp_server_path(const std::filesystem::path& program, const Layout& layout,
                            const system::Search& search = {});

// The prompt folder: zarv/assets in the folder of `program`.
std::filesystem::path prompt_folder(const std::filesystem::path& program);
// The text of the prompt file `name` in the running program's prompt folder.
std::string asset(std::string_view name);
// The text of one prompt file: strict UTF-8, CR LF and lone CR read as LF.
std::string read_prompt(const std::filesystem::path& file);

// ZUZ's rules from the text of its prompt file.
std::string zuz_rules_from(std::string text, std::optional<std::string_view> permission);
// The worker template `text` (read from `file`, named in errors) filled with
// `task_id_text`.
std::string fill_worker_template(std::string_view text, std::string_view task_id_text,
                                 const std::filesystem::path& file);

// The tail that counts the paths left out of a conflict note's file list.
std::string more(std::int64_t count);
// conflict_files under a cap measured by `command_chars`.
std::string conflict_files(const std::vector<std::string>& paths, std::optional<std::int64_t> cap,
                           const std::function<std::int64_t(std::string_view)>& command_chars);

}  // namespace detail

}  // namespace zarv::agent_assets
