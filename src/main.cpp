// zarv-host: the one executable behind every entry point.
#define ZARV_ENTRY_COMMAND_LINE 1
#include "cli/bundle_main.hpp"
#include "system/system.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <iostream>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// An error no entry handled: its kind and message on standard error.
void report(const std::exception& e) {
    int status = 0;
    char* kind = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string line = std::string("zarv: unexpected error in the entry point: ") +
                       (status == 0 && kind ? kind : typeid(e).name()) + ": " + e.what() + "\n";
    std::free(kind);
    std::fputs(line.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // Started with SIGCHLD ignored (exec passes that on), every child's exit
    // status would be lost: a failed git or agent program would look fine.
    zarv::system::restore_child_signals();
#ifdef SIGPIPE
    // A peer that went away makes a write fail instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::vector<std::string> args(argv, argv + argc);
    if (args.empty()) args.emplace_back();
    try {
        const zarv::bundle_main::Choice choice = zarv::bundle_main::choose(args);
        if (choice.entry == zarv::bundle_main::Entry::Guard) {
            // The guard runs before every shell command an agent runs.  Once
            // its answer is written and flushed nothing is left to tear down,
            // so it ends without the static destructors of every module.
            const int code = zarv::guard::main(choice.words);
            std::cout.flush();
            std::cerr.flush();
            std::fflush(nullptr);
            std::_Exit(code);
        }
        return zarv::bundle_main::main(args);
    } catch (const std::exception& e) {
        report(e);
    } catch (...) {
        std::fputs("zarv: unexpected error in the entry point: an unknown exception\n", stderr);
    }
    return 1;
}
