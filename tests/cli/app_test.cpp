// Opening the desktop app: the development tree's checks in their order
// with their messages, the app's argument lists, the command text's
// quoting, the exit status passed on, and Ctrl+C ending the app with
// everything it started.
#include "cli/app.hpp"

#include "cli/cli.hpp"
#include "support/git_fixtures.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zarv::testing {
namespace {

// The message of the LaunchError that `f` raises ("" when none).
template <class F>
std::string launch_refusal(F&& f) {
    try {
        f();
    } catch (const app::LaunchError& e) {
        return e.what();
    }
    return "";
}

void make_executable(const fs::path& p, const std::string& script) {
    write_file(p, script);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

class AppTest : public IsolatedTest {
protected:
    fs::path ui() const { return root() / "repo" / "ui"; }

    // The UI folder as `npm run setup` and `npm run build` leave it, with
    // `script` as the Electron executable.
    void set_up_ui(const std::string& script = "#!/bin/sh\nexit 0\n") {
        write_file(ui() / "package.json", "{}\n");
        write_file(ui() / "node_modules" / "electron" / "path.txt", "electron-fake\n");
        make_executable(ui() / "node_modules" / "electron" / "dist" / "electron-fake", script);
        write_file(ui() / "out" / "main" / "index.js", "\n");
    }

    std::string not_found() const {
        return "The app is not found at " + ui().string() +
               ". zarv start opens the app from a development install of the repository: clone it, then run 'npm "
               "run setup' and 'npm run build' in its ui/ folder.";
    }
    std::string setup_missing() const {
        return "Electron itself is missing: run 'npm run setup' in " + ui().string() + ".";
    }
};

TEST_F(AppTest, TheFirstMissingPieceOfTheDevelopmentAppIsNamed) {
    fs::create_directories(ui());
    // Nothing set up: the app is not found, although everything is missing.
    EXPECT_EQ(launch_refusal([&] { app::electron_binary(ui()); }), not_found());
    EXPECT_EQ(launch_refusal([&] { app::app_command(std::nullopt, ui()); }), not_found());

    write_file(ui() / "package.json", "{}\n");
    // No Electron package: the Node hint exactly when no node is on PATH.
    fs::create_directories(root() / "empty-bin");
    make_executable(root() / "node-bin" / "node", "#!/bin/sh\n");
    {
        ScopedEnv path("PATH", (root() / "empty-bin").string());
        EXPECT_EQ(launch_refusal([&] { app::electron_binary(ui()); }),
                  "The app is not installed: run 'npm run setup' in " + ui().string() +
                      ". Node 26 is needed for that (it is not installed).");
    }
    {
        ScopedEnv path("PATH", (root() / "node-bin").string());
        EXPECT_EQ(launch_refusal([&] { app::electron_binary(ui()); }),
                  "The app is not installed: run 'npm run setup' in " + ui().string() + ".");
    }

    fs::path electron = ui() / "node_modules" / "electron";
    fs::create_directories(electron);
    EXPECT_EQ(launch_refusal([&] { app::electron_binary(ui()); }), setup_missing());
    // An empty record names dist itself, which is no file.
    fs::create_directories(electron / "dist");
    write_file(electron / "path.txt", "");
    EXPECT_EQ(launch_refusal([&] { app::electron_binary(ui()); }), setup_missing());
    // A record naming a file that is not there.
    write_file(electron / "path.txt", "electron-fake\n");
    EXPECT_EQ(launch_refusal([&] { app::electron_binary(ui()); }), setup_missing());
    // Electron missing and the app not built: Electron's message first.
    EXPECT_EQ(launch_refusal([&] { app::app_command(std::nullopt, ui()); }), setup_missing());

    // The record's line break is removed before it is joined.
    make_executable(electron / "dist" / "electron-fake", "#!/bin/sh\n");
    EXPECT_EQ(app::electron_binary(ui()), electron / "dist" / "electron-fake");
    EXPECT_EQ(launch_refusal([&] { app::app_command(std::nullopt, ui()); }),
              "The app is not built: run 'npm run build' in " + ui().string() + ".");
}

TEST_F(AppTest, LinksCountAsTheFilesAndFoldersTheyLeadTo) {
    set_up_ui();
    fs::path real = root() / "elsewhere";
    fs::create_directories(real);
    fs::rename(ui() / "package.json", real / "package.json");
    fs::create_symlink(real / "package.json", ui() / "package.json");
    fs::rename(ui() / "node_modules" / "electron", real / "electron");
    fs::create_directory_symlink(real / "electron", ui() / "node_modules" / "electron");
    EXPECT_EQ(app::electron_binary(ui()), ui() / "node_modules" / "electron" / "dist" / "electron-fake");
}

TEST_F(AppTest, TheDevelopmentArgumentListTellsTheAppHowToRunThisProgram) {
    set_up_ui();
    const std::string command = app::detail::zarv_command_text(system::executable_path());
    const std::string electron = (ui() / "node_modules" / "electron" / "dist" / "electron-fake").string();
    const std::string config = (root() / "home" / ".config" / "zarv").string();
    ScopedEnv cfg("ZARV_CONFIG_DIR", config);

    EXPECT_EQ(app::app_command(fs::path("/p/proj"), ui()),
              (std::vector<std::string>{electron, ui().string(), "--project", "/p/proj", "--zarv-cmd", command,
                                        "--serve-cmd", command + " serve", "--config-dir", config}));
    EXPECT_EQ(app::app_command(std::nullopt, ui()),
              (std::vector<std::string>{electron, ui().string(), "--zarv-cmd", command, "--serve-cmd",
                                        command + " serve", "--config-dir", config}));
    // A given project is passed even when its text is empty.
    EXPECT_EQ(app::app_command(fs::path(), ui()).size(), 10u);
}

TEST(AppCommandTextTest, TheProgramPathIsQuotedForAPosixShell) {
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {
        {"/opt/zarv/zarv-host", "/opt/zarv/zarv-host"},
        {"/a/@%+=:,./-_b", "/a/@%+=:,./-_b"},
        {"/my apps/zarv", "'/my apps/zarv'"},
        {"/it's/zarv", "'/it'\"'\"'s/zarv'"},
        {"/caf\xC3\xA9/zarv", "'/caf\xC3\xA9/zarv'"},
        {"", "''"},
    };
    for (const Case& c : cases) EXPECT_EQ(app::detail::zarv_command_text(c.path), c.text) << c.path;
}

TEST_F(AppTest, TheInstalledAppGetsTheProjectAndTheConfigFolder) {
    {
        ScopedEnv cfg("ZARV_CONFIG_DIR", "relative/cfg");
        EXPECT_EQ(app::bundled_app_args(fs::path("/p/proj")),
                  (std::vector<std::string>{"--project", "/p/proj", "--config-dir", "relative/cfg"}));
        EXPECT_EQ(app::bundled_app_args(std::nullopt), (std::vector<std::string>{"--config-dir", "relative/cfg"}));
    }
    ScopedEnv empty("ZARV_CONFIG_DIR", "");
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(app::bundled_app_args(std::nullopt),
              (std::vector<std::string>{"--config-dir", (fs::path(home) / ".config" / "zarv").string()}));
}

TEST_F(AppTest, AnInstallIsKnownByTheZarvCommandInItsCommandFolderAndItsApp) {
    fs::path host = root() / "zarv.app" / "Contents" / "Resources" / "host";
    make_executable(host / "zarv-host", "#!/bin/sh\n");
    EXPECT_FALSE(app::detail::installed(host / "zarv-host"));
    fs::create_directories(host / "bin");
    fs::create_symlink("../zarv-host", host / "bin" / "zarv");
    EXPECT_TRUE(app::detail::installed(host / "zarv-host"));

    // A build folder has the command folder but no app: at the app's place
    // lies a folder of another name, or one without an extension.
    for (const char* place : {"src", "zarv"}) {
        fs::path build = root() / place / "clone" / "build" / "normal";
        make_executable(build / "zarv-host", "#!/bin/sh\n");
        fs::create_directories(build / "bin");
        fs::create_symlink("../zarv-host", build / "bin" / "zarv");
        EXPECT_FALSE(app::detail::installed(build / "zarv-host")) << place;
    }
    // Nor is the test program, beside the build's own command folder.
    EXPECT_TRUE(fs::exists(system::executable_path().parent_path() / "bin" / "zarv"));
    EXPECT_FALSE(app::detail::installed(system::executable_path()));
}

TEST_F(AppTest, TheDevelopmentAppsExitStatusIsTheCommands) {
    // The app records its arguments and ends with the status it is told.
    set_up_ui("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ZARV_TEST_ARGS\"\nexit "
              "\"$ZARV_TEST_STATUS\"\n");
    app::detail::UiDirOverride override_ui(ui());
    ScopedEnv args_file("ZARV_TEST_ARGS", (root() / "args.txt").string());
    for (std::string status : {"3", "0"}) {
        ScopedEnv code("ZARV_TEST_STATUS", status);
        EXPECT_EQ(app::run(fs::path("/p/proj")), std::stoi(status));
    }
    // The app's own arguments: everything after its program.
    std::vector<std::string> argv = app::app_command(fs::path("/p/proj"), ui());
    std::string expected;
    for (std::size_t i = 1; i < argv.size(); ++i) expected += argv[i] + "\n";
    EXPECT_EQ(read_file(root() / "args.txt"), expected);

    // An app ended by a signal: 128 and the signal's number, as a shell says.
    EXPECT_EQ(app::detail::spawn({"/bin/sh", "-c", "kill -TERM $$"}), 128 + SIGTERM);
}

// Whether a process still runs: not gone and not a zombie awaiting its reap.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t read_pid(const fs::path& file) {
    for (int i = 0; i < 600; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

TEST_F(AppTest, CtrlCWhileTheAppRunsEndsItAndEverythingItStartedWithExit130) {
    // The app starts a helper of its own and waits.
    set_up_ui("#!/bin/sh\necho $$ > \"$ZARV_TEST_DIR/app.pid\"\nsleep 300 &\necho $! > "
              "\"$ZARV_TEST_DIR/helper.pid\"\nwait\n");
    ScopedEnv dir("ZARV_TEST_DIR", root().string());
    app::detail::UiDirOverride override_ui(ui());
    const fs::path err_file = root() / "stderr.txt";

    // `zarv` alone, in a child process of its own so that the signal and its
    // handler stay there.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::_exit(cli::main({}));
    }
    pid_t app_pid = read_pid(root() / "app.pid");
    pid_t helper_pid = read_pid(root() / "helper.pid");
    ASSERT_GT(app_pid, 0);
    ASSERT_GT(helper_pid, 0);
    EXPECT_TRUE(alive(app_pid));
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(read_file(err_file), "\nzarv: interrupted.\n");
    // Nothing is left behind (the helper may take a moment to be reaped).
    EXPECT_FALSE(alive(app_pid));
    for (int i = 0; i < 100 && alive(helper_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive(helper_pid));
}

}  // namespace
}  // namespace zarv::testing
