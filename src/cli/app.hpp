// Opening the desktop app, the separate program through which the operator
// works with the projects.  The installed program opens the app of its
// install and returns at once; a development build runs the app's npm
// project in the repository's ui/ folder with its Electron and waits for
// it, telling it how to run this same program.
#pragma once

#include "orchestrator/orchestrator.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarv::app {

// The app cannot start; the message says what to run.  Reported by the
// command line like every other refusal of the orchestrator.
class LaunchError : public orchestrator::OrchestratorError {
public:
    using orchestrator::OrchestratorError::OrchestratorError;
};

// Opens the app on `project_root` (absent: its start screen) and returns the
// exit status of what opened it: the installed app's opener, or the
// development app itself once it has ended.  LaunchError when a piece of
// the development app is missing; nothing is started then.
int run(const std::optional<std::filesystem::path>& project_root);

// The installed app's arguments: --project and the root when a project is
// given, then --config-dir and the per-user config folder.
std::vector<std::string> bundled_app_args(const std::optional<std::filesystem::path>& project_root);

// The development tree's UI folder: ui/ at the root of the repository this
// program was built from.
std::filesystem::path ui_dir();

// The Electron executable that the UI folder's `npm run setup` installed.
// LaunchError for the first piece that is missing.
std::filesystem::path electron_binary(const std::filesystem::path& ui);

// The development app's argument list, Electron first: the UI folder,
// --project and the root (only when a project is given), --zarv-cmd and
// --serve-cmd with the commands that run this program, --config-dir and
// the per-user config folder.  LaunchError when Electron or the built app
// is missing.
std::vector<std::string> app_command(const std::optional<std::filesystem::path>& project_root,
                                     const std::filesystem::path& ui);

namespace detail {

// Runs argv (the program first, no shell) as a child that inherits this
// process's environment, folder and standard streams, waits for its end and
// returns its exit status (128 plus the signal's number when a signal ended
// it).  A stop signal ends the child with everything it started and throws
// system::Interrupted.
int spawn(const std::vector<std::string>& argv);

// Whether `program` is the host program of an install with its desktop
// app: the zarv command in the install's command folder and the app where
// the install puts it.  A build has the commands but no app.
bool installed(const std::filesystem::path& program);

// The command text that runs `program`'s command line: the path quoted for a
// POSIX shell (this program runs its command line without a further word).
std::string zarv_command_text(const std::filesystem::path& program);

// Points ui_dir() at another folder while it lives (tests only).
class UiDirOverride {
public:
    explicit UiDirOverride(std::filesystem::path ui);
    ~UiDirOverride();
    UiDirOverride(const UiDirOverride&) = delete;
    UiDirOverride& operator=(const UiDirOverride&) = delete;

private:
    std::optional<std::filesystem::path> previous_;
};

}  // namespace detail

}  // namespace zarv::app
