// The commands the desktop app runs as child processes (`project`,
// `connections`) and the self-test.  The app reads their standard output one
// JSON object a line and takes the last line as the result, so each command
// prints its progress lines first and ends with exactly one result line or
// one {"error": ...} line.
#include "cli/cli_json.hpp"

#include "adapters/registry.hpp"
#include "agent_settings/agent_settings.hpp"
#include "cli/cli.hpp"
#include "selftest/connections.hpp"
#include "db/db.hpp"
#include "git/git.hpp"
#include "json_text.hpp"
#include "projects/load.hpp"
#include "orchestrator/orchestrator.hpp"
#include "paths.hpp"
#include "project/project.hpp"
#include "projects/projects.hpp"
#include "selftest/selftest.hpp"

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace zarv::cli::detail {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

Json error_line(const std::exception& error) {
    Json out = Json::object();
    out["error"] = error.what();
    return out;
}

int project_command(const Args& args) {
    const std::string word = args.project_command.value_or("remove");
    if (word == "list") {
        Json out = Json::object();
        out["dir"] = path_text(paths::resolve(projects::projects_dir()).path);
        Json items = Json::array();
        for (const projects::ProjectItem& item : projects::list_projects()) items.push_back(item.json());
        out["projects"] = std::move(items);
        emit(out);
        return 0;
    }
    if (word == "new") {
        // The choice is refused before any folder is made.
        std::optional<ChosenAgents> chosen = chosen_agents(args.agents);
        fs::path folder = projects::new_project(args.name.value_or(""));
        keep_agents(path_text(folder), chosen);
        Json out = Json::object();
        out["path"] = path_text(folder);
        emit(out);
        return 0;
    }
    if (word == "load") {
        if (args.check) {
            emit(load::check(args.source));
            return 0;
        }
        // Refused before the Load prints its first step or copies a file.
        std::optional<ChosenAgents> chosen = chosen_agents(args.agents);
        Json result = load::load(args.source, args.name, emit, true);
        // A cancelled Load made nothing to store the agents in.
        if (result.contains("path") && result["path"].is_string())
            keep_agents(result["path"].get<std::string>(), chosen);
        emit(result);
        const bool cancelled = result.contains("cancelled") && result["cancelled"] == true;
        return cancelled ? 1 : 0;
    }
    fs::path removed = projects::remove_project(args.name.value_or(""));
    Json out = Json::object();
    out["removed"] = path_text(removed);
    emit(out);
    return 0;
}

int connections_command(const Args& args) {
    const std::string word = args.connections_command.value_or("test");
    const std::string name = args.cli.value_or("");
    if (word == "list") {
        emit(connections::list_connections());
    } else if (word == "connect") {
        // The steps are printed after the connection has ended, so a refused
        // connection prints no step at all.
        auto [steps, result] = connections::connect(name);
        for (const std::string& step : steps) {
            Json line = Json::object();
            line["step"] = step;
            emit(line);
        }
        emit(result);
    } else if (word == "models") {
        emit(connections::models(name));
    } else {
        emit(connections::test(name));
    }
    return 0;
}

}  // namespace

std::string json_line(const Json& value) { return json_text::dump(value, json_text::Style::Spaced, true); }

void emit(const Json& value) { print_out(json_line(value)); }

std::optional<ChosenAgents> chosen_agents(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    Json choice;
    try {
        choice = json_text::parse(*text);
    } catch (const json_text::ReadError& error) {
        throw agent_settings::SettingsError("--agents is not JSON: " + std::string(error.what()) + ".");
    }
    Json settings = agent_settings::from_choice(choice, adapters::usable());
    return ChosenAgents{std::move(choice), std::move(settings)};
}

void keep_agents(const std::string& root, const std::optional<ChosenAgents>& chosen) {
    if (!chosen) return;
    // Checked again against the programs usable now: one may have gone
    // while the project was being made.
    agent_settings::save(fs::path(std::u8string(root.begin(), root.end())), chosen->settings, adapters::usable());
    adapters::remember_choice(chosen->choice);
}

int run_project(const Args& args) {
    try {
        return project_command(args);
    } catch (const project::ProjectError& e) {
        emit(error_line(e));
    } catch (const db::ZarvDataError& e) {
        emit(error_line(e));
    } catch (const orchestrator::OrchestratorError& e) {
        emit(error_line(e));
    } catch (const git::GitError& e) {
        emit(error_line(e));
    } catch (const adapters::AdapterError& e) {
        emit(error_line(e));
    } catch (const agent_settings::SettingsError& e) {
        emit(error_line(e));
    } catch (const std::system_error& e) {
        // Every operating-system error, the file system's included.
        emit(error_line(e));
    }
    return 1;
}

int run_connections(const Args& args) {
    try {
        return connections_command(args);
    } catch (const adapters::AdapterError& e) {
        emit(error_line(e));
    } catch (const std::system_error& e) {
        emit(error_line(e));
    }
    return 1;
}

int run_selftest(const Args& args) {
    if (args.background) {
        selftest::run_background();
        return 0;
    }
    std::optional<std::vector<std::string>> names;
    if (args.cli) names = std::vector<std::string>{*args.cli};
    std::optional<std::vector<selftest::Result>> results =
        selftest::run([](const std::string& line) { print_out(line); }, names);
    if (!results) {
        print_err("zarv: a self-test is already running.");
        return 2;
    }
    if (results->empty()) {
        print_err("zarv: no agent CLI was found.");
        return 1;
    }
    bool all_passed = true;
    for (const selftest::Result& result : *results) {
        print_out("Log: " + path_text(result.log));
        all_passed = all_passed && result.passed;
    }
    return all_passed ? 0 : 1;
}

}  // namespace zarv::cli::detail
