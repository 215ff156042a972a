/*
 * Finds the agent programs and their pinned versions for tests: a path under ZARV_AGENTS_DIR or
 * the built-in directory, and a version read from the tests/agents package manifest.
 */
#include "support/agents.hpp"

#include "support/testenv.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace zarv::testing {

std::filesystem::path agent_program(const std::string& name) {
    const char* dir = std::getenv("ZARV_AGENTS_DIR");
    // An empty variable counts as unset.
    const fs::path base = dir && *dir ? fs::path(dir) : fs::path(ZARV_TEST_AGENTS_DIR);
    return base / "node_modules" / ".bin" / name;
}

std::string pinned_agent_version(const std::string& package) {
    const nlohmann::json manifest = nlohmann::json::parse(read_file(source_dir() / "tests" / "agents" / "package.json"));
    return manifest.at("dependencies").at(package).get<std::string>();
}

}  // namespace zarv::testing
