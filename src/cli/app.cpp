#include "cli/app.hpp"

#include "adapters/registry.hpp"
#include "adapters/agent_assets.hpp"
#include "paths.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace zarv::app {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path from_text(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::mutex& ui_mutex() {
    static std::mutex m;
    return m;
}

std::optional<fs::path>& ui_override() {
    static std::optional<fs::path> ui;
    return ui;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The whole file as bytes; a file that cannot be opened is the operating
// system's error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), path_text(path));
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

std::string setup_missing(const fs::path& ui) {
    return "Electron itself is missing: run 'npm run setup' in " + path_text(ui) + ".";
}

}  // namespace

// ---- the installed app --------------------------------------------------------------

std::vector<std::string> bundled_app_args(const std::optional<fs::path>& project_root) {
    std::vector<std::string> args;
    if (project_root) {
        args.push_back("--project");
        args.push_back(path_text(*project_root));
    }
    args.push_back("--config-dir");
    args.push_back(path_text(adapters::detail::config_dir()));
    return args;
}

// ---- the development app -------------------------------------------------------------

fs::path ui_dir() {
    {
        std::lock_guard<std::mutex> lock(ui_mutex());
        if (ui_override()) return *ui_override();
    }
    // This file lies in the repository's src/cli/ folder; ui/ lies beside src/.
    fs::path source = paths::resolve(fs::path(__FILE__)).path;
    return source.parent_path().parent_path().parent_path() / "ui";
}

fs::path electron_binary(const fs::path& ui) {
    if (!is_file(ui / "package.json")) {
        throw LaunchError("The app is not found at " + path_text(ui) +
                          ". zarv start opens the app from a development install of the repository: clone it, "
                          "then run 'npm run setup' and 'npm run build' in its ui/ folder.");
    }
    fs::path electron = ui / "node_modules" / "electron";
    if (!is_folder(electron)) {
        std::string hint = system::find_cli("node") ? "" : " Node 26 is needed for that (it is not installed).";
        throw LaunchError("The app is not installed: run 'npm run setup' in " + path_text(ui) + "." + hint);
    }
    fs::path record = electron / "path.txt";
    if (!is_file(record)) throw LaunchError(setup_missing(ui));
    std::string relative = text::strip(read_all(record));
    fs::path binary = electron / "dist";
    // An empty record names the dist folder itself, which is no file.
    if (!relative.empty()) binary /= from_text(relative);
    if (!is_file(binary)) throw LaunchError(setup_missing(ui));
    return binary;
}

std::vector<std::string> app_command(const std::optional<fs::path>& project_root, const fs::path& ui) {
    fs::path electron = electron_binary(ui);
    if (!is_file(ui / "out" / "main" / "index.js")) {
        throw LaunchError("The app is not built: run 'npm run build' in " + path_text(ui) + ".");
    }
    std::string command = detail::zarv_command_text(system::executable_path());
    std::vector<std::string> argv{path_text(electron), path_text(ui)};
    if (project_root) {
        argv.push_back("--project");
        argv.push_back(path_text(*project_root));
    }
    argv.push_back("--zarv-cmd");
    argv.push_back(command);
    argv.push_back("--serve-cmd");
    argv.push_back(command + " serve");
    argv.push_back("--config-dir");
    argv.push_back(path_text(adapters::detail::config_dir()));
    return argv;
}

// ---- opening it ------------------------------------------------------------------------

int run(const std::optional<fs::path>& project_root) {
    fs::path program = agent_assets::own_program();
    if (agent_assets::bundled() && detail::installed(program)) {
        return system::open_bundled_app(program, bundled_app_args(project_root));
    }
    fs::path ui = ui_dir();
    return detail::spawn(app_command(project_root, ui));
}

namespace detail {

int spawn(const std::vector<std::string>& argv) {
    // The app leads a group of its own, so that ending it on Ctrl+C ends
    // everything it started (the host it runs included) and leaves nothing.
    std::unique_ptr<system::ProcessTree> child = system::start_tree(argv);
    std::optional<int> code;
    while (!(code = child->wait(0.2))) {
        if (auto sig = system::stop_signal()) {
            child->kill_tree();
            child->wait();
            throw system::Interrupted(*sig);
        }
    }
    if (*code < 0) return 128 - *code;
    return *code;
}

bool installed(const fs::path& program) {
    // The built tree has the command folder too (it is the install of the
    // command line and the tool server) but no desktop app: the place the
    // bundle table gives the app is then just some folder on the build's
    // path, so the app must be there under its own name (zarv.app, zarv.exe).
    try {
        std::error_code ec;
        fs::path command = system::bundle_bin_dir(program) / std::string(system::BUNDLE_ZARV_COMMAND);
        if (!fs::exists(command, ec)) return false;
        fs::path app = system::detail::tables::bundle::bundled_app(program);
        return app.stem() == "zarv" && app.has_extension() && fs::exists(app, ec);
    } catch (const std::out_of_range&) {
        return false;
    }
}

std::string zarv_command_text(const fs::path& program) {
    return system::posix_hooks::detail::sh_quote(path_text(program));
}

UiDirOverride::UiDirOverride(fs::path ui) {
    std::lock_guard<std::mutex> lock(ui_mutex());
    previous_ = ui_override();
    ui_override() = std::move(ui);
}

UiDirOverride::~UiDirOverride() {
    std::lock_guard<std::mutex> lock(ui_mutex());
    ui_override() = previous_;
}

}  // namespace detail

}  // namespace zarv::app
