// Which agent programs this machine can give the system: the connections
// list the desktop app shows, connecting one program, its models, asking for
// its self-test, and the start-up clean-up of what older versions left in the
// programs' files.
//
// App-wide: no project and no host are needed and no model is called.
// Every result is built afresh from the programs and the self-test's files;
// nothing is cached and the module keeps no state.
#pragma once

#include "adapters/base.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::connections {

using Json = nlohmann::ordered_json;

// Every program's global clean-up steps (registry order), then, with a root,
// every program's project clean-up steps.  Raises nothing of its own.
std::vector<std::string> clean_up(const std::optional<std::filesystem::path>& root = std::nullopt);

// The self-test status of one program version: {"status", "version", "log"},
// or null when nothing is known of it.
Json selftest_status(std::string_view name, const std::string& version);

// {"connections": one row per program, "last": the last choice or null}.
Json list_connections();

// {"models": the program's model ids, "efforts": its efforts}.  AdapterError
// for an unknown name or a failed query.
Json models(std::string_view name);

// Connects the program: its connect steps and {"connected", "reason"[,
// "login"]}; queues a self-test when the connected version needs one.
std::pair<std::vector<std::string>, Json> connect(std::string_view name);

// Asks for the program's self-test: {"queued": name}.  AdapterError for an
// unknown name or a program that cannot be run.
Json test(std::string_view name);

namespace detail {

// One connection row.
Json row(const adapters::base::Adapter& adapter);
// The last choice without the parts whose built-in model list lost their
// model; null for null.
Json still_offered(const std::optional<Json>& last);
// The argv that signs the program in, or none.
std::optional<std::vector<std::string>> login(const adapters::base::Adapter& adapter,
                                              const adapters::base::Status& status);

}  // namespace detail

}  // namespace zarv::connections
