// The pieces of the JSON-line commands (`project`, `connections`) that the
// handlers share: the one-line JSON output, and the agents chosen for a new
// project, checked before anything is made and stored once it exists.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zarv::cli::detail {

using Json = nlohmann::ordered_json;

// One JSON line without its line feed: ", " and ": ", every character
// outside ASCII as a \u escape, keys in the object's own order.
std::string json_line(const Json& value);

// Writes `value` as one JSON line on standard output and flushes it, so the
// app sees each progress line while the command still runs.
void emit(const Json& value);

// The agents choice exactly as parsed, with the complete settings made of it.
struct ChosenAgents {
    Json choice;
    Json settings;
};

// The chosen agents of an --agents text; nothing without one.  SettingsError
// when the text is not JSON ("--agents is not JSON: <the reader's
// description>.") or the choice does not make valid settings of programs
// usable now.
std::optional<ChosenAgents> chosen_agents(const std::optional<std::string>& text);

// Stores the chosen agents in the project at `root` (checked again against
// the programs usable now) and remembers the choice for the next new
// project; does nothing without chosen agents.
void keep_agents(const std::string& root, const std::optional<ChosenAgents>& chosen);

}  // namespace zarv::cli::detail
