// The operating-system interface: the one module through which every other
// module locks files, replaces files, makes temporary files, starts and ends
// process trees, runs bounded children, reads pipes, reacts to stop signals,
// builds an agent session's environment, finds the agent programs, writes
// hook lines and measures text against the command-line caps.
//
// Callers use only the names of zarv::system and never test which operating
// system they run on: this header is the one place that chooses, when the
// program is built.  Where a system has nothing to do, its version is a no-op
// or a fixed answer, so every name exists everywhere.
#pragma once

#include "terminal/session.hpp"
#include "system/posix_bundle.hpp"
#include "system/posix_hooks.hpp"
#include "system/posix_limits.hpp"
#include "system/file_io.hpp"
#include "system/records.hpp"
#include "system/windows_bundle.hpp"
#include "system/windows_hooks.hpp"
#include "system/windows_limits.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

#if defined(_WIN32)
#include "system/windows.hpp"
#else
#include "system/posix.hpp"
#endif

namespace zarv::system {

// Both systems' tables (posix_bundle, posix_hooks, posix_limits,
// windows_bundle, windows_hooks, windows_limits) are reachable under their
// own names on every system; they make no operating-system call.

#if defined(_WIN32)
namespace impl = windows;
namespace detail::tables {
namespace hooks = windows_hooks;
namespace bundle = windows_bundle;
}  // namespace detail::tables
// The caps on agents' text that reaches a command line: the running
// system's limits table itself (CARD_CHARS, NOTE_CHARS, CONFLICT_PATHS_CHARS,
// command_chars).
namespace caps = windows_limits;
#else
namespace impl = posix;
namespace detail::tables {
namespace hooks = posix_hooks;
namespace bundle = posix_bundle;
}  // namespace detail::tables
namespace caps = posix_limits;
#endif

// ---- from the implementation of the running system -------------------------
using impl::INHERITED_ENV;
using impl::Environ;
using impl::Search;
using impl::cli_missing_reason;
using impl::find_cli;
using impl::inherited;
using impl::program_name;
using impl::utf8_ctype;
using impl::FileLock;
using impl::LockSharedWithChildren;
using impl::PipeReader;
using impl::ProcessTree;
using impl::enter_host_job;
using impl::executable_path;
using impl::links_refused;
using impl::lock_held;
using impl::mkstemp;
using impl::on_stop_signals;
using impl::open_bundled_app;
using impl::open_regular;
using impl::private_stdin;
using impl::readable_by_all;
using impl::remove_read_only;
using impl::replace;
using impl::restore_child_signals;
using impl::LOST_EXIT_CODE;
using impl::run_bounded;
using impl::session_class;
using impl::start_background;
using impl::start_tree;
using impl::watch_load_cancel;

// The stop-signal mechanism (see posix.hpp).
using impl::catch_stop_signals;
using impl::check_stop;
using impl::stop_signal;
using impl::stop_wakeup_fd;

// ---- from the running system's hook table -------------------------------------
using detail::tables::hooks::CLAUDE_SHELL_TOOLS;
using detail::tables::hooks::agy_hook_line;
using detail::tables::hooks::agy_mcp_entry;
using detail::tables::hooks::agy_mcp_server_value;
using detail::tables::hooks::claude_hook_line;
using detail::tables::hooks::claude_project_key;
using detail::tables::hooks::codex_hook_line;

// ---- from the running system's bundle table ------------------------------------
// Whether the agent programs start the tool server as the host program
// followed by the word "mcp" (else through the zarv-mcp link).
inline constexpr bool MCP_BY_WORD = detail::tables::bundle::MCP_BY_WORD;
// The file name of the zarv command in the folder bundle_bin_dir gives.
inline constexpr std::string_view BUNDLE_ZARV_COMMAND = detail::tables::bundle::ZARV_COMMAND;
// The install's folder that holds the zarv command, from the host program's
// path.
inline std::filesystem::path bundle_bin_dir(const std::filesystem::path& program) {
    return detail::tables::bundle::bin_dir(program);
}

// ---- the interface's own -----------------------------------------------------------
// Whether an entry of agy's tool-server file is this system's entry as either
// operating system writes it, of this version or another.  `args` is
// whatever the file holds (null when absent).
bool is_agy_mcp_entry(std::string_view command, const nlohmann::json& args);
bool is_agy_mcp_entry(std::string_view command, const nlohmann::ordered_json& args);

}  // namespace zarv::system
