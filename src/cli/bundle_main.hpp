// The entry dispatch: one installed program serves every entry point, and at
// each start its own name and its first word alone decide what it is in this
// process: the agent tool server, the command guard, the Windows launcher or
// the operator's command line.
#pragma once

#include "mcp/guard.hpp"
#include "mcp/mcp_server.hpp"
#if defined(_WIN32)
#include "terminal/conpty/launch.hpp"
#endif

// The program defines ZARV_ENTRY_COMMAND_LINE before it includes this header
// and links the command line; a build of the other entries alone (their
// tests) leaves it out and answers the command line with a usage line.
#if defined(ZARV_ENTRY_COMMAND_LINE)
#include "cli/cli.hpp"
#endif

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace zarv::bundle_main {

enum class Entry { ToolServer, Guard, Launcher, CommandLine };

// The entry a start is, with the words that entry is given.
struct Choice {
    Entry entry;
    std::vector<std::string> words;

    bool operator==(const Choice&) const = default;
};

// `argv` is the program name as started (a path or a bare name, possibly
// empty) and the words after it.  Every test is exact and case-sensitive, and
// only the first word is looked at.
inline Choice choose(const std::vector<std::string>& argv) {
    std::vector<std::string> words;
    if (argv.size() > 1) words.assign(argv.begin() + 1, argv.end());
    std::string program = argv.empty() ? std::string() : argv.front();
    // The name without its folders and its last extension (a leading dot is
    // not one), so zarv-mcp.exe is the tool server too.
    std::string name = std::filesystem::path(program).filename().stem().string();
    std::string first = words.empty() ? std::string() : words.front();
    if (name == "zarv-mcp" || (!words.empty() && first == "mcp")) return {Entry::ToolServer, {}};
    if (!words.empty() && first == "guard") {
        std::vector<std::string> rest(words.begin() + 1, words.end());
        if (rest.empty()) rest.push_back("agy");
        return {Entry::Guard, rest};
    }
    if (!words.empty() && first == "launch")
        return {Entry::Launcher, std::vector<std::string>(words.begin() + 1, words.end())};
    return {Entry::CommandLine, words};
}

namespace detail {

// The operator's command line, given every word after the program name.
#if defined(ZARV_ENTRY_COMMAND_LINE)
inline int command_line(const std::vector<std::string>& words) { return cli::main(words); }
#else
inline int command_line(const std::vector<std::string>&) {
    std::fputs("usage: zarv <command> [arguments]\n", stderr);
    return 2;
}
#endif

// The launcher runs each agent of a Windows session inside its job; other
// systems have none.
#if defined(_WIN32)
inline int launcher(const std::vector<std::string>& words) { return launch::main(words); }
#else
inline int launcher(const std::vector<std::string>&) {
    std::fputs("zarv launch: the launcher is not available on this system; it runs agent sessions on Windows "
               "only.\n",
               stderr);
    return 2;
}
#endif

}  // namespace detail

// Runs the entry that `argv` chooses and returns its exit code unchanged.
inline int main(const std::vector<std::string>& argv) {
    Choice choice = choose(argv);
    switch (choice.entry) {
    case Entry::ToolServer:
        return mcp_server::main();
    case Entry::Guard:
        return guard::main(choice.words);
    case Entry::Launcher:
        return detail::launcher(choice.words);
    case Entry::CommandLine:
        break;
    }
    return detail::command_line(choice.words);
}

}  // namespace zarv::bundle_main
