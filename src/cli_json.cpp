// The commands the desktop app runs (`project`, `connections`) and the
// self-test.  Their handlers come with the projects, connections and
// self-test work; until then each says so and fails.
#include "cli.hpp"

namespace zarv::cli::detail {

int run_project(const Args&) {
    print_err("zarv: 'zarv project' is not available in this build yet.");
    return 1;
}

int run_connections(const Args&) {
    print_err("zarv: 'zarv connections' is not available in this build yet.");
    return 1;
}

int run_selftest(const Args&) {
    print_err("zarv: 'zarv selftest' is not available in this build yet.");
    return 1;
}

}  // namespace zarv::cli::detail
