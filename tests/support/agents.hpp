// The real agent programs for the checks against their own help: the build
// installs Claude Code and Codex from the npm packages that tests/agents
// pins, into <build>/agents (see CMakeLists.txt).
#pragma once

#include <filesystem>
#include <string>

namespace zarv::testing {

// The real agent program `name` ("claude" or "codex") in
// <build>/agents/node_modules/.bin (ZARV_AGENTS_DIR in place of
// <build>/agents when set).  The path is returned whether or not the
// program is there.
std::filesystem::path agent_program(const std::string& name);

// The version of the npm package `package` that tests/agents pins.
std::string pinned_agent_version(const std::string& package);

}  // namespace zarv::testing
