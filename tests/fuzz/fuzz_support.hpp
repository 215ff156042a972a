// What every fuzz target shares: a private scratch folder that stands in for
// the home folder and for every place the system reads or writes outside a
// project, set up once per process, and a check that stops the run with a
// message when an invariant breaks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace zarv::fuzz {

// Stops the run: libFuzzer saves the input that did it.
[[noreturn]] inline void broken(const std::string& what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
    std::abort();
}

inline void require(bool holds, const std::string& what) {
    if (!holds) broken(what);
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) broken("cannot write " + path.string());
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command; stops the run when it fails.
inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) broken("set-up command failed: " + command);
}

// The scratch folder, made on first use under TMPDIR (tests/fuzz/run.sh gives
// each run its own and removes it: libFuzzer often ends without the exit
// handler that removes it here).
// HOME, the system's configuration and projects folders, the agent programs'
// files and git's configuration all point inside it; the agent programs'
// commands point at a program that does nothing.
inline const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "zarv-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) broken("cannot make a scratch folder");
        std::filesystem::path home = std::filesystem::canonical(pattern);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch(), ec);
        });
        const std::filesystem::path gitconfig = home / ".gitconfig-fuzz";
        write_file(gitconfig, "[user]\n\tname = Fuzz\n\temail = fuzz@example.com\n[init]\n\tdefaultBranch = main\n");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("ZARV_CONFIG_DIR", (home / ".config" / "zarv").c_str(), 1);
        ::setenv("ZARV_PROJECTS_DIR", (home / "zarv").c_str(), 1);
        ::setenv("ZARV_CLAUDE_STATE", (home / ".claude.json").c_str(), 1);
        ::setenv("ZARV_CODEX_CONFIG", (home / ".codex" / "config.toml").c_str(), 1);
        ::setenv("ZARV_AGY_SETTINGS", (home / ".agy" / "settings.json").c_str(), 1);
        ::setenv("ZARV_AGY_MCP_CONFIG", (home / ".agy" / "mcp.json").c_str(), 1);
        ::setenv("GIT_CONFIG_GLOBAL", gitconfig.c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        for (const char* name : {"ZARV_CLAUDE_COMMAND", "ZARV_CODEX_COMMAND", "ZARV_AGY_COMMAND"})
            ::setenv(name, "/bin/false", 1);
        for (const char* name : {"ZARV_PROJECT_ROOT", "ZARV_ROLE", "ZARV_TASK_ID", "ZARV_SESSION_ID"})
            ::unsetenv(name);
        return home;
    }();
    return dir;
}

}  // namespace zarv::fuzz
